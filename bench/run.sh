#!/bin/bash
# Builds the installer and the benchmark in Release mode into build-bench/
# and prints the table of figures. Extra arguments go to the benchmark
# (e.g. --reps 5 --seconds 3). The figures take about 4 minutes.
#
# With "--before REV" first, the installer of commit REV is built too (from
# a temporary git worktree, into build-bench/before/), every figure is
# measured for both in the same run, and the table shows them side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

beforeArgs=()
if [ "${1:-}" = --before ]; then
  rev=${2:?bench: --before needs a commit}
  shift 2
  tree=$(mktemp -d /tmp/vemra-bench-before.XXXXXX)
  rmdir "$tree"
  git worktree add --detach "$tree" "$rev" >/dev/null
  # The executable holds everything it needs (the page is compiled in), so
  # the worktree goes as soon as it is built, whether the build works or not.
  built=0
  # The worktree's path is new every time, and CMake's cache names it.
  rm -rf build-bench/before/CMakeCache.txt build-bench/before/CMakeFiles
  cmake -S "$tree" -B build-bench/before -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null &&
    cmake --build build-bench/before --target vemra-installer -j2 && built=1
  git worktree remove --force "$tree"
  [ "$built" = 1 ] || { echo "bench: the installer of $rev did not build" >&2; exit 1; }
  beforeArgs=(--before-installer build-bench/before/vemra-installer)
  echo "Before: $(git log -1 --format='%h %s' "$rev")"
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
command -v chromium >/dev/null || missing+=(chromium)
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bench: please install ${missing[*]} (Debian packages)" >&2
  fi
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target vemra-installer -j2
cmake -S bench -B build-bench/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/bench-tools -j2

echo "After: $(git log -1 --format='%h %s') (and the working tree)"
echo "Versions: $(dpkg-query -W -f='${Package} ${Version}, ' libboost1.81-dev nginx-light wrk chromium 2>/dev/null | sed 's/, $//')"
bench=(build-bench/bench-tools/vemra-bench --installer build-bench/vemra-installer
  --stand-in build-bench/bench-tools/stand-in-docker
  --empty-with-libs build-bench/bench-tools/empty-with-libs
  --floor-server build-bench/bench-tools/floor-server ${beforeArgs[@]+"${beforeArgs[@]}"} "$@")
# In a network namespace of its own (same kernel, same loopback code) when
# we may make one, so that installers and tests running beside the benchmark
# cannot take its ports, nor it theirs.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare --net true 2>/dev/null; then
  echo "Network: private namespace, loopback only"
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${bench[@]}"
fi
echo "Network: shared loopback"
exec "${bench[@]}"
