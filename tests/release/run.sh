#!/bin/bash
# Checks the release files that scripts/release.sh wrote into DIST (default
# dist/): their sums, the packages' lint, each executable alone in an empty
# root (aarch64 under qemu-user), the amd64 package in a minimal Debian
# root, and that a second build of the x86-64 executable, from another
# clone in another directory, is the same bytes. Needs root.
#
#   tests/release/run.sh [DIST]
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$(realpath "${1:-dist}")
here=tests/release

(cd "$dist" && sha256sum --check --quiet SHA256SUMS) && echo "ok: sha256sum -c SHA256SUMS"

# Every tag lintian still finds is overridden, with the reason, in
# packaging/debian/lintian-overrides.
lintian --allow-root --fail-on error,warning,info --display-info "$dist"/vemra-installer_*.deb
echo "ok: lintian"

"$here/empty_root.sh" "$dist/vemra-installer-linux-x86_64"
"$here/empty_root.sh" "$dist/vemra-installer-linux-aarch64" qemu-aarch64-static
"$here/deb_root.sh" "$dist"/vemra-installer_*_amd64.deb

again=$(mktemp -d /tmp/vemra-release-again.XXXXXX)
trap 'rm -rf "$again"' EXIT
scripts/release.sh --only x86_64 --out "$again" >/dev/null
cmp "$dist/vemra-installer-linux-x86_64" "$again/vemra-installer-linux-x86_64" ||
  { echo "the x86-64 executable differs between two builds of the same commit" >&2; exit 1; }
echo "ok: a second build of the x86-64 executable is the same bytes"
