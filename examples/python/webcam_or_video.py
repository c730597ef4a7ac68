#!/usr/bin/env python3
"""People pose and posture on a camera or a video file, drawn with OpenCV.

    python3 webcam_or_video.py                         # camera 0, in a window
    python3 webcam_or_video.py desk.avi --posture --track
    python3 webcam_or_video.py desk.avi -o annotated.avi --no-window

Keys in the window: q or Esc stops.
"""
import argparse
import sys

import cv2

import vostrel

# COCO keypoint pairs drawn as limbs.
SKELETON = [(0, 1), (0, 2), (1, 3), (2, 4), (5, 6), (5, 7), (7, 9), (6, 8), (8, 10), (5, 11), (6, 12),
            (11, 12), (11, 13), (13, 15), (12, 14), (14, 16)]
GREEN, YELLOW, RED = (0, 200, 0), (0, 220, 255), (0, 0, 255)


def draw(frame, result):
    for person in result.people:
        x1, y1, x2, y2 = person.box
        cv2.rectangle(frame, (x1, y1), (x2, y2), GREEN, 2)
        label = "%.2f" % person.score
        if person.track_id is not None:
            label = "#%d %s" % (person.track_id, label)
        cv2.putText(frame, label, (x1, max(y1 - 6, 12)), cv2.FONT_HERSHEY_SIMPLEX, 0.5, GREEN, 1, cv2.LINE_AA)
        kp = person.keypoints
        visible = (kp[:, 0] > 0) & (kp[:, 1] > 0)
        for a, b in SKELETON:
            if a < len(kp) and b < len(kp) and visible[a] and visible[b]:
                cv2.line(frame, (int(kp[a, 0]), int(kp[a, 1])), (int(kp[b, 0]), int(kp[b, 1])), YELLOW, 2)
        for x, y, _ in kp[visible]:
            cv2.circle(frame, (int(x), int(y)), 3, RED, -1)
    if result.posture is not None:
        text = result.posture.name + (" (side face)" if result.posture.side_face else "")
        cv2.putText(frame, text, (10, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.7, RED, 2, cv2.LINE_AA)


def open_source(source):
    capture = cv2.VideoCapture(int(source) if source.isdigit() else source)
    if not capture.isOpened():
        sys.exit("cannot open %s" % source)
    return capture


def main():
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

    # The library's per-frame lines would bury the program's own output; its
    # failures still come back as exceptions.
    detector = vostrel.Detector(args.model, log=None if args.verbose else "off", enable_tracking=args.track)
    capture = open_source(args.source)
    fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
    writer = None
    frames = 0
    try:
        while not args.max_frames or frames < args.max_frames:
            ok, frame = capture.read()
            if not ok:
                break
            result = detector(frame, posture=args.posture)
            frames += 1
            draw(frame, result)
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
