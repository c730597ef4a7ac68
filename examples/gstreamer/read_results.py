#!/usr/bin/env python3
"""Reads what vostrelpose attaches to each buffer and posts on the bus.

    python3 read_results.py "<pipeline that ends in vostrelpose ... ! appsink name=sink>"

Prints one line per buffer with its people and posture, taken from the
VostrelFrameMeta, and one line per posture event from the bus. Needs
python3-gi and python3-gst-1.0 (whose overrides read GStreamer's arrays and
nested structures); no module of the plugin's.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def print_frame(buffer, index):
    meta = buffer.get_custom_meta("VostrelFrameMeta")
    if meta is None:
        print("buffer %d: no results" % index)
        return
    frame = meta.get_structure()
    analysed = frame.get_value("analysed")
    line = "buffer %d: %s, %d people" % (index, "analysed" if analysed else "last results", frame.get_value("people"))
    if frame.has_field("posture-name"):
        line += ", posture " + frame.get_value("posture-name")
    if frame.has_field("stable-posture") and frame.get_value("stable-posture") != 0:  # 0: nothing confirmed yet
        line += ", stable %s since %.1f s" % (frame.get_value("stable-posture-name"), frame.get_value("stable-since"))
    print(line)
    for i, person in enumerate(frame.get_value("persons")):
        x, y, w, h = (person.get_value(k) for k in ("x", "y", "w", "h"))
        line = "  person %d: box %d,%d %dx%d score %.2f" % (i, x, y, w, h, person.get_value("score"))
        if person.get_value("track-id") >= 0:
            line += " track %d" % person.get_value("track-id")
        keypoints = person.get_value("keypoints")  # [x, y, score] per keypoint, COCO order; 0 is the nose
        if len(keypoints) and keypoints[0][2] > 0:
            line += " nose %.1f,%.1f" % (keypoints[0][0], keypoints[0][1])
        print(line)


def handle_messages(bus):
    """Posture events, errors and the end of the stream: None while it goes
    on, else the exit status (0 at its end, 1 after an error)."""
    outcome = None
    while True:
        message = bus.pop()
        if message is None:
            return outcome
        s = message.get_structure()
        if message.type == Gst.MessageType.ELEMENT and s is not None and s.has_name("vostrel-posture-event"):
            line = "event %s %s from %.0f ms" % (s.get_value("event"), s.get_value("posture"), s.get_value("start-ms"))
            if s.has_field("duration-ms"):
                line += ", %.0f ms" % s.get_value("duration-ms")
            print(line)
        elif message.type == Gst.MessageType.ERROR:
            error, _ = message.parse_error()
            print("error: %s" % error.message, file=sys.stderr)
            outcome = 1
        elif message.type == Gst.MessageType.EOS and outcome is None:
            outcome = 0


def main():
    Gst.init(None)
    if len(sys.argv) != 2:
        sys.exit('usage: %s "<pipeline ending in appsink name=sink>"' % sys.argv[0])
    pipeline = Gst.parse_launch(sys.argv[1])
    sink = pipeline.get_by_name("sink")
    if sink is None:
        sys.exit("error: the pipeline has no appsink named sink")
    bus = pipeline.get_bus()
    status = 0
    if pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
        status = 1
    index = 0
    # The end may be read with the last sample: it stays read.
    ended = False
    while status == 0:
        sample = sink.emit("try-pull-sample", Gst.SECOND // 10)
        # A buffer's events are posted while it is analysed, before it
        # reaches the sink: they come first.
        outcome = handle_messages(bus)
        if outcome == 1:
            status = 1
        ended = ended or outcome is not None
        if sample is not None:
            print_frame(sample.get_buffer(), index)
            index += 1
        elif ended:
            break
    if status != 0:
        handle_messages(bus)
    pipeline.set_state(Gst.State.NULL)
    return status


if __name__ == "__main__":
    sys.exit(main())
