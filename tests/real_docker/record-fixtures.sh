#!/bin/bash
# Records what `docker compose` (2.26, Debian's) prints in the situations the
# installer must understand, into tests/fixtures/compose-2.26/. Each file is
# the command's standard output and standard error through one pipe, as the
# installer reads them (`ps` files: standard output only). Run as root:
#
#   tests/real_docker/record-fixtures.sh BUILD_DIR/vemra-installer [STATE_DIR [GROUP...]]
#
# GROUPs (default: all, in this order): basics port exits unhealthy
# unreachable permission daemon disk_full inspect. Each starts from a stack
# that is down; "basics" must come first on a fresh engine (its first pull is
# onto an empty image store). "inspect" records what the engine itself says
# about the images and volumes of an installed stack, into
# tests/fixtures/docker-26.1/.
#
# It starts an engine of its own (tests/real_docker/harness.sh, in a loopback-
# only network namespace) on a fresh data root, so the first pull finds an
# empty image store. The stack's files come from a real installer run (with
# the fake docker) in a home of its own, so the project is "vemra" and the
# .env is the one the installer writes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
installer=$(realpath "$1")
state=$(realpath -m "${2:-$repo/build-docker/fixture-docker}")
out=$repo/tests/fixtures/compose-2.26
harness=$here/harness.sh
registry=127.0.0.1:5000/vemra/vemra

scratch=$(mktemp -d /tmp/vemra-fixtures.XXXXXX)
chmod 755 "$scratch"
home=$scratch/home
work=$home/.config/vemra
mkdir -p "$home" "$out"
touch "$out/exit-status.txt"

cleanup() {
  "$harness" "$state" exec sh -c "cd '$work' 2>/dev/null && docker compose down -v -t 1" >/dev/null 2>&1 || true
  "$harness" "$state" stop || true
  rm -rf "$scratch"
}
trap cleanup EXIT

"$harness" "$state" start
[ ! -f "$state/unavailable" ] || { cat "$state/unavailable"; exit 1; }

# Inside the namespace, with Debian's docker client first on PATH.
ns() { "$harness" "$state" exec env PATH="/usr/bin:/usr/sbin:/bin:/sbin:$PATH" "$@"; }

# The installer writes the files (the fake docker answers its commands; the
# fake desktop tools keep a browser from opening).
: >"$scratch/installer.log"  # exists before the background job opens it
ns env -i HOME="$home" PATH="$repo/tests/fakes:/usr/bin:/bin" "$installer" >"$scratch/installer.log" 2>&1 &
installer_pid=$!
prefix='vemra installer: apertura di http://127.0.0.1:'
port=
for _ in $(seq 100); do
  port=$(sed -n "s|^$prefix\([0-9]*\).*|\1|p" "$scratch/installer.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$scratch/installer.log"; exit 1; }
ns curl -fsS -o /dev/null -H "Host: 127.0.0.1:$port" -H 'Content-Type: application/json' \
  -d '{"hostname":"localhost","httpPort":"8080","httpsPort":"8443","adminEmail":"admin@example.com"}' \
  "http://127.0.0.1:$port/api/install"
for _ in $(seq 300); do
  ns curl -fsS -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/status" | grep -q '"phase":"\(done\|error\)"' && break
  sleep 0.1
done
kill "$installer_pid"
wait "$installer_pid" 2>/dev/null || true
[ -f "$work/.env" ] || { echo "the installer wrote no .env"; cat "$scratch/installer.log"; exit 1; }
cp "$work/.env" "$scratch/env.recorded"

note_status() {  # one line per file: its name and the command's exit status
  sed -i "/^$1 /d" "$out/exit-status.txt"
  echo "$1 $2" >>"$out/exit-status.txt"
  sort -o "$out/exit-status.txt" "$out/exit-status.txt"
}
# record NAME [env VAR=...] docker ARGS...: both streams, in the work dir.
record() {
  local name=$1 status=0
  shift
  ns sh -c 'cd "$0" && exec "$@"' "$work" env VEMRA_IMAGE_REGISTRY="$registry" "$@" >"$out/$name" 2>&1 || status=$?
  note_status "$name" "$status"
  echo "recorded $name (exit $status)"
}
# record_stdout NAME ARGS...: standard output only.
record_stdout() {
  local name=$1 status=0
  shift
  ns sh -c 'cd "$0" && exec "$@"' "$work" env VEMRA_IMAGE_REGISTRY="$registry" "$@" >"$out/$name" 2>/dev/null || status=$?
  note_status "$name" "$status"
  echo "recorded $name (exit $status)"
}
# record_ps_matching NAME PATTERN SECONDS: `ps --all --format json` (standard
# output only) at the first moment it matches an extended regex.
record_ps_matching() {
  local name=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 4; i++)); do
    ns sh -c 'cd "$0" && exec "$@"' "$work" docker compose ps --all --format json >"$out/$name" 2>/dev/null || true
    if grep -Eq "$pattern" "$out/$name"; then
      note_status "$name" 0
      echo "recorded $name"
      return 0
    fi
    sleep 0.25
  done
  echo "ps never matched $pattern" >&2
  return 1
}
down() { ns sh -c 'cd "$0" && docker compose down -v -t 1' "$work" >/dev/null 2>&1; }

