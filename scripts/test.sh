#!/bin/bash
# Sets up what is missing, builds the installer and its tests, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build
cd build
ctest --output-on-failure -j "$(nproc)"
