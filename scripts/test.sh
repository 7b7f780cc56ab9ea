#!/bin/bash
# Sets up what is missing, builds the installer and its tests, and runs
# every test. Then, unless --quick is given, builds the release files and
# checks them (scripts/release.sh, tests/release/run.sh), builds the
# benchmark's programs, runs the suite
# again built with clang and libc++ (the toolchain macOS uses) under
# AddressSanitizer with UndefinedBehaviorSanitizer, and with g++ under
# ThreadSanitizer, and fuzzes each fuzz target for a bounded time
# (docs/reliability.md).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each part's time, so that a run that grows long shows where.
last=$SECONDS
took() {
  echo "test.sh: $1: $((SECONDS - last)) s (all so far: $SECONDS s)"
  last=$SECONDS
}

scripts/setup-debian.sh --test
took "setup"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build
took "build"
(cd build && ctest --output-on-failure -j "$(nproc)")
took "suite"
[ "${1:-}" = "--quick" ] && exit 0

scripts/release.sh
took "release files"
tests/release/run.sh dist
took "release checks"

# The benchmark is run by hand (bench/run.sh), but its programs build here,
# so that a change to the installer's sources cannot leave them broken.
cmake -S bench -B build-bench-tools -G Ninja >/dev/null
cmake --build build-bench-tools
took "benchmark's programs"

# The suite built with the sanitizers $2 in build-$1, with any further CMake
# options after them. The browser tests check
# the page, not the C++, and are left out, and so are the real-Docker tests
# (they run once, above, in the plain build). Every program (a test, the
# installer it starts, a helper) writes any report to a file, which fails
# the run even where the test itself would not notice.
sanitized() {
  local dir=build-$1 sanitizers=$2 reports
  shift 2
  reports=$(mktemp -d)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVEMRA_SANITIZE="$sanitizers" "$@" >/dev/null
  cmake --build "$dir"
  local status=0
  (cd "$dir" &&
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=$reports/asan \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
    ctest --output-on-failure -j "$(nproc)" -LE 'browser|real_docker') || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    echo "$dir: sanitizer reports:"
    cat "$reports"/*
    status=1
  fi
  rm -rf "$reports"
  return $status
}
sanitized asan-libcxx address,undefined -DCMAKE_CXX_COMPILER=clang++ -DVEMRA_LIBCXX=ON
took "ASan+UBSan build and suite"
sanitized tsan thread
took "TSan build and suite"
tests/fuzz/run.sh 30
took "fuzzing"