basics() {
  down
  record compose-version.txt docker compose version
  record server-version.txt docker version --format '{{.Server.Version}}'
  # Pulling, onto an empty image store (the engine is a fresh one) and again.
  record pull-empty-store.txt docker compose pull
  record pull-all-present.txt docker compose pull
  # Starting: the first time, and again on a running stack.
  record up-first.txt docker compose up -d
  record_stdout ps-all-starting.json docker compose ps --all --format json
  record_ps_matching ps-all-healthy.json '"Health":"healthy".*"Service":"backend"' 60
  record_stdout ps-healthy.json docker compose ps --format json
  record up-running.txt docker compose up -d
  down
}

port() {
  # A taken HTTP port.
  down
  "$harness" "$state" exec busybox httpd -f -p 8080 -h /tmp &
  local holder=$!  # the harness executes what it runs, so this is busybox's pid
  sleep 0.5
  record up-port-in-use.txt docker compose up -d
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  down
}

exits() {
  # A backend that exits at once (and restarts for ever).
  down
  record up-backend-exits.txt env VEMRA_IMAGE_TAG=exits docker compose up -d
  record_ps_matching ps-all-backend-restarting.json '"Service":"backend".*"State":"restarting"' 60
  record_ps_matching ps-all-backend-exited.json '"Service":"backend".*"State":"exited"' 30 ||
    rm -f "$out/ps-all-backend-exited.json"
  record_stdout ps-backend-restarting.json docker compose ps --format json
  record logs-backend-exits.txt docker compose logs --tail 30 backend
  down
}

unhealthy() {
  # A backend that runs but never becomes healthy (10 checks, 10 s apart).
  down
  record up-backend-unhealthy.txt env VEMRA_IMAGE_TAG=unhealthy docker compose up -d
  record_stdout ps-all-backend-health-starting.json docker compose ps --all --format json
  record_ps_matching ps-all-backend-unhealthy.json '"Health":"unhealthy"' 180
  record logs-backend-unhealthy.txt docker compose logs --tail 30 backend
  down
}

unreachable() {
  # Images that are not there, and a registry that does not answer.
  down
  record pull-image-missing.txt env VEMRA_IMAGE_TAG=no-such-tag docker compose pull
  record pull-registry-unreachable.txt env VEMRA_IMAGE_REGISTRY=127.0.0.1:5999/vemra/vemra docker compose pull
  record up-registry-unreachable.txt env VEMRA_IMAGE_REGISTRY=127.0.0.1:5999/vemra/vemra VEMRA_IMAGE_TAG=never-pulled docker compose up -d
  down
}

