#!/bin/bash
# The real Docker Engine for the real-Docker tests, shut in a network
# namespace that has only a loopback interface, so that nothing the stack
# publishes ever reaches the machine's real interfaces.
#
#   harness.sh STATE_DIR images        builds the stand-in images into
#                                      STATE_DIR's registry storage (only
#                                      when they changed), then stops
#   harness.sh STATE_DIR start [IMAGES_DIR]
#                                      namespace, registry, dockerd, images;
#                                      with IMAGES_DIR (the STATE_DIR of
#                                      "images"), the registry serves a copy
#                                      of what that one built
#   harness.sh STATE_DIR stop          stops all of it (by process id)
#   harness.sh STATE_DIR daemon-stop   stops dockerd only (it can be started again)
#   harness.sh STATE_DIR daemon-start
#   harness.sh STATE_DIR exec CMD...   runs CMD inside the namespace with
#                                      DOCKER_HOST and the variables below
#
# STATE_DIR holds logs, dockerd's data root (fresh on every start) and the
# registry's storage, which is kept between runs with a stamp of what the
# stand-in images were built from, so they are built only when that changes.
# Everything that must be short (sockets, exec root) lives in /run. Each
# STATE_DIR has a namespace of its own, so several engines (one per group
# of tests, each started from the images built once) run side by side
# without sharing a port, a project or a registry.
#
# When the engine cannot run here (not root, no network namespaces, packages
# missing) "start" writes the reason to STATE_DIR/unavailable and succeeds,
# and "exec" prints that reason and exits 77 (a skip). With CI=true both fail
# instead: in CI a skipped real-Docker test must fail the run.
set -Eeuo pipefail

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
  [ -x /usr/lib/postgresql/15/bin/postgres ] || { echo "postgresql-15 is missing: run scripts/setup-docker.sh"; return; }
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
    dpkg-query -W busybox-static caddy postgresql-15 2>/dev/null || true
  } | sha256sum | cut -c1-64
}

# The stand-in images: the folder under images/ that describes each, and
# the name it is pushed under in the registry (a mirror for Docker Hub too).
# Every folder holds the same parts:
#   Dockerfile   the image's own instructions, after the common part below
#   rootfs/      files copied into the image as they are (optional)
#   host-files   programs and folders of this machine copied in at the same
#                path, with every library they link (optional; shell
#                patterns allowed, "#" starts a comment)
stand_ins=(
  "postgres library/postgres:16"
  "caddy library/caddy:2-alpine"
  "backend vemra/vemra-backend:latest"
  "frontend vemra/vemra-frontend:latest"
)

# The common part of every stand-in: busybox as the shell and the basic
# tools, a few MB that do not compress (so that pulling shows real
# progress), then the image's own files.
common_dockerfile='FROM scratch
COPY base/ /
COPY filler/ /
COPY root/ /
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
'

# Fills $2 with busybox and its applets, and the users the stand-ins run as.
make_base() {
  local base=$1 applet
  mkdir -p "$base/bin" "$base/tmp" "$base/etc"
  chmod 1777 "$base/tmp"
  cp /bin/busybox "$base/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ -e "$base/bin/$applet" ] || ln -s busybox "$base/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$base/etc/passwd"
  printf 'root:x:0:\n' >"$base/etc/group"
}

