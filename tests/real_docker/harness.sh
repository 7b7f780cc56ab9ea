#!/bin/bash
# The real Docker Engine for the real-Docker tests, shut in a network
# namespace that has only a loopback interface, so that nothing the stack
# publishes ever reaches the machine's real interfaces.
#
#   harness.sh STATE_DIR start         namespace, registry, dockerd, images
#   harness.sh STATE_DIR stop          stops all of it (by process id)
#   harness.sh STATE_DIR daemon-stop   stops dockerd only (it can be started again)
#   harness.sh STATE_DIR daemon-start
#   harness.sh STATE_DIR exec CMD...   runs CMD inside the namespace with
#                                      DOCKER_HOST and the variables below
#
# STATE_DIR holds logs, dockerd's data root (fresh on every start) and the
# registry's storage, which is kept between runs with a stamp of what the
# stand-in images were built from, so they are built only when that changes.
# Everything that must be short (sockets, exec root) lives in /run.
#
# When the engine cannot run here (not root, no network namespaces, packages
# missing) "start" writes the reason to STATE_DIR/unavailable and succeeds,
# and "exec" prints that reason and exits 77 (a skip). With CI=true both fail
# instead: in CI a skipped real-Docker test must fail the run.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 STATE_DIR start|stop|daemon-stop|daemon-start|exec CMD..." >&2; exit 2; }
state=$(realpath -m "$1")
command=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

id=$(printf '%s' "$state" | md5sum | cut -c1-8)
ns=vemra-docker-$id
run=/run/vemra-docker-$id
sock=$run/docker.sock
registry=127.0.0.1:5000
export DOCKER_HOST=unix://$sock
# The classic builder: it needs nothing but the daemon, and the stand-in
# images are plain file copies.
export DOCKER_BUILDKIT=0

log() { echo "real-docker: $*" >&2; }
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }
ci() { [ "${CI:-}" = true ]; }

unavailable_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "not root (network namespaces and dockerd need root)"; return; }
  local tool
  for tool in dockerd docker docker-registry busybox caddy curl nsenter ip; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup-docker.sh"; return; }
  done
  docker compose version >/dev/null 2>&1 || { echo "docker compose is missing: run scripts/setup-docker.sh"; return; }
  local probe=vemra-docker-probe-$$
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "cannot create a network namespace (ip netns add)"
    return
  fi
  ip netns delete "$probe"
}

# --- processes -------------------------------------------------------------

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Stops the process whose id is in $1 (a pid file): TERM, then KILL after
# $2 seconds.
stop_pidfile() {
  local file=$1 grace=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < grace * 10; i++)); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      log "process $pid did not stop on TERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do alive "$pid" || break; sleep 0.1; done
    fi
  fi
  rm -f "$file"
}

# Fails unless the process $2 runs in the namespace: a daemon outside it
# would publish the stack's ports on the machine's real interfaces.
check_in_namespace() {
  local what=$1 pid=$2
  if [ "$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null)" != "$(stat -L -c %i "/run/netns/$ns")" ]; then
    log "$what ($pid) is not in the network namespace $ns; stopping it"
    kill -KILL "$pid" 2>/dev/null || true
    return 1
  fi
}

wait_for() {
  local what=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  log "$what did not come up within $seconds s"
  return 1
}

# Unmounts whatever a killed dockerd left mounted under the data and exec roots.
unmount_leftovers() {
  local mounts
  mounts=$(awk -v a="$state/data" -v b="$run" '$2 ~ "^" a || $2 ~ "^" b {print $2}' /proc/self/mounts | sort -r)
  local m
  for m in $mounts; do umount -l "$m" 2>/dev/null || true; done
}

# --- the pieces ------------------------------------------------------------

