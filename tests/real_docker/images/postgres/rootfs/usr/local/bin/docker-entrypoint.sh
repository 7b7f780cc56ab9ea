#!/bin/sh
# Stand-in for PostgreSQL 16. Like the real one it sets the password only
# when it first starts on an empty data directory, and keeps it there; a
# later start with another POSTGRES_PASSWORD does not change it. Clients
# check a password with POST /login (the body is the password) on 5432.
data=/var/lib/postgresql/data
mkdir -p "$data"
if [ ! -f "$data/PG_VERSION" ]; then
  printf '%s' "$POSTGRES_PASSWORD" > "$data/password"
  echo 16 > "$data/PG_VERSION"
  echo "database system initialized for user ${POSTGRES_USER:-postgres}"
fi
httpd -f -p 5432 -h /srv/db &
trap 'kill $!; exit 0' TERM INT
echo "database system is ready to accept connections"
wait
