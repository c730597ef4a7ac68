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
frames="$("$pose" --quiet "$video" 2>&1 >/dev/null | sed -n 's/.*summary: frames=\([0-9]*\).*/\1/p')"
export GST_PLUGIN_PATH="$build/gst"
pipeline() {
  echo "gst-launch-1.0 -q filesrc location=$video ! decodebin ! videoconvert ! video/x-raw,format=$1 !" \
    "vostrelpose posture=true tracking=true ! fakesink"
}
/usr/bin/python3 - "$frames" "${VOSTREL_BENCH_ROUNDS:-3}" "pipeline, NV12" "$(pipeline NV12)" \
  "pipeline, BGR" "$(pipeline BGR)" "vostrel-pose" "$pose --quiet --posture --track $video" <<'PY'
import shlex, statistics, subprocess, sys, time
frames, rounds = int(sys.argv[1]), int(sys.argv[2])
commands = list(zip(sys.argv[3::2], sys.argv[4::2]))
times = {name: [] for name, _ in commands}
for _ in range(rounds):
    for name, command in commands:
        start = time.monotonic()
        subprocess.run(shlex.split(command), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append(time.monotonic() - start)
for name, _ in commands:
    median = statistics.median(times[name])
    print("%-15s %7.2f s  %6.1f frames/s  (median of %d, %d frames)" % (name, median, frames / median, rounds, frames))
PY
