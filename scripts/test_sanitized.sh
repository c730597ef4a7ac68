#!/usr/bin/env bash
# Builds the library and its unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs="${VOSTREL_JOBS:-$(nproc)}"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON -DVOSTREL_WERROR=ON \
  -DVOSTREL_BUILD_BENCH=OFF -DVOSTREL_BUILD_TOOLS=ON -DVOSTREL_BUILD_DEFAULT_MODEL=OFF
cmake --build build-sanitize -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-sanitize -j"$jobs" -L unit --output-on-failure
