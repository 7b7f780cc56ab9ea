#!/bin/bash
# Installs what the real-Docker tests (tests/real_docker) need on Debian 12:
# the Docker Engine with Compose v2, Debian's registry, and busybox and
# PostgreSQL 15 for the stand-in images. Compose v2 is only in Debian 13
# ("trixie"), so that suite is added with a pin at priority 100: nothing
# comes from it unless asked for by name. Installing must not start any
# daemon outside the tests' network namespace, so a policy-rc.d forbids
# service starts meanwhile, and whatever started anyway is stopped. Safe to
# run again; does nothing when all is there.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# From trixie, by name: the engine, its CLI and Compose v2 (containerd
# follows as a dependency). Everything else stays bookworm's.
trixie_packages=(docker.io docker-cli docker-compose docker-buildx)
bookworm_packages=(docker-registry busybox-static iproute2 util-linux curl caddy postgresql-15)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
compose_v2() { docker compose version 2>/dev/null | grep -q 'version v\?2\.'; }

missing=()
for pkg in "${bookworm_packages[@]}"; do installed "$pkg" || missing+=("$pkg"); done
for pkg in "${trixie_packages[@]}"; do
  installed "$pkg" || missing+=("$pkg/trixie")
done
if [ ${#missing[@]} -eq 0 ] && [ -x /usr/libexec/docker/cli-plugins/docker-compose ] && compose_v2; then
  exit 0
fi

sources=/etc/apt/sources.list.d/debian-trixie.sources
pin=/etc/apt/preferences.d/debian-trixie
if [ ! -f "$sources" ] || [ ! -f "$pin" ]; then
  $sudo tee "$sources" >/dev/null <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo tee "$pin" >/dev/null <<'EOF'
# Only what is asked for by name comes from trixie (Compose v2 and the
# engine it goes with); nothing else is upgraded from it.
Package: *
Pin: release n=trixie
Pin-Priority: 100
EOF
  $sudo apt-get update -qq
elif ! apt-cache policy docker-compose 2>/dev/null | grep -q ' 2\.'; then
  $sudo apt-get update -qq
fi

# No service may start during the install (there is no systemd here, but
# the packages' init scripts would start dockerd, containerd and the
# registry on the machine's real network).
policy=/usr/sbin/policy-rc.d
saved=""
if [ -e "$policy" ]; then
  saved=$(mktemp)
  $sudo cp -p "$policy" "$saved"
fi
restore_policy() {
  if [ -n "$saved" ]; then $sudo cp -p "$saved" "$policy" && rm -f "$saved"; else $sudo rm -f "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n# Set by scripts/setup-docker.sh while it installs packages.\nexit 101\n' | $sudo tee "$policy" >/dev/null
$sudo chmod 755 "$policy"

daemons() {  # the ids of running dockerd, containerd, registry and caddy processes
  local name
  for name in dockerd containerd docker-registry caddy; do pgrep -x "$name" || true; done
}
before=" $(daemons | tr '\n' ' ') "
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Whatever the packages started anyway: stopped, by process id (only
# processes that were not there before the install).
for pid in $(daemons); do
  case $before in *" $pid "*) continue ;; esac
  echo "Stopping $(cat "/proc/$pid/comm" 2>/dev/null) ($pid), started by the package install"
  $sudo kill "$pid" 2>/dev/null || true
done

compose_v2 || { echo "docker compose is not Compose v2 after the install" >&2; exit 1; }
