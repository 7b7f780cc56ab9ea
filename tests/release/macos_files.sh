#!/bin/bash
# Checks the macOS release files in DIST as far as this machine can, since
# none of them can run here: each executable is a Mach-O executable of its
# architecture; the zip holds "Installa vemra.app" and nothing else, with an
# Info.plist that names its executable and keeps it out of the Dock
# (LSUIElement), an executable that holds both architectures and is made of
# the two plain files, and the same time on every entry.
#
#   tests/release/macos_files.sh DIST
set -euo pipefail
dist=$(realpath "$1")
fail() { echo "macOS files: $*" >&2; exit 1; }

for arch in x86_64 arm64; do
  description=$(file -b "$dist/vemra-installer-macos-$arch")
  case $description in
    "Mach-O 64-bit $arch executable"*) echo "ok: vemra-installer-macos-$arch: $description" ;;
    *) fail "vemra-installer-macos-$arch is no Mach-O $arch executable: $description" ;;
  esac
done

zip=$dist/vemra-installer-macos-app.zip
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
expected='Installa vemra.app/
Installa vemra.app/Contents/
Installa vemra.app/Contents/Info.plist
Installa vemra.app/Contents/MacOS/
Installa vemra.app/Contents/MacOS/vemra-installer
Installa vemra.app/Contents/PkgInfo
Installa vemra.app/Contents/Resources/
Installa vemra.app/Contents/Resources/vemra-installer.icns'
entries=$(zipinfo -1 "$zip")
[ "$entries" = "$expected" ] || fail "the zip holds:
$entries"
# One time on every entry (the commit's), and the executable's mode kept.
[ "$(zipinfo -T -l "$zip" | awk 'NR > 2 && $1 ~ /^[d-]/ { print $8 }' | sort -u | wc -l)" = 1 ] ||
  fail "the zip's entries have different times"
zipinfo "$zip" "Installa vemra.app/Contents/MacOS/vemra-installer" | grep -q '^-rwxr-xr-x' ||
  fail "the app's executable is not executable in the zip"
(cd "$unpacked" && unzip -q "$zip")
app="$unpacked/Installa vemra.app"

plist=$app/Contents/Info.plist
xmllint --noout "$plist" || fail "Info.plist is not well-formed"
value() { xmllint --xpath "string(/plist/dict/key[.='$1']/following-sibling::*[1])" "$plist"; }
element() { xmllint --xpath "name(/plist/dict/key[.='$1']/following-sibling::*[1])" "$plist"; }
[ "$(element LSUIElement)" = true ] || fail "Info.plist does not set LSUIElement"
[ "$(value CFBundleExecutable)" = vemra-installer ] || fail "Info.plist names another executable"
[ "$(value CFBundlePackageType)" = APPL ] || fail "Info.plist is not an application's"
[[ "$(value CFBundleShortVersionString)" =~ ^[0-9]+(\.[0-9]+)*$ ]] || fail "the version is not digits and dots"
echo "ok: Info.plist ($(value CFBundleIdentifier) $(value CFBundleShortVersionString), LSUIElement)"

lipo=$(command -v llvm-lipo || ls /usr/bin/llvm-lipo-* 2>/dev/null | sort -V | tail -1)
executable=$app/Contents/MacOS/vemra-installer
[ "$("$lipo" -archs "$executable")" = "x86_64 arm64" ] || fail "the app's executable holds: $("$lipo" -archs "$executable")"
for arch in x86_64 arm64; do
  "$lipo" "$executable" -thin $arch -output "$unpacked/$arch"
  cmp -s "$unpacked/$arch" "$dist/vemra-installer-macos-$arch" || fail "the app's $arch part is not vemra-installer-macos-$arch"
done
file -b "$app/Contents/Resources/vemra-installer.icns" | grep -q '^Mac OS X icon' || fail "the icon is no .icns"
echo "ok: Installa vemra.app (x86_64 arm64)"