start_namespace() {
  if [ ! -e "/run/netns/$ns" ]; then
    ip netns add "$ns"
  fi
  ip -n "$ns" link set lo up
  # Outgoing connections (dockerd to the registry, healthchecks, the tests'
  # requests) take their local ports from this range. The kernel's default
  # (32768-60999) holds the backend's published 50051 and 50052: a
  # connection that happened to use one made "up -d" fail with "address
  # already in use". The range is the namespace's own.
  nsenter --net="/run/netns/$ns" sh -c 'echo "51000 60999" >/proc/sys/net/ipv4/ip_local_port_range'
  # Only loopback: anything else here would be a way out.
  local others
  others=$(ip -n "$ns" -o link show | awk -F': ' '{print $2}' | grep -v '^lo$' | grep -v '^docker0$' | grep -v '^br-' | grep -v '^veth' || true)
  if [ -n "$others" ]; then
    log "namespace $ns has unexpected interfaces: $others"
    return 1
  fi
}

start_registry() {
  mkdir -p "$state/registry-storage"
  cat >"$state/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $state/registry-storage
  delete:
    enabled: true
http:
  addr: $registry
EOF
  setsid nsenter --net="/run/netns/$ns" docker-registry serve "$state/registry.yml" \
    </dev/null >"$state/registry.log" 2>&1 &
  echo $! >"$run/registry.pid"
  wait_for registry 30 in_ns curl -fsS "http://$registry/v2/"
  check_in_namespace docker-registry "$(cat "$run/registry.pid")"
}

daemon_start() {
  mkdir -p "$state/data" "$run"
  cat >"$state/daemon.json" <<EOF
{
  "registry-mirrors": ["http://$registry"],
  "insecure-registries": ["$registry"]
}
EOF
  setsid nsenter --net="/run/netns/$ns" dockerd \
    --config-file "$state/daemon.json" \
    --data-root "$state/data" --exec-root "$run/exec" \
    --pidfile "$run/dockerd.pid" -H "unix://$sock" \
    --exec-opt native.cgroupdriver=cgroupfs \
    </dev/null >>"$state/dockerd.log" 2>&1 &
  echo $! >"$run/dockerd.launch.pid"
  if ! wait_for dockerd 60 docker version; then
    tail -20 "$state/dockerd.log" >&2
    return 1
  fi
  check_in_namespace dockerd "$(cat "$run/dockerd.pid")"
}

daemon_stop() {
  # dockerd writes its pid file once it runs; the launch pid is the same
  # process (nsenter executes dockerd), kept for a dockerd that died early.
  [ -f "$run/dockerd.pid" ] || { [ -f "$run/dockerd.launch.pid" ] && cp "$run/dockerd.launch.pid" "$run/dockerd.pid"; }
  stop_pidfile "$run/dockerd.pid" 60
  rm -f "$run/dockerd.launch.pid"
}

# What the stand-in images are made of; a change rebuilds them.
images_stamp() {
  {
    cat "$0"
    find "$here/images" -type f | sort | xargs sha256sum
    dpkg-query -W busybox-static caddy 2>/dev/null || true
  } | sha256sum | cut -c1-64
}

