#!/usr/bin/env bash
# Sets up the machine, builds everything (models included) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs="${VOSTREL_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
if [ -f scripts/fetch_samples.sh ]; then
  bash scripts/fetch_samples.sh build/samples
fi
ctest --test-dir build -j"$jobs" --output-on-failure
