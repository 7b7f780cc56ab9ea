#!/bin/bash
# Installs what building (and, with --test, testing) the installer needs on
# Debian: the packages listed under scripts/packages/ and the npm packages of
# the browser tests. Installs only what is missing; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/packages/build.txt)
if [ "${1:-}" = "--test" ]; then
  lists=(scripts/packages/*.txt)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

wanted=$(grep -hv '^\s*\(#\|$\)' "${lists[@]}" | sort -u)
missing=()
for pkg in $wanted; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  # A package of another architecture (name:arch) needs that architecture
  # known to dpkg (multiarch).
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = "--test" ]; then
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm >/dev/null
  fi
  for lock in tests/*/package-lock.json; do
    [ -e "$lock" ] || continue
    dir=$(dirname "$lock")
    if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
  # The real Docker Engine with Compose v2 for tests/real_docker.
  scripts/setup-docker.sh
fi
