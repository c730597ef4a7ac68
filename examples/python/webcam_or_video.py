#!/usr/bin/env python3
"""People pose and posture on a camera or a video file, drawn by the library.

    python3 webcam_or_video.py                         # camera 0, in a window
    python3 webcam_or_video.py desk.avi --posture --track
    python3 webcam_or_video.py desk.avi -o annotated.avi --no-window

Keys in the window: q or Esc stops.
"""
import argparse
import logging
import sys
from typing import Optional

import cv2

import vostrel


def open_source(source: str) -> "cv2.VideoCapture":
    capture = cv2.VideoCapture(int(source) if source.isdigit() else source)
    if not capture.isOpened():
        sys.exit("cannot open %s" % source)
    return capture


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", nargs="?", default="0", help="camera index or video file (default: camera 0)")
    parser.add_argument("--model", help="pose model (default: the installed default model)")
    parser.add_argument("--posture", action="store_true", help="classify the most prominent person's posture")
    parser.add_argument("--track", action="store_true", help="give people stable track identities")
    parser.add_argument("-o", "--output", help="write the annotated frames to this video file")
    parser.add_argument("--no-window", action="store_true", help="show no window")
    parser.add_argument("--max-frames", type=int, default=0, help="stop after this many frames (0: all)")
    parser.add_argument("--verbose", action="store_true", help="show the library's diagnostic lines")
    args = parser.parse_args()

    # The library's lines are records of the logger "vostrel": its banners and
    # per-frame lines at DEBUG, shown only with --verbose; its warnings and
    # failures on standard error either way.
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(name)s: %(message)s")
    detector = vostrel.Detector(args.model, enable_tracking=args.track)
    # The stable posture over time, drawn under each frame's verdict.
    timeline = vostrel.PostureTimeline() if args.posture else None
    capture = open_source(args.source)
    fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
    writer: Optional["cv2.VideoWriter"] = None
    frames = 0
    try:
        while not args.max_frames or frames < args.max_frames:
            ok, frame = capture.read()
            if not ok:
                break
            result = detector(frame, posture=args.posture)
            seconds = frames / fps
            frames += 1
            if timeline is not None:
                timeline.update(result, seconds)
            vostrel.draw(frame, result, timeline, now_s=seconds)
            if args.output:
                if writer is None:
                    height, width = frame.shape[:2]
                    writer = cv2.VideoWriter(args.output, cv2.VideoWriter_fourcc(*"MJPG"), fps, (width, height))
                    if not writer.isOpened():
                        sys.exit("cannot write %s" % args.output)
                writer.write(frame)
            if not args.no_window:
                cv2.imshow("vostrel", frame)
                if cv2.waitKey(1) & 0xFF in (27, ord("q")):
                    break
    finally:
        capture.release()
        if writer is not None:
            writer.release()
        if not args.no_window:
            cv2.destroyAllWindows()
    print("frames: %d" % frames, file=sys.stderr)


if __name__ == "__main__":
    main()
