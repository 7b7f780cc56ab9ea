#!/bin/bash
# Builds the release files of the commit checked out (HEAD) into dist/:
#   vemra-installer-linux-x86_64    static, stripped
#   vemra-installer-linux-aarch64   the same, with Debian's cross toolchain
#   vemra-installer_VERSION_amd64.deb, vemra-installer_VERSION_arm64.deb
#   SHA256SUMS
# It builds from a fresh clone of HEAD in a temporary directory, so nothing
# uncommitted goes in. Two runs on the same commit give the same bytes: time
# stamps come from the commit (SOURCE_DATE_EPOCH), the clone's path is mapped
# to /vemra in everything compiled, and archives and packages are written
# with fixed owners, modes and order.
#
#   scripts/release.sh [--only x86_64|aarch64] [--out DIR]
#
# --only builds that one executable into DIR and nothing else (the
# reproducibility check uses it).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/dist
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: scripts/release.sh [--only x86_64|aarch64] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: uncommitted changes are not in the release (it builds HEAD, $(git rev-parse --short HEAD))" >&2
fi
commit=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
export TZ=UTC LC_ALL=C.UTF-8
umask 022

work=$(mktemp -d /tmp/vemra-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
git clone --quiet --shared --no-checkout "$repo" "$src"
git -C "$src" -c advice.detachedHead=false checkout --quiet "$commit"
mkdir -p "$out"

# The flags of Debian's own packages (dpkg-buildflags): fortified, with
# stack protection and read-only relocations. No debug information; the
# linked file is stripped of its symbols as it is copied out.
cflags="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffile-prefix-map=$src=/vemra"
ldflags="-Wl,-z,relro,-z,now"

# build ARCH: the static executable for ARCH (x86_64 or aarch64) into $out.
build() {
  local arch=$1 dir=$src/build-$1 toolchain=() strip=strip
  if [ "$arch" = aarch64 ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=$src/cmake/aarch64-linux-gnu.cmake)
    strip=aarch64-linux-gnu-strip
  elif [ "$(uname -m)" != x86_64 ]; then
    echo "release: the x86_64 executable is built on x86_64 only" >&2
    return 1
  fi
  local log=$work/build-$arch.log
  if ! { cmake -S "$src" -B "$dir" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_CXX_FLAGS_RELEASE="$cflags -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
           -DVEMRA_STATIC=ON -DBUILD_TESTING=OFF &&
         cmake --build "$dir" --target vemra-installer -j "$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "release: the $arch build failed" >&2
    return 1
  fi
  "$strip" --strip-all --remove-section=.comment -o "$out/vemra-installer-linux-$arch" "$dir/vemra-installer"
  echo "release: $out/vemra-installer-linux-$arch ($(stat -c %s "$out/vemra-installer-linux-$arch") bytes)"
}

# package ARCH DEBARCH: the .deb of the executable built for ARCH.
package() {
  local arch=$1 debarch=$2 root=$work/deb-$2 version built_using
  version=$(cat "$src/build-$arch/generated/version.txt")
  install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/applications" \
    "$root/usr/share/icons/hicolor/scalable/apps" "$root/usr/share/man/man1" \
    "$root/usr/share/doc/vemra-installer" "$root/usr/share/lintian/overrides"
  install -m 755 "$out/vemra-installer-linux-$arch" "$root/usr/bin/vemra-installer"
  install -m 644 "$src/packaging/vemra-installer.desktop" "$root/usr/share/applications/"
  install -m 644 "$src/packaging/vemra-installer.svg" "$root/usr/share/icons/hicolor/scalable/apps/"
  gzip -9n <"$src/packaging/vemra-installer.1" >"$root/usr/share/man/man1/vemra-installer.1.gz"
  install -m 644 "$src/packaging/debian/copyright" "$root/usr/share/doc/vemra-installer/"
  install -m 644 "$src/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/vemra-installer"
  printf 'vemra-installer (%s) unstable; urgency=medium\n\n  * Built from commit %s.\n\n -- %s  %s\n' \
    "$version" "$commit" "$(sed -n 's/^Maintainer: //p' "$src/packaging/debian/control.in")" \
    "$(date -R -d "@$SOURCE_DATE_EPOCH")" | gzip -9n >"$root/usr/share/doc/vemra-installer/changelog.gz"
  chmod 644 "$root/usr/share/man/man1/vemra-installer.1.gz" "$root/usr/share/doc/vemra-installer/changelog.gz"

  # The sources of what is linked in: the C and C++ libraries of the
  # toolchain used, libsodium for the architecture, and the header-only
  # libraries (by the package that holds their main header).
  local libs=(libc6-dev libstdc++-12-dev libsodium-dev:amd64) header
  [ "$arch" = aarch64 ] && libs=(libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross libsodium-dev:arm64)
  for header in /usr/include/boost/beast.hpp /usr/include/nlohmann/json.hpp; do
    [ -e "$header" ] && libs+=("$(dpkg-query -S "$header" | cut -d: -f1)")
  done
  built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "${libs[@]}" |
    sort -u | paste -sd, | sed 's/,/, /g')
  # As dpkg-gencontrol counts it: KiB per file, rounded up, and 1 per directory.
  local size
  size=$(cd "$root" && find usr \( -type f -printf '%s\n' \) -o \( -type d -printf '1024\n' \) |
    awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$debarch/" \
    -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@BUILT_USING@/$built_using/" \
    "$src/packaging/debian/control.in" >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
  chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/vemra-installer_${version}_$debarch.deb" >/dev/null
  echo "release: $out/vemra-installer_${version}_$debarch.deb"
}

if [ -n "$only" ]; then
  build "$only"
  exit 0
fi
rm -f "$out"/vemra-installer-linux-* "$out"/vemra-installer_*.deb "$out/SHA256SUMS"
build x86_64
build aarch64
package x86_64 amd64
package aarch64 arm64
(cd "$out" && sha256sum vemra-installer-linux-* vemra-installer_*.deb >SHA256SUMS)
echo "release: $out/SHA256SUMS"
