#!/usr/bin/env python3
"""Fixture models for the detector's end-to-end tests (real runtime).

letterbox.onnx  input (1,3,64,64) float; one upright person at a fixed place,
                constant outputs, so frames of any size map it back through
                the letterbox.
moving.onnx     input (1,3,64,64) float; two people whose positions and
                presence follow the frame's colour: person A moves right with
                the mean green value (40 network pixels at full green),
                person B stays; both vanish as the mean blue value rises.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import fixture_lib as fl  # noqa: E402

H = W = 64
N = fl.anchor_count(H, W)

# Upright frontal person in network pixels: nose, eyes, ears, shoulders,
# elbows, wrists; hips and legs absent.
UPRIGHT = [(32, 18), (34, 16), (30, 16), (36, 17), (28, 17), (44, 34), (20, 34),
           (46, 48), (18, 48), (48, 54), (16, 54)]


def anchor(i, j):
    return j * (W // 8) + i, i + 0.5, j + 0.5


def place(box, cls, kpt, i, j, logit, edges, keypoints):
    n, ax, ay = anchor(i, j)
    x1, y1, x2, y2 = edges
    cls[0, 0, n] = logit
    box[0, :, n] = [ax - x1 / 8.0, ay - y1 / 8.0, x2 / 8.0 - ax, y2 / 8.0 - ay]
    for k in range(17):
        if k < len(keypoints):
            x, y = keypoints[k]
            kpt[0, 3 * k:3 * k + 3, n] = [x / 8.0 - ax, y / 8.0 - ay, 3.0]
        else:
            kpt[0, 3 * k + 2, n] = -10.0
    return n


def empty():
    return (np.zeros((1, 4, N), np.float32), np.full((1, 1, N), -20.0, np.float32),
            np.zeros((1, 51, N), np.float32))


def letterbox_model():
    box, cls, kpt = empty()
    place(box, cls, kpt, 3, 3, 3.0, (12, 4, 52, 60), UPRIGHT)
    return fl.pose_model([fl.Output("box_raw", box.shape, box), fl.Output("cls_raw", cls.shape, cls),
                          fl.Output("kpt_raw", kpt.shape, kpt)], height=H, width=W)


def moving_model():
    box, cls, kpt = empty()
    box_w = np.zeros(box.shape + (3,), np.float32)
    cls_w = np.zeros(cls.shape + (3,), np.float32)
    kpt_w = np.zeros(kpt.shape + (3,), np.float32)
    shifted = [(x - 8, y) for x, y in UPRIGHT]
    a = place(box, cls, kpt, 1, 3, 3.0, (4, 20, 20, 44), [(x - 16, y + 8) for x, y in shifted])
    b = place(box, cls, kpt, 6, 3, 2.0, (44, 20, 60, 44), [(x + 20, y + 8) for x, y in shifted])
    # Person A: left and right edges and the keypoints move 5 grid units per
    # unit of mean green; both people fade out with mean blue.
    box_w[0, 0, a, 1] = -5.0
    box_w[0, 2, a, 1] = 5.0
    kpt_w[0, 0::3, a, 1] = 5.0
    cls_w[0, 0, a, 2] = -20.0
    cls_w[0, 0, b, 2] = -20.0
    return fl.pose_model([fl.Output("box_raw", box.shape, box, box_w), fl.Output("cls_raw", cls.shape, cls, cls_w),
                          fl.Output("kpt_raw", kpt.shape, kpt, kpt_w)], height=H, width=W)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    fl.save(letterbox_model(), os.path.join(out, "letterbox.onnx"))
    fl.save(moving_model(), os.path.join(out, "moving.onnx"))


if __name__ == "__main__":
    main()
