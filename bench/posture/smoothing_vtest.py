#!/usr/bin/env python3
"""What keypoint smoothing does on a video: vostrel-pose runs it with
tracking, with and without --smooth, once keeping everyone and once with
posture classification (the largest person only), and this prints per run
the jitter of confident keypoints and the per-frame posture changes.

Jitter: for every track seen in two consecutive frames, the distance a
keypoint with a score of at least 0.6 in both frames moved relative to its
box centre (pixels). Posture changes: frames whose verdict differs from the
frame before.

Usage: smoothing_vtest.py VOSTREL_POSE VIDEO [MODEL]
"""
import json
import statistics
import subprocess
import sys

CONFIDENT = 0.6


def run(pose, video, model, args):
    command = [pose, "--quiet", *args, video]
    if model:
        command += ["--model", model]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    # Frame lines only: the input record and events have no "people".
    return [line for line in map(json.loads, out.splitlines()) if "people" in line]


def jitter(frames):
    steps, before = [], {}
    for frame in frames:
        now = {}
        for person in frame["people"]:
            if person["track_id"] is None:
                continue
            x1, y1, x2, y2 = person["box"]
            now[person["track_id"]] = (frame["frame"], (x1 + x2) / 2, (y1 + y2) / 2, person["keypoints"])
        for track, (index, cx, cy, kps) in now.items():
            if track not in before or before[track][0] != index - 1:
                continue
            _, pcx, pcy, pkps = before[track]
            for (x, y, s), (px, py, ps) in zip(kps, pkps):
                if s is not None and ps is not None and s >= CONFIDENT and ps >= CONFIDENT:
                    steps.append(((x - cx - (px - pcx)) ** 2 + (y - cy - (py - pcy)) ** 2) ** 0.5)
        before = now
    return steps


def posture_changes(frames):
    names = [frame["posture"]["name"] for frame in frames]
    return sum(1 for a, b in zip(names, names[1:]) if a != b)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    pose, video = sys.argv[1], sys.argv[2]
    model = sys.argv[3] if len(sys.argv) == 4 else None
    print("| run | keypoint pairs | jitter mean | jitter median | posture changes |")
    print("|---|---|---|---|---|")
    for args in (["--track"], ["--track", "--smooth"], ["--posture", "--track"], ["--posture", "--track", "--smooth"]):
        frames = run(pose, video, model, args)
        steps = jitter(frames)
        changes = posture_changes(frames) if "--posture" in args else "–"
        print("| %s | %d | %.2f px | %.2f px | %s |" % (" ".join(args), len(steps), statistics.mean(steps),
                                                      statistics.median(steps), changes))


if __name__ == "__main__":
    main()