permission() {
  # A user who may not use the socket, in a folder of their own (a copy of
  # the stack's files, so the project is "vemra" as well).
  local user_home=$scratch/user
  mkdir -p "$user_home/.config"
  cp -a "$work" "$user_home/.config/vemra"
  chown -R 65534:65534 "$user_home"
  local saved_work=$work
  work=$user_home/.config/vemra
  nobody() { record "$1" setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$user_home" "${@:2}"; }
  nobody permission-denied-compose-version.txt docker compose version
  nobody permission-denied-server-version.txt docker version --format '{{.Server.Version}}'
  nobody permission-denied-pull.txt docker compose pull
  nobody permission-denied-up.txt docker compose up -d
  nobody permission-denied-ps.txt docker compose ps --all --format json
  work=$saved_work
}

daemon() {
  # The daemon stopped.
  down
  "$harness" "$state" daemon-stop
  record daemon-down-compose-version.txt docker compose version
  record daemon-down-server-version.txt docker version --format '{{.Server.Version}}'
  if [ -x /usr/local/bin/docker ]; then
    # The other client this machine image carries (Docker 28).
    record daemon-down-server-version-docker28.txt /usr/local/bin/docker version --format '{{.Server.Version}}'
  fi
  record daemon-down-pull.txt docker compose pull
  record daemon-down-up.txt docker compose up -d
  record daemon-down-ps.txt docker compose ps --all --format json
  "$harness" "$state" daemon-start
}

disk_full() {
  # A full disk: an engine of its own whose data root is a small tmpfs. The
  # images that come through the Docker Hub mirror are pulled first (when
  # the mirror fails dockerd falls back to Docker Hub, whose error would
  # hide the real one); then the rest of the tmpfs is filled.
  down
  "$harness" "$state" stop
  "$harness" "$state" start  # builds the images, if needed, on the real disk
  "$harness" "$state" stop
  VEMRA_DOCKER_DATA_SIZE=128m "$harness" "$state" start
  ns docker pull -q postgres:16 >/dev/null
  ns docker pull -q caddy:2-alpine >/dev/null
  local avail
  avail=$(df --output=avail -B1 "$state/data" | tail -1)
  fallocate -l $((avail - 1024 * 1024)) "$state/data/filler"
  record pull-disk-full.txt docker compose pull
  record up-disk-full.txt docker compose up -d
  rm -f "$state/data/filler"
  down
  "$harness" "$state" stop
  "$harness" "$state" start
}

inspect() {
  # The images and the volumes of a running, healthy stack, as the engine
  # (not Compose) describes them. The same note_status and record helpers,
  # into a folder of their own.
  local out=$repo/tests/fixtures/docker-26.1
  mkdir -p "$out"
  touch "$out/exit-status.txt"
  down
  ns sh -c 'cd "$0" && exec "$@"' "$work" env VEMRA_IMAGE_REGISTRY="$registry" docker compose up -d >/dev/null 2>&1
  record_ps_matching ps-all-healthy.json '"Health":"healthy".*"Service":"backend"' 60 >/dev/null
  rm -f "$out/ps-all-healthy.json"
  sed -i '/^ps-all-healthy.json /d' "$out/exit-status.txt"
  record_stdout compose-ps-all.json docker compose ps --all --format json
  local stack=(postgres:16 "$registry-backend:latest" "$registry-frontend:latest" caddy:2-alpine)
  # By reference, as the Compose file names them, and by the image ID the
  # backend's container was created from.
  record_stdout image-inspect-stack.json docker image inspect "${stack[@]}"
  local backend_id
  backend_id=$(ns sh -c 'cd "$0" && docker compose ps -q backend | xargs docker inspect --format "{{.Image}}"' "$work")
  record_stdout image-inspect-by-id.json docker image inspect "$backend_id"
  # One name the engine does not know among known ones: the known ones are
  # still printed, the unknown one goes to standard error, the status is 1.
  record_stdout image-inspect-one-missing.json docker image inspect postgres:16 no-such-image:1
  record image-inspect-one-missing.txt docker image inspect postgres:16 no-such-image:1
  record_stdout image-inspect-all-missing.json docker image inspect no-such-image:1
  # A running image kept under a second, local tag (before an update), and
  # an image built here, which no registry has seen: no RepoDigests.
  ns docker tag "$registry-backend:latest" vemra-kept/backend:previous
  record_stdout image-inspect-kept-tag.json docker image inspect vemra-kept/backend:previous
  printf 'FROM %s\nLABEL built=locally\n' "$registry-backend:latest" |
    ns env DOCKER_BUILDKIT=0 docker build -q -t vemra-local/backend:built - >/dev/null
  record_stdout image-inspect-local-build.json docker image inspect vemra-local/backend:built
  ns docker image rm vemra-kept/backend:previous vemra-local/backend:built >/dev/null
  # How much disk the volumes use.
  record_stdout system-df-v.json docker system df -v --format json
  record system-df-v.txt docker system df -v
  record_stdout volume-inspect.json docker volume inspect vemra_vemra_postgres_data vemra_vemra_ca_data
  if [ -x /usr/local/bin/docker ]; then
    record_stdout image-inspect-stack-docker28.json /usr/local/bin/docker image inspect "${stack[@]}"
    record_stdout system-df-v-docker28.json /usr/local/bin/docker system df -v --format json
  fi
  down
}

groups=("${@:3}")
[ ${#groups[@]} -gt 0 ] || groups=(basics port exits unhealthy unreachable permission daemon disk_full inspect)
for group in "${groups[@]}"; do
  "$group"
done
echo "fixtures in $out"
