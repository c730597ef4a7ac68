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
export LSAN_OPTIONS="suppressions=$(pwd)/tests/sanitizer/lsan.supp"
ctest --test-dir build-sanitize -j"$jobs" -L unit -LE gstreamer --output-on-failure
# GLib and GStreamer are built without frame pointers, so the fast unwinder
# stops inside them and a leak's stack ends at g_malloc, where no suppression
# can tell a library's start-up block from a leak of ours. The cases that run
# GStreamer pipelines (label unit_gstreamer) therefore unwind the slow, full way;
# it costs them about 15x, too much for the rest of the suite.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
  ctest --test-dir build-sanitize -j"$jobs" -L gstreamer --output-on-failure
