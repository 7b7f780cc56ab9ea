#!/bin/bash
# Builds the installer and the benchmark in Release mode into build-bench/
# and prints the table of figures. Extra arguments go to the benchmark
# (e.g. --reps 5 --seconds 3). The figures take about 90 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bench: please install ${missing[*]} (Debian packages)" >&2
  fi
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target vemra-installer
cmake -S bench -B build-bench/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/bench-tools

echo "Versions: $(dpkg-query -W -f='${Package} ${Version}, ' libcpp-httplib0.11 nginx-light wrk 2>/dev/null | sed 's/, $//')"
bench=(build-bench/bench-tools/vemra-bench --installer build-bench/vemra-installer
  --stand-in build-bench/bench-tools/stand-in-docker
  --empty-with-libs build-bench/bench-tools/empty-with-libs "$@")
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
