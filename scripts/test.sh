#!/bin/bash
# Sets up what is missing, builds the installer and its tests, and runs
# every test. Then, unless --quick is given, builds the release files and
# checks them (scripts/release.sh, tests/release/run.sh), builds the
# benchmark's programs, runs the suite again built with clang and libc++
# (the toolchain macOS uses) under AddressSanitizer with
# UndefinedBehaviorSanitizer, and with g++ under ThreadSanitizer, and fuzzes
# each fuzz target for a bounded time (docs/reliability.md). The real-Docker
# and the browser tests run in the background, beside the parts that
# compute, and the run ends with their result.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each part's time, so that a run that grows long shows where.
last=$SECONDS
took() {
  echo "test.sh: $1: $((SECONDS - last)) s (all so far: $SECONDS s)"
  last=$SECONDS
}

# Tests run side by side, more of them than there are processors: most of
# their time they wait for an installer, a fake docker or a browser.
tests_at_once=$(($(nproc) * 3))

scripts/setup-debian.sh --test
took "setup"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build
took "build"
# Parts that mostly wait (for containers, for a browser) run in the
# background, beside the parts that compute, which run at a lower priority
# ("nice") so that the waiting parts get a processor whenever they ask.
# Each one's output goes to build/NAME.log and is printed when the run
# waits for it; however the run ends, it ends after them (they stop what
# they started).
declare -A beside_pid=() beside_began=()
beside() {
  local name=$1
  shift
  beside_began[$name]=$SECONDS
  (
    status=0
    "$@" || status=$?
    echo "test.sh: $name: $((SECONDS - beside_began[$name])) s, in the background"
    exit $status
  ) >"build/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
await() {
  local name=$1 status=0
  wait "${beside_pid[$name]}" || status=$?
  unset "beside_pid[$name]"
  cat "build/$name.log"
  echo "test.sh: $name ended by now (all so far: $SECONDS s)"
  return $status
}
await_all() {
  local name status=0
  for name in "${!beside_pid[@]}"; do await "$name" || status=1; done
  return $status
}
trap 'trap - EXIT; await_all || true' EXIT

# The browser tests drive a page whose timers and transitions a loaded
# machine stretches: their files run one at a time.
browser_tests() {
  cd build && ctest --output-on-failure -j 1 -L browser
}
real_docker_tests() {
  cd build && ctest --output-on-failure -j "$tests_at_once" -L real_docker
}
# Listing the tests first has CTest ask each GoogleTest program for its
# tests once, before two CTests read those lists at the same time.
(cd build && ctest -N >/dev/null)
# The real-Docker tests run from here to the end of the run; the browser
# tests from the end of the suite (with --quick, from here too).
beside real-docker real_docker_tests
if [ "${1:-}" = "--quick" ]; then
  beside browser browser_tests
  (cd build && ctest --output-on-failure -j "$tests_at_once" -LE 'real_docker|browser')
  took "suite without real Docker and the browser"
  trap - EXIT
  await_all
  exit 0
fi
(cd build && ctest --output-on-failure -j "$tests_at_once" -LE 'real_docker|browser')
took "suite without real Docker and the browser"
beside browser browser_tests

nice scripts/release.sh
took "release files"
nice tests/release/run.sh dist
took "release checks"

# The benchmark is run by hand (bench/run.sh), but its programs build here,
# so that a change to the installer's sources cannot leave them broken.
cmake -S bench -B build-bench-tools -G Ninja >/dev/null
nice cmake --build build-bench-tools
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
  # The plain suite's times, so that CTest starts the longest tests first.
  mkdir -p "$dir/Testing/Temporary"
  cp build/Testing/Temporary/CTestCostData.txt "$dir/Testing/Temporary/"
  nice cmake --build "$dir"
  local status=0
  (cd "$dir" &&
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=$reports/asan \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
    nice ctest --output-on-failure -j "$tests_at_once" -LE 'browser|real_docker') || status=1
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
nice tests/fuzz/run.sh 30
took "fuzzing"

trap - EXIT
await_all