build_images() {
  local stamp ctx
  stamp=$(images_stamp)
  if [ "$(cat "$state/registry-storage/stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  log "building the stand-in images"
  ctx=$state/image-build
  rm -rf "$ctx"
  mkdir -p "$ctx/base/bin" "$ctx/base/tmp" "$ctx/base/etc"
  chmod 1777 "$ctx/base/tmp"
  cp /bin/busybox "$ctx/base/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [ -e "$ctx/base/bin/$applet" ] || ln -s busybox "$ctx/base/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$ctx/base/etc/passwd"
  printf 'root:x:0:\n' >"$ctx/base/etc/group"

  local name
  for name in postgres backend frontend caddy; do
    # A few MB that do not compress, so that pulling shows real progress.
    mkdir -p "$ctx/$name/filler/usr/share/stand-in" "$ctx/$name/root"
    head -c 3M /dev/urandom >"$ctx/$name/filler/usr/share/stand-in/$name.bin"
    cp -a "$ctx/base" "$ctx/$name/base"
  done

  local root=$ctx/postgres/root
  mkdir -p "$root/usr/local/bin" "$root/srv/db/cgi-bin" "$root/var/lib/postgresql/data"
  install -m 755 "$here/images/postgres/docker-entrypoint.sh" "$root/usr/local/bin/"
  install -m 755 "$here/images/postgres/pg_isready" "$root/usr/local/bin/"
  install -m 755 "$here/images/postgres/login" "$root/srv/db/cgi-bin/login"
  echo ready >"$root/srv/db/ready"
  cat >"$ctx/postgres/Dockerfile" <<'EOF'
FROM scratch
COPY base/ /
COPY filler/ /
COPY root/ /
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PGDATA=/var/lib/postgresql/data
VOLUME /var/lib/postgresql/data
EXPOSE 5432
ENTRYPOINT ["docker-entrypoint.sh"]
CMD ["postgres"]
EOF

  root=$ctx/backend/root
  mkdir -p "$root/usr/local/bin" "$root/usr/bin" "$root/srv/api" "$root/data/ca"
  install -m 755 "$here/images/backend/entrypoint.sh" "$root/usr/local/bin/vemra-backend"
  install -m 755 "$here/images/backend/python" "$root/usr/bin/python"
  cat >"$ctx/backend/Dockerfile" <<'EOF'
FROM scratch
COPY base/ /
COPY filler/ /
COPY root/ /
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
EXPOSE 8000 50051 50052
ENTRYPOINT ["vemra-backend"]
CMD ["serve"]
EOF

  root=$ctx/frontend/root
  mkdir -p "$root/usr/local/bin" "$root/srv/www"
  install -m 755 "$here/images/frontend/entrypoint.sh" "$root/usr/local/bin/vemra-frontend"
  install -m 644 "$here/images/frontend/index.html" "$root/srv/www/index.html"
  cat >"$ctx/frontend/Dockerfile" <<'EOF'
FROM scratch
COPY base/ /
COPY filler/ /
COPY root/ /
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
EXPOSE 80
ENTRYPOINT ["vemra-frontend"]
EOF

  # Debian's Caddy with the libraries it links, laid out as the official
  # image is (configuration and data under /config and /data).
  root=$ctx/caddy/root
  mkdir -p "$root/usr/bin" "$root/etc/caddy" "$root/config" "$root/data" "$root/srv"
  cp "$(command -v caddy)" "$root/usr/bin/caddy"
  local lib
  for lib in $(ldd "$(command -v caddy)" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  printf ':80 {\n\trespond "Caddy works"\n}\n' >"$root/etc/caddy/Caddyfile"
  cat >"$ctx/caddy/Dockerfile" <<'EOF'
FROM scratch
COPY base/ /
COPY filler/ /
COPY root/ /
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin XDG_CONFIG_HOME=/config XDG_DATA_HOME=/data
EXPOSE 80 443 443/udp 2019
WORKDIR /srv
CMD ["caddy", "run", "--config", "/etc/caddy/Caddyfile", "--adapter", "caddyfile"]
EOF

  local backend=$registry/vemra/vemra-backend frontend=$registry/vemra/vemra-frontend
  docker build -q -t "$registry/library/postgres:16" "$ctx/postgres" >/dev/null 2>>"$state/build.log"
  docker build -q -t "$registry/library/caddy:2-alpine" "$ctx/caddy" >/dev/null 2>>"$state/build.log"
  docker build -q -t "$backend:latest" "$ctx/backend" >/dev/null 2>>"$state/build.log"
  docker build -q -t "$frontend:latest" "$ctx/frontend" >/dev/null 2>>"$state/build.log"
  # The ways a backend fails: "exits" stops at once (and restarts for ever
  # under restart: unless-stopped), "unhealthy" runs but never answers
  # /healthz. The frontend under the same tags behaves normally.
  local mode
  for mode in exits unhealthy; do
    printf 'FROM %s:latest\nCMD ["%s"]\n' "$backend" "$mode" | docker build -q -t "$backend:$mode" - >/dev/null 2>>"$state/build.log"
    docker tag "$frontend:latest" "$frontend:$mode"
  done
  local image
  for image in "$registry/library/postgres:16" "$registry/library/caddy:2-alpine" \
    "$backend:latest" "$backend:exits" "$backend:unhealthy" \
    "$frontend:latest" "$frontend:exits" "$frontend:unhealthy"; do
    docker push -q "$image" >/dev/null 2>>"$state/build.log"
  done
  # Leave the image store empty: the tests pull as a user's machine would.
  docker image prune -a -f >/dev/null 2>>"$state/build.log"
  docker builder prune -a -f >/dev/null 2>&1 || true
  rm -rf "$ctx"
  echo "$stamp" >"$state/registry-storage/stamp"
}

# --- commands --------------------------------------------------------------

stop_all() {
  daemon_stop
  stop_pidfile "$run/registry.pid" 10
  # Anything still in the namespace (a containerd shim of a killed dockerd)
  # was started by this harness; stop it by its process id.
  if [ -e "/run/netns/$ns" ]; then
    local pid
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [ "$pid" = $$ ] || kill -KILL "$pid" 2>/dev/null || true
    done
    ip netns delete "$ns" 2>/dev/null || true
  fi
  unmount_leftovers
  rm -rf "$run"
}

case $command in
  start)
    rm -f "$state/unavailable"
    mkdir -p "$state"
    reason=$(unavailable_reason)
    if [ -n "$reason" ]; then
      echo "$reason" >"$state/unavailable"
      if ci; then
        log "cannot run the real-Docker tests: $reason"
        exit 1
      fi
      log "skipping the real-Docker tests: $reason"
      exit 0
    fi
    # Leftovers of a run that was killed.
    stop_all
    mkdir -p "$run"
    rm -rf "$state/data"
    if [ -n "${VEMRA_DOCKER_DATA_SIZE:-}" ]; then
      # A small data root, to see what a full disk looks like.
      mkdir -p "$state/data"
      mount -t tmpfs -o size="$VEMRA_DOCKER_DATA_SIZE" vemra-docker-data "$state/data"
    fi
    : >"$state/dockerd.log"
    trap 'log "start failed; stopping what was started"; tail -20 "$state/build.log" 2>/dev/null >&2; stop_all' ERR
    start_namespace
    # Images built from other sources are of no more use: start afresh.
    [ "$(cat "$state/registry-storage/stamp" 2>/dev/null)" = "$(images_stamp)" ] || rm -rf "$state/registry-storage"
    start_registry
    daemon_start
    build_images
    trap - ERR
    ;;
  stop)
    stop_all
    ;;
  daemon-stop)
    daemon_stop
    ;;
  daemon-start)
    daemon_start
    ;;
  exec)
    if [ -f "$state/unavailable" ]; then
      reason=$(cat "$state/unavailable")
      if ci; then
        echo "real-docker tests cannot run in CI: $reason"
        exit 1
      fi
      echo "SKIPPED: the real-Docker tests cannot run here: $reason"
      exit 77
    fi
    # nsenter, not "ip netns exec": that would also give the program a mount
    # namespace of its own with a /sys that lacks the cgroups, and dockerd
    # started from there (daemon-start) could not run.
    exec nsenter --net="/run/netns/$ns" env \
      DOCKER_HOST="$DOCKER_HOST" \
      VEMRA_REAL_DOCKER_HARNESS="$0" \
      VEMRA_REAL_DOCKER_STATE="$state" \
      VEMRA_TEST_REGISTRY="$registry/vemra/vemra" \
      "$@"
    ;;
  *)
    echo "unknown command: $command" >&2
    exit 2
    ;;
esac
