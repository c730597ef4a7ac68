#!/usr/bin/env bash
# The first command on a fresh machine: installs the dependencies, builds
# Release into build/, makes the default model and the sample media, and
# runs vostrel-pose with posture classification and tracking on the sample
# video, writing an annotated video and the JSON Lines under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs="${VOSTREL_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TOOLS=ON -DVOSTREL_BUILD_DEFAULT_MODEL=ON
cmake --build build -j"$jobs" --target vostrel-pose vostrel_default_model
bash scripts/fetch_samples.sh build/samples

demo=build/demo
mkdir -p "$demo"
rm -f "$demo/library.log"
# JSON on standard output, everything the library prints in a log, the
# progress bar and the summary on standard error.
build/tools/vostrel-pose/vostrel-pose --posture --track \
  --log "$demo/library.log" \
  --output "$demo/vtest_annotated.avi" \
  build/samples/vtest.avi >"$demo/vtest.jsonl"

echo
echo "demo: annotated video  $demo/vtest_annotated.avi"
echo "demo: JSON Lines       $demo/vtest.jsonl ($(wc -l <"$demo/vtest.jsonl") frames)"
echo "demo: library log      $demo/library.log"
