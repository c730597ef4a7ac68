#!/usr/bin/env bash
# The first command on a fresh machine: installs the dependencies, builds
# Release into build/, makes the default model and the sample media, and
# runs vostrel-pose with posture classification, tracking and keypoint
# smoothing on the sample video, writing an annotated video, the JSON Lines
# of the frames and the posture timeline's events under build/demo/.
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
build/tools/vostrel-pose/vostrel-pose --posture --track --smooth \
  --log "$demo/library.log" \
  --events "$demo/vtest_events.jsonl" \
  --output "$demo/vtest_annotated.avi" \
  build/samples/vtest.avi >"$demo/vtest.jsonl"

frames=$(wc -l <"$demo/vtest.jsonl")
episodes=$(grep -c '"event":"started"' "$demo/vtest_events.jsonl" || true)
echo
echo "demo: watched build/samples/vtest.avi ($frames frames) for posture over time, people tracked and their keypoints smoothed: $episodes stable posture episodes (summary above)"
echo "demo: annotated video $demo/vtest_annotated.avi, frames $demo/vtest.jsonl, events $demo/vtest_events.jsonl"
echo "demo: the library's own lines are in $demo/library.log"
