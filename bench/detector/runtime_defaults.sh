#!/usr/bin/env bash
# Runs detector_runtime_defaults_bench pinned to 2, 4 and all CPUs
# (taskset), one process run per CPU set in which every candidate setting,
# quiet and under background load, is interleaved and repeated; the load
# average before each run (uptime) is printed with its tables. The machine
# it runs on is seldom quiet: the figures are only comparable within one run.
#
# Usage: bench/detector/runtime_defaults.sh BUILD_DIR [bench flags...]
#   VOSTREL_BENCH_CPU_SETS="0-1 0-3 all" (taskset lists; "all": no pinning)
#   The bench flags go after the defaults below and override them.
set -euo pipefail

build="${1:?usage: runtime_defaults.sh BUILD_DIR [bench flags...]}"
shift
bench="$build/bench/detector/detector_runtime_defaults_bench"
[ -x "$bench" ] || { echo "runtime_defaults: build the target detector_runtime_defaults_bench first" >&2; exit 1; }

for cpus in ${VOSTREL_BENCH_CPU_SETS:-0-1 0-3 all}; do
  echo "=== CPUs: $cpus; $(uptime)"
  pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  "${pin[@]}" "$bench" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
    --instances=1,2,4,8 --load=0,1 --frames=30 --memory_instances=5 --summary_only=1 "$@"
done
