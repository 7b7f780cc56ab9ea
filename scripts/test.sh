#!/bin/bash
# Sets up what is missing, builds the installer and its tests, and runs
# every test. Then, unless --quick is given, builds the release files and
# checks them (scripts/release.sh, tests/release/run.sh), builds the
# benchmark's programs, runs the suite
# again built with clang and libc++ (the toolchain macOS uses) under
# AddressSanitizer with UndefinedBehaviorSanitizer, and with g++ under
# ThreadSanitizer, and fuzzes each fuzz target for a bounded time
# (docs/reliability.md). Without --quick, the real-Docker tests run beside
# all the parts after the build, and the run ends with their result.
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
# The browser tests drive a page whose timers and transitions a loaded
# machine stretches: their files run one at a time, after the others.
browser_tests() {
  (cd build && ctest --output-on-failure -j 1 -L browser)
}
if [ "${1:-}" = "--quick" ]; then
  (cd build && ctest --output-on-failure -j "$tests_at_once" -LE browser)
  browser_tests
  took "suite"
  exit 0
fi

# The real-Docker tests mostly wait for containers: they run from here on,
# beside the parts below (which run at a lower priority), and the run ends
# with their result. Their output goes to build/real-docker.log.
# Listing the tests first has CTest ask each GoogleTest program for its
# tests once, before two CTests read those lists at the same time.
(cd build && ctest -N >/dev/null)
real_docker_began=$SECONDS
(cd build && ctest --output-on-failure -j "$tests_at_once" -L real_docker) >build/real-docker.log 2>&1 &
real_docker=$!
# However the run ends, it ends after them (they stop what they started).
real_docker_end() {
  local status=0
  wait "$real_docker" || status=$?
  cat build/real-docker.log
  echo "test.sh: real Docker, beside the parts since the build: $((SECONDS - real_docker_began)) s (all so far: $SECONDS s)"
  return $status
}
trap 'trap - EXIT; real_docker_end || true' EXIT
(cd build && ctest --output-on-failure -j "$tests_at_once" -LE 'real_docker|browser')
took "suite without real Docker and the browser"
browser_tests
took "browser tests"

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
real_docker_end
