#!/bin/bash
# Runs a release executable alone in an empty root: no libraries, no
# /etc, no tools, only the fake docker (tests/fakes/docker) with the bash
# it is written in and the few programs it calls, and /dev/null. Inside a
# network namespace with only loopback, it must start, announce its
# address, answer the status and page routes, and take an install against
# the fake docker to "done" (the stack's address answered, outside the
# root, by python3's http.server).
#
#   tests/release/empty_root.sh EXECUTABLE [EMULATOR]
#
# EMULATOR (e.g. qemu-aarch64-static, static itself) runs an executable of
# another architecture: it is copied into the root and runs the installer
# there. The fake docker stays a host program: the emulator hands the
# installer's exec of it to the kernel, which runs the host's bash.
# qemu-user has no netlink socket diagnostics (NETLINK_SOCK_DIAG): there the
# installer learns a connection's user from /proc/net/tcp, so the root has
# /proc, as every Linux system has.
# Needs root (namespaces, chroot).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
emulator=${2:+$(command -v "$2")}

root=$(mktemp -d /tmp/vemra-empty-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/home" "$root/dev" "$root/proc"
touch "$root/dev/null"
cp "$exe" "$root/vemra-installer"
cp "$here/../fakes/docker" "$root/bin/docker"

# A host program with the shared libraries it loads, at the same paths.
copy_with_libraries() {
  local program=$1 lib
  cp "$program" "$root/bin/"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
for tool in bash cat dirname env readlink sleep; do copy_with_libraries "$(command -v "$tool")"; done
# The recorded Compose answers the fake docker gives by default, where it
# looks for them: beside its own folder.
mkdir -p "$root/fixtures/compose-2.26"
cp "$here"/../fixtures/compose-2.26/{pull-all-present.txt,up-first.txt,ps-all-healthy.json} "$root/fixtures/compose-2.26/"

command=(/vemra-installer)
if [ -n "$emulator" ]; then
  cp "$emulator" "$root/emulator"
  command=(/emulator /vemra-installer)
fi
name="empty root, $(basename "$exe")"

unshare --net --mount --fork bash -s "$root" "$name" "${command[@]}" <<'EOF'
set -euo pipefail
root=$1 name=$2; shift 2
ip link set lo up
mount --bind /dev/null "$root/dev/null"
mount -t proc proc "$root/proc"
# The stack's address: the fake docker's recorded ps has the proxy publish
# port 8080, and a run is done only once something answers HTTP there, as
# the proxy would.
site=$(mktemp -d)
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
answerer=$!
log=$(mktemp)
env -i HOME=/home PATH=/bin "$(command -v chroot)" "$root" "$@" >"$log" 2>&1 &
installer=$!
fail() {
  echo "$name: $*" >&2
  echo "--- the installer's output:" >&2
  cat "$log" >&2
  kill "$installer" "$answerer" 2>/dev/null || true
  exit 1
}

port=""
for _ in $(seq 300); do
  port=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f3 || true)
  [ -n "$port" ] && break
  kill -0 "$installer" 2>/dev/null || fail "ended before it announced its address"
  sleep 0.1
done
[ -n "$port" ] || fail "announced no address in 30 s"
base=http://127.0.0.1:$port

status=$(curl -s "$base/api/status") || fail "GET /api/status failed"
[[ $status == *'"phase"'* ]] || fail "no status document on /api/status: $status"
page=$(curl -sf "$base/") || fail "GET / failed"
[[ $page == *'<html'* ]] || fail "no page on /"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -H "Origin: $base" --data '{"adminEmail":"admin@example.com"}' "$base/api/install")
[ "$code" = 202 ] || fail "POST /api/install answered $code, not 202"
phase=""
for _ in $(seq 600); do
  phase=$(curl -sf "$base/api/status" | grep -o '"phase":"[a-z]*"' | cut -d'"' -f4 || true)
  case $phase in done | failed | error) break ;; esac
  sleep 0.1
done
[ "$phase" = done ] || fail "the install ended in phase \"$phase\", not \"done\""
kill "$installer" "$answerer"
wait "$installer" "$answerer" 2>/dev/null || true
echo "ok: $name: started on port $port, answered /api/status and /, installed to \"done\""
EOF