# Copies the paths listed in the file $1 from this machine into the root
# $2, and the libraries that the programs among them link.
copy_host_files() {
  local list=$1 root=$2 pattern path lib
  local -a paths=()
  while read -r pattern; do
    pattern=${pattern%%#*}
    [ -n "${pattern// /}" ] || continue
    for path in $pattern; do
      [ -e "$path" ] || { log "$list: $path does not exist"; return 1; }
      paths+=("$path")
    done
  done <"$list"
  for path in "${paths[@]}"; do
    mkdir -p "$root$(dirname "$path")"
    cp -rL "$path" "$root$path"
  done
  # ldd names each library by its absolute path ("libz.so.1 => /lib/…",
  # "/lib64/ld-linux-x86-64.so.2"); files that are no programs print nothing.
  for lib in $(find "${paths[@]}" -type f -exec ldd {} \; 2>/dev/null |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u); do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

# Builds the stand-in described by images/$1 as $2 in the context folder $3.
build_stand_in() {
  local name=$1 tag=$2 ctx=$3/$1 dir=$here/images/$1
  mkdir -p "$ctx/filler/usr/share/stand-in" "$ctx/root"
  head -c 3M /dev/urandom >"$ctx/filler/usr/share/stand-in/$name.bin"
  cp -a "$3/base" "$ctx/base"
  [ ! -d "$dir/rootfs" ] || cp -a "$dir/rootfs/." "$ctx/root/"
  [ ! -f "$dir/host-files" ] || copy_host_files "$dir/host-files" "$ctx/root"
  { printf '%s' "$common_dockerfile"; cat "$dir/Dockerfile"; } >"$ctx/Dockerfile"
  docker build -q -t "$tag" "$ctx" >/dev/null 2>>"$state/build.log"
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
  make_base "$ctx/base"
  local entry name tag
  local -a images=()
  for entry in "${stand_ins[@]}"; do
    read -r name tag <<<"$entry"
    build_stand_in "$name" "$registry/$tag" "$ctx"
    images+=("$registry/$tag")
  done

  # The ways a backend fails: "exits" stops at once (and restarts for ever
  # under restart: unless-stopped), "unhealthy" runs but never answers
  # /healthz. The frontend under the same tags behaves normally.
  local backend=$registry/vemra/vemra-backend frontend=$registry/vemra/vemra-frontend mode
  for mode in exits unhealthy; do
    printf 'FROM %s:latest\nCMD ["%s"]\n' "$backend" "$mode" | docker build -q -t "$backend:$mode" - >/dev/null 2>>"$state/build.log"
    docker tag "$frontend:latest" "$frontend:$mode"
    images+=("$backend:$mode" "$frontend:$mode")
  done
  # A newer backend that works ("good-update": another image, so another
  # digest) and a copy of the first ("original"): the update tests push one
  # of them, or a failing one, as latest and put the original back.
  printf 'FROM %s:latest\nLABEL org.vemra.stand-in.version=2\n' "$backend" |
    docker build -q -t "$backend:good-update" - >/dev/null 2>>"$state/build.log"
  docker tag "$backend:latest" "$backend:original"
  images+=("$backend:good-update" "$backend:original")
  local image
  for image in "${images[@]}"; do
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

# The ERR trap of "start". With set -E it also fires inside functions and
# in subshells (a command substitution); only the script's own shell stops
# what was started, once, and set -e then ends it with the failed status.
start_failed() {
  [ "$BASHPID" = "$$" ] || return 0
  trap - ERR
  log "start failed; stopping what was started"
  tail -20 "$state/build.log" 2>/dev/null >&2 || true
  stop_all
}

# Checks that the engine can run here; when it cannot, records why and
# ends the script (a failure under CI, a skip otherwise).
require_available() {
  rm -f "$state/unavailable"
  mkdir -p "$state"
  local reason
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
}

case $command in
  images)
    require_available
    [ "$(cat "$state/registry-storage/stamp" 2>/dev/null)" != "$(images_stamp)" ] || exit 0
    stop_all
    mkdir -p "$run"
    rm -rf "$state/data" "$state/registry-storage"
    : >"$state/dockerd.log"
    trap start_failed ERR
    start_namespace
    start_registry
    daemon_start
    build_images
    trap - ERR
    stop_all
    ;;
  start)
    images=${1:+$(realpath -m "$1")}
    require_available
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
    trap start_failed ERR
    start_namespace
    if [ -n "$images" ]; then
      # A copy, as the tests push to the registry: what one engine's tests
      # publish is never seen by another's.
      [ "$(cat "$images/registry-storage/stamp" 2>/dev/null)" = "$(images_stamp)" ] ||
        { log "$images holds no current images (harness.sh $images images)"; false; }
      rm -rf "$state/registry-storage"
      cp -a "$images/registry-storage" "$state/registry-storage"
    fi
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
