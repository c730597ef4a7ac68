#!/usr/bin/env bash
# A GStreamer pipeline with vostrelpose against vostrel-pose on the same
# video file, with the same model (the default) and settings (posture and
# tracking on): the wall time of the whole file and its frames per second.
# The commands run in turn, round after round, so that a busy machine slows
# each alike; the medians are printed.
#
#   bench/gst/throughput.sh BUILD_DIR [VIDEO]    (VIDEO: BUILD_DIR/samples/vtest.avi)
#   VOSTREL_BENCH_ROUNDS=N                       rounds (default 3)
#
# The pipeline decodes with GStreamer (decodebin) and hands the frames over
# as NV12, a board's native format, and as BGR, what vostrel-pose's OpenCV
# reader hands over; vostrel-pose writes its JSON lines to /dev/null.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [VIDEO]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
video="$(realpath "${2:-$build/samples/vtest.avi}")"
pose="$build/tools/vostrel-pose/vostrel-pose"
export GST_PLUGIN_PATH="$build/gst"
pipeline() {
  echo "gst-launch-1.0 -q filesrc location=$video ! decodebin ! videoconvert ! video/x-raw,format=$1 !" \
    "vostrelpose posture=true tracking=true ! fakesink"
}
/usr/bin/python3 - "${VOSTREL_BENCH_ROUNDS:-3}" "pipeline, NV12" "$(pipeline NV12)" \
  "pipeline, BGR" "$(pipeline BGR)" "vostrel-pose" "$pose --quiet --posture --track $video" <<'PY'
import re, shlex, statistics, subprocess, sys, time
rounds = int(sys.argv[1])
commands = list(zip(sys.argv[2::2], sys.argv[3::2]))
times = {name: [] for name, _ in commands}
frames = None
for _ in range(rounds):
    for name, command in commands:
        start = time.monotonic()
        run = subprocess.run(shlex.split(command), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        times[name].append(time.monotonic() - start)
        # vostrel-pose's summary gives the file's frame count.
        found = re.search(r"summary: frames=([0-9]+)", run.stderr)
        if found:
            frames = int(found.group(1))
for name, _ in commands:
    median = statistics.median(times[name])
    print("%-15s %7.2f s  %6.1f frames/s  (median of %d, %d frames)" % (name, median, frames / median, rounds, frames))
PY
