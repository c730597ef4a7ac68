#!/usr/bin/env python3
"""Writes the pose models that the vostrel-pose tests run on into --out.

person.onnx: a 64x64 float NCHW model with one person on a 128x96 frame
(letterbox scale 0.5, 8 rows of padding above). The person's class value is
-9 + 20 * mean R of the input tensor, so a white frame shows the person and a
black frame shows nobody. Its keypoints make a frontal face with the shoulder
line 14 degrees off level: posture "uneven shoulders". person.json holds the
box and keypoints in frame pixels that the tests expect.

two_people.onnx: the same person plus a second one at another anchor, both
always present.

posture.onnx: the person of person.onnx (shown by red) with level shoulders,
so no finding, whose keypoints follow the colour of a plain frame: full green
lowers the left shoulder by 10 px (uneven shoulders), full blue lowers the
nose to just above the shoulders (head down). Red (255, 0, 0) is "none",
yellow "uneven_shoulders", magenta "head_down_or_lying", black nobody, so a
video of plain frames scripts a posture sequence.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import fixture_lib as fl  # noqa: E402

INPUT = 64
FRAME_W, FRAME_H = 128, 96
SCALE, PAD_TOP = 0.5, 8  # letterbox of a 128x96 frame into 64x64
STRIDE = 8
GRID = INPUT // STRIDE
N = fl.anchor_count(INPUT, INPUT)

# Frame pixels (x, y) of the visible keypoints; the rest are absent.
PERSON_KEYPOINTS = {
    0: (56, 30),   # nose
    1: (60, 26),   # left eye
    2: (52, 26),   # right eye
    3: (64, 28),   # left ear
    4: (48, 28),   # right ear
    5: (76, 56),   # left shoulder, 10 px lower than the right one
    6: (36, 46),   # right shoulder
    7: (80, 80),   # left elbow
    8: (32, 80),   # right elbow
    9: (84, 86),   # left wrist
    10: (28, 86),  # right wrist
}
LEVEL_KEYPOINTS = {**PERSON_KEYPOINTS, 5: (76, 46)}
LOW_SHOULDER_KEYPOINTS = {**LEVEL_KEYPOINTS, 5: (76, 56)}
LOW_NOSE_KEYPOINTS = {**LEVEL_KEYPOINTS, 0: (56, 44)}
VISIBLE, ABSENT = 5.0, -10.0  # raw keypoint visibilities
PERSON_CLS = -9.0
BACKGROUND_CLS = -20.0


def person(cell, distances, keypoints):
    """Raw box, keypoint and frame-space values of one person at stride-8 cell (col, row)."""
    col, row = cell
    ax, ay = col + 0.5, row + 0.5
    kpt = np.zeros(51, dtype=np.float32)
    frame_kpts = []
    for k in range(17):
        if k in keypoints:
            x, y = keypoints[k]
            # Inverse of the decoder's ((k + a) * s - pad) / scale.
            kpt[3 * k] = (x * SCALE) / STRIDE - ax
            kpt[3 * k + 1] = (y * SCALE + PAD_TOP) / STRIDE - ay
            kpt[3 * k + 2] = VISIBLE
            frame_kpts.append([x, y])
        else:
            kpt[3 * k + 2] = ABSENT
            frame_kpts.append(None)
    d0, d1, d2, d3 = distances
    box = [((ax - d0) * STRIDE) / SCALE, ((ay - d1) * STRIDE - PAD_TOP) / SCALE,
           ((ax + d2) * STRIDE) / SCALE, ((ay + d3) * STRIDE - PAD_TOP) / SCALE]
    return row * GRID + col, np.asarray(distances, dtype=np.float32), kpt, box, frame_kpts


def channel_mean(value):
    """One channel's mean over the model's input for a plain frame of this
    8-bit value: the letterbox fills a quarter of the input with 114."""
    return (0.75 * value + 0.25 * 114) / 255.0


def colour_driven_keypoints(plain, by_green, by_blue):
    """Raw keypoint values and colour weights of one person whose keypoints
    are `plain` for a red frame and move to `by_green` / `by_blue` when the
    frame's green / blue is 255 (linearly in between)."""
    base, green, blue = plain[2], by_green[2], by_blue[2]
    lo, hi = channel_mean(0), channel_mean(255)
    w_green, w_blue = (green - base) / (hi - lo), (blue - base) / (hi - lo)
    weights = np.zeros((51, 3), dtype=np.float32)
    weights[:, 1], weights[:, 2] = w_green, w_blue
    return (base - (w_green + w_blue) * lo).astype(np.float32), weights


def model(people, colour_gated, kpt_weights=None):
    box = np.zeros((1, 4, N), dtype=np.float32)
    cls = np.full((1, 1, N), BACKGROUND_CLS, dtype=np.float32)
    cls_w = np.zeros((1, 1, N, 3), dtype=np.float32)
    kpt = np.zeros((1, 51, N), dtype=np.float32)
    kpt_w = np.zeros((1, 51, N, 3), dtype=np.float32)
    if kpt_weights is not None:
        kpt_w[0, :, people[0][0]] = kpt_weights
    for i, (anchor, dist, k, _, _) in enumerate(people):
        box[0, :, anchor] = dist
        kpt[0, :, anchor] = k
        # The first person ranks first: its class value is the larger one.
        cls[0, 0, anchor] = PERSON_CLS if colour_gated else 6.0 - i
        if colour_gated:
            cls_w[0, 0, anchor] = (20.0, 0.0, 0.0)
    return fl.pose_model([
        fl.Output("box_raw", box.shape, values=box),
        fl.Output("cls_raw", cls.shape, values=cls, rgb_weights=cls_w),
        fl.Output("kpt_raw", kpt.shape, values=kpt, rgb_weights=kpt_w),
    ], height=INPUT, width=INPUT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)

    first = person((3, 3), (2.0, 2.0, 2.0, 3.0), PERSON_KEYPOINTS)
    shifted = {k: (x + 24, y) for k, (x, y) in PERSON_KEYPOINTS.items() if k <= 6}
    second = person((6, 3), (1.0, 2.0, 1.0, 2.0), shifted)
    fl.save(model([first], colour_gated=True), os.path.join(out, "person.onnx"))
    fl.save(model([first, second], colour_gated=False), os.path.join(out, "two_people.onnx"))

    cell, distances = (3, 3), (2.0, 2.0, 2.0, 3.0)
    level = person(cell, distances, LEVEL_KEYPOINTS)
    kpt, weights = colour_driven_keypoints(level, person(cell, distances, LOW_SHOULDER_KEYPOINTS),
                                           person(cell, distances, LOW_NOSE_KEYPOINTS))
    driven = (level[0], level[1], kpt, level[3], level[4])
    fl.save(model([driven], colour_gated=True, kpt_weights=weights), os.path.join(out, "posture.onnx"))

    expected = {
        "frame_size": [FRAME_W, FRAME_H],
        "person": {"box": first[3], "keypoints": first[4], "visible_score": float(1 / (1 + np.exp(-VISIBLE)))},
        "second": {"box": second[3], "keypoints": second[4]},
    }
    with open(os.path.join(out, "person.json"), "w") as f:
        json.dump(expected, f, indent=1)


if __name__ == "__main__":
    main()
