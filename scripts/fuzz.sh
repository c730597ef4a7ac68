#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan, in
# build-fuzz), replays the regression seeds of fuzz/regressions, then fuzzes
# every target for a bounded time from the seed corpora of fuzz/make_seeds.py.
# Any crash, leak, timeout, out-of-memory or sanitizer report fails the run;
# its input is kept and named.
#
# Usage: scripts/fuzz.sh [seconds-per-target]     (default 50: about 4 minutes)
#   VOSTREL_FUZZ_JOBS     fuzzing processes per target (default 2)
#   VOSTREL_FUZZ_TARGETS  the targets to run (default: all built)
#   VOSTREL_FUZZ_DIR      corpora, logs and findings (default build-fuzz/fuzzing;
#                         kept between runs, so a later run goes on from there)
#   VOSTREL_JOBS          build jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${1:-50}"
case "$seconds" in
  ''|*[!0-9]*|0) echo "fuzz.sh: seconds per target must be a positive whole number" >&2; exit 2 ;;
esac
fuzz_jobs="${VOSTREL_FUZZ_JOBS:-2}"
build_jobs="${VOSTREL_JOBS:-$(nproc)}"
work="${VOSTREL_FUZZ_DIR:-$root/build-fuzz/fuzzing}"

bash scripts/setup.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_FUZZ=ON -DVOSTREL_WERROR=ON \
  -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_BENCH=OFF -DVOSTREL_BUILD_DEFAULT_MODEL=OFF -DVOSTREL_BUILD_PYTHON=OFF \
  >/dev/null
cmake --build build-fuzz -j"$build_jobs" --target vostrel_fuzzers

rm -rf "$work/seeds"
/usr/bin/python3 fuzz/make_seeds.py --out "$work/seeds"

# A leak is a finding; every sanitizer report ends the process.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:handle_abort=1
# The system libraries' own blocks, the same list as the sanitizer pass's.
export LSAN_OPTIONS="suppressions=$(pwd)/tests/sanitizer/lsan.supp"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# libFuzzer: an input slower than this or a process above this size is a finding.
limits=(-timeout=25 -rss_limit_mb=2560 -max_len=65536)

# target:corpus (both model targets start from the same models)
all_targets=(fuzz_model_opencv:model fuzz_model_onnxruntime:model fuzz_decode:decode fuzz_posture:posture
  fuzz_pose_options:pose_options fuzz_report:report)
selected=()
for entry in "${all_targets[@]}"; do
  name="${entry%%:*}"
  [ -x "build-fuzz/fuzz/$name" ] || continue
  if [ -n "${VOSTREL_FUZZ_TARGETS:-}" ] && [[ " $VOSTREL_FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  selected+=("$entry")
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz target selected" >&2
  exit 2
fi

failed=0
report=()
for entry in "${selected[@]}"; do
  name="${entry%%:*}"
  corpus="${entry##*:}"
  binary="$root/build-fuzz/fuzz/$name"
  dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  rm -f "$dir"/fuzz-*.log "$dir/replay.log"
  extra=()
  [ "$corpus" = pose_options ] && extra=(-dict="$work/seeds/pose_options.dict")
  [ "$corpus" = report ] && extra=(-dict="$work/seeds/report.dict")

  # The regression seeds first: each one is run once.
  if [ -d "fuzz/regressions/$corpus" ]; then
    if ! "$binary" "${limits[@]}" fuzz/regressions/"$corpus"/* >"$dir/replay.log" 2>&1; then
      echo "fuzz.sh: $name fails on a regression seed (log: $dir/replay.log):" >&2
      grep -E 'Running:|ERROR|SUMMARY|contract broken' "$dir/replay.log" | tail -n 5 >&2 || true
      failed=1
      continue
    fi
  fi

  echo "fuzz.sh: $name for ${seconds}s in $fuzz_jobs processes"
  status=0
  (cd "$dir" && "$binary" "${limits[@]}" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -jobs="$fuzz_jobs" -workers="$fuzz_jobs" -artifact_prefix="$dir/findings/" \
      corpus "$work/seeds/$corpus" >/dev/null 2>&1) || status=$?
  runs=0
  for log in "$dir"/fuzz-*.log; do
    n="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    runs=$((runs + ${n:-0}))
  done
  if [ "$status" -ne 0 ] || grep -l -E '^(SUMMARY: |==[0-9]+==ERROR)|contract broken' "$dir"/fuzz-*.log >/dev/null; then
    echo "fuzz.sh: $name found a fault (logs: $dir/fuzz-*.log, input: $dir/findings/):" >&2
    grep -h -E 'ERROR|SUMMARY|contract broken|Test unit written' "$dir"/fuzz-*.log | head -n 8 >&2 || true
    failed=1
  fi
  report+=("$name: $runs executions, corpus $(find "$dir/corpus" -type f | wc -l) inputs")
done

printf 'fuzz.sh: %s\n' "${report[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: FAILED" >&2
  exit 1
fi
echo "fuzz.sh: no faults found"
