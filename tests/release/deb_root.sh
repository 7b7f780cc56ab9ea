#!/bin/bash
# Installs a .deb of the installer with dpkg -i into a minimal Debian 12
# root (debootstrap --variant=minbase) and starts it there, inside a
# network namespace with only loopback: it must announce its address,
# answer /api/status, and report the package's version. Its desktop entry
# must pass desktop-file-validate.
#
#   tests/release/deb_root.sh PACKAGE.deb
#
# The minimal root is made once per machine, from the mirror apt uses, in
# $VEMRA_DEBOOTSTRAP_CACHE (default /var/cache/vemra-tests/bookworm-minbase),
# and never changed: each run installs into an overlay above it.
# Needs root (debootstrap, namespaces, mounts, chroot).
set -euo pipefail
deb=$(realpath "$1")
cache=${VEMRA_DEBOOTSTRAP_CACHE:-/var/cache/vemra-tests/bookworm-minbase}

# The first Debian mirror in apt's sources (one-line or deb822 format).
mirror() {
  local url
  url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v '^\s*#' | grep -o 'https\?://[^ ]*/debian/\?\( \|$\)' | head -1 | tr -d ' ' || true)
  echo "${url:-http://deb.debian.org/debian}"
}

if [ ! -e "$cache/.complete" ]; then
  rm -rf "$cache"
  mkdir -p "$(dirname "$cache")"
  echo "deb root: making the minimal Debian 12 root in $cache (once per machine)"
  debootstrap --variant=minbase bookworm "$cache" "$(mirror)" >/dev/null
  touch "$cache/.complete"
fi

work=$(mktemp -d /tmp/vemra-deb-root.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/work" "$work/root"
version=$(dpkg-deb --field "$deb" Version)

unshare --net --mount --fork bash -s "$work" "$cache" "$deb" "$version" <<'EOF'
set -euo pipefail
work=$1 cache=$2 deb=$3 version=$4
root=$work/root
ip link set lo up
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$work/upper,workdir=$work/work" "$root"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
fail() { echo "deb root, $(basename "$deb"): $*" >&2; exit 1; }

chroot "$root" dpkg -i "/tmp/$(basename "$deb")" >/dev/null || fail "dpkg -i failed"
desktop-file-validate "$root/usr/share/applications/vemra-installer.desktop" ||
  fail "the desktop entry does not pass desktop-file-validate"

log=$work/log
chroot "$root" env -i HOME=/root PATH=/usr/bin:/bin vemra-installer >"$log" 2>&1 &
installer=$!
port=""
for _ in $(seq 300); do
  port=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f3 || true)
  [ -n "$port" ] && break
  kill -0 "$installer" 2>/dev/null || { cat "$log" >&2; fail "ended before it announced its address"; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$log" >&2; fail "announced no address in 30 s"; }
status=$(curl -sf "http://127.0.0.1:$port/api/status") || fail "GET /api/status failed"
[[ $status == *'"phase"'* ]] || fail "no status document on /api/status: $status"
checks=$(curl -sf "http://127.0.0.1:$port/api/checks") || fail "GET /api/checks failed"
[[ $checks == *"\"version\":\"$version\""* ]] || fail "/api/checks does not name the package's version $version: $checks"
kill "$installer"
wait "$installer" 2>/dev/null || true
echo "ok: deb root, $(basename "$deb"): installed with dpkg -i, started on port $port, desktop entry valid"
EOF
