#!/bin/sh
# Stand-in for the vemra backend. GET /healthz on 8000 answers only while
# the database accepts VEMRA_DB_PASSWORD. The image's command picks a way to
# fail instead: "exits" stops at once, "unhealthy" never answers /healthz.
case "${1:-serve}" in
  exits)
    echo "vemra-backend: cannot load configuration, exiting" >&2
    exit 3 ;;
esac
mkdir -p /srv/api
httpd -f -p 8000 -h /srv/api &
server=$!
trap 'kill $server; exit 0' TERM INT
echo "vemra-backend: listening on :8000"
if [ "${1:-serve}" = unhealthy ]; then
  echo "vemra-backend: waiting for the database migrations to finish"
  wait
fi
connected=
while :; do
  if timeout 3 wget -q -O /dev/null --post-data "$VEMRA_DB_PASSWORD" \
       "http://$VEMRA_DB_HOST:$VEMRA_DB_PORT/cgi-bin/login" 2>/dev/null; then
    if [ -z "$connected" ]; then
      echo ok > /srv/api/healthz
      echo "vemra-backend: connected to database $VEMRA_DB_NAME as $VEMRA_DB_USER"
      connected=1
    fi
  else
    rm -f /srv/api/healthz
    if [ "$connected" != no ]; then
      echo "vemra-backend: database refused user $VEMRA_DB_USER (password authentication failed)" >&2
      connected=no
    fi
  fi
  sleep 1 &
  wait $!
done
