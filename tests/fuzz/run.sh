#!/bin/bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs each one for a bounded
# time from its seed corpus (tests/fuzz/corpus/TARGET, never written to),
# as many side by side as there are processors.
# A crash, a sanitizer report, a broken property or an input that hangs
# fails the script; the input is kept in build-fuzz/fuzz-findings/TARGET/
# and can be replayed with build-fuzz/tests/fuzz_TARGET FILE.
#
# Usage: tests/fuzz/run.sh [SECONDS_PER_TARGET]    (default 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build=build-fuzz
targets=(install_request status_document env_file compose_progress compose_ps failure_diagnosis)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=ON -DVEMRA_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# fuzz TARGET: runs one target for its time and writes how it went to
# $build/fuzz-TARGET.report; its status says whether it found a fault.
fuzz() {
  local t=$1
  local found="$build/fuzz-corpus/$t"       # inputs libFuzzer finds on its way
  local findings="$build/fuzz-findings/$t"
  local log="$build/fuzz-$t.log"
  rm -rf "$findings"
  mkdir -p "$found" "$findings"
  if "$build/tests/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$found" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz_$t: ${seconds}s"
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | sed 's/^/  /'
  else
    echo "fuzz_$t: ${seconds}s: FAILED; the end of $log:"
    tail -n 60 "$log" | sed 's/^/  /'
    ls "$findings" | sed 's/^/  kept: /'
    return 1
  fi
}

# As many targets side by side as there are processors, each for its whole
# time; each one's report is printed once it ends.
declare -A running=()
failed=()
# Waits for one target to end and prints its report.
finish_one() {
  local pid status=0
  wait -n -p pid || status=$?
  cat "$build/fuzz-${running[$pid]}.report"
  ((status == 0)) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= $(nproc))); do finish_one; done
  fuzz "$t" >"$build/fuzz-$t.report" 2>&1 &
  running[$!]=$t
done
while ((${#running[@]})); do finish_one; done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran ${seconds}s each with no fault"
