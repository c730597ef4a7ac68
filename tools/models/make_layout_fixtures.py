#!/usr/bin/env python3
"""Writes the test models of the output layouts into --out.

All take a float NCHW input of 160 x 160 (N = 20*20 + 10*10 + 5*5 = 525
anchors) and have constant outputs. The tests feed them a 320 x 240 frame:
letterbox scale 0.5, 20 rows of padding above, so frame = 2 * (input - pad).

Two people, each seen by a 3 x 3 cluster of neighbouring stride-8 cells. The
best box of each cluster has the highest score of its cluster; every other
member overlaps its own best box at an IoU above 0.7 (one of them just
above, 0.7009), and the two best boxes overlap each other at 0.6997, just
below. Suppression at 0.7 keeps exactly the two best boxes.

dense_clusters.onnx       both clusters as one dense output (1, 56, N)
dense_clusters_nhwc.onnx  the same, anchors first (1, N, 56)
raw_clusters.onnx         the same boxes as the raw three-output contract
raw_clusters_nms.onnx     the same with vostrel.nms_iou = 0.7
suppressed_rows.onnx      the two best boxes as post-suppression rows
                          (1, 10, 57), with rows below the threshold and
                          empty rows
dense_one_keypoint.onnx   a dense output with K = 1 (1, 8, N)
bad_nms_key.onnx          dense_clusters with vostrel.nms_iou = "often"
unplaceable.onnx          one output (1, 300, 58), which fits no layout
raw_wrong_keypoints.onnx  three outputs whose keypoint output has 50 channels
clusters.json             what the tests expect, in frame pixels
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_lib as fl  # noqa: E402

SIDE = 160
N = fl.anchor_count(SIDE, SIDE)
GRID = SIDE // 8
FRAME_W, FRAME_H = 320, 240
SCALE, PAD_TOP = 0.5, 20
K = 17

# Best boxes in input pixels (x1, y1, x2, y2): 60 x 80, the second shifted by
# 10.6 px, so IoU = (60 - 10.6) / (60 + 10.6).
BEST_A = (20.0, 40.0, 80.0, 120.0)
BEST_B = (30.6, 40.0, 90.6, 120.0)


def shifted(box, dx, dy):
    return (box[0] + dx, box[1] + dy, box[2] + dx, box[3] + dy)


def iou(a, b):
    w = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    h = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union


def cluster(best, cells, best_score, side):
    """Members (cell, box, score) around `best`: the best one in the middle
    cell; one member 10.55 px to `side` (IoU 0.7009); the others nudged by
    a pixel or two, all with lower scores."""
    nudges = [(0, 0), (10.55 * side, 0), (-2, 0), (2, 1), (0, -2), (1, 2), (-1, -1), (2, -2), (-2, 2)]
    members = []
    for rank, (cell, (dx, dy)) in enumerate(zip(cells, nudges)):
        score = best_score if rank == 0 else round(best_score - 0.05 - 0.04 * rank, 3)
        members.append((cell, shifted(best, dx, dy), score))
    return members


def cells_around(i, j):
    around = [(i, j)] + [(i + di, j + dj) for dj in (-1, 0, 1) for di in (-1, 0, 1) if (di, dj) != (0, 0)]
    return [jj * GRID + ii for ii, jj in around]


PEOPLE = cluster(BEST_A, cells_around(3, 10), 0.92, -1) + cluster(BEST_B, cells_around(7, 10), 0.9, 1)
# One member of person A scores above person B's best box: it must still go.
PEOPLE[2] = (PEOPLE[2][0], PEOPLE[2][1], 0.91)


def keypoints(box, count=K):
    """Keypoints spread inside the box, visibility 0.9."""
    x1, y1, x2, y2 = box
    return [(x1 + (x2 - x1) * (k + 1) / (count + 1), y1 + (y2 - y1) * (k % 5 + 1) / 6, 0.9) for k in range(count)]


def logit(p):
    return math.log(p / (1.0 - p))


def dense_values(members, count=K):
    out = np.zeros((1, 5 + 3 * count, N), np.float32)
    out[0, 4, :] = 0.001
    for n, box, score in members:
        x1, y1, x2, y2 = box
        out[0, 0:5, n] = [(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, score]
        for k, (x, y, v) in enumerate(keypoints(box, count)):
            out[0, 5 + 3 * k:8 + 3 * k, n] = [x, y, v]
    return out


def anchor_of(n):
    """Centre (grid units) and stride of stride-8 anchor n."""
    return n % GRID + 0.5, n // GRID + 0.5, 8.0


def raw_values(members):
    box = np.zeros((1, 4, N), np.float32)
    cls = np.full((1, 1, N), -20.0, np.float32)
    kpt = np.zeros((1, 51, N), np.float32)
    for n, (x1, y1, x2, y2), score in members:
        ax, ay, s = anchor_of(n)
        box[0, :, n] = [ax - x1 / s, ay - y1 / s, x2 / s - ax, y2 / s - ay]
        cls[0, 0, n] = logit(score)
        for k, (x, y, v) in enumerate(keypoints((x1, y1, x2, y2))):
            kpt[0, 3 * k:3 * k + 3, n] = [x / s - ax, y / s - ay, logit(v)]
    return box, cls, kpt


def dense_model(values, metadata=None, anchors_first=False):
    if anchors_first:
        values = np.ascontiguousarray(values.transpose(0, 2, 1))
    return fl.pose_model([fl.Output("output0", values.shape, values)], height=SIDE, width=SIDE, metadata=metadata)


def raw_model(metadata=None):
    box, cls, kpt = raw_values(PEOPLE)
    return fl.pose_model([fl.Output("box_raw", box.shape, box), fl.Output("cls_raw", cls.shape, cls),
                          fl.Output("kpt_raw", kpt.shape, kpt)], height=SIDE, width=SIDE, metadata=metadata)


def suppressed_model():
    rows = np.zeros((1, 10, 6 + 3 * K), np.float32)
    listed = [(BEST_B, 0.9), (BEST_A, 0.92), ((100, 50, 140, 110), 0.2), ((0, 30, 30, 60), 0.1)]
    for r, (box, score) in enumerate(listed):
        rows[0, r, 0:6] = list(box) + [score, 0.0]
        for k, (x, y, v) in enumerate(keypoints(box)):
            rows[0, r, 6 + 3 * k:9 + 3 * k] = [x, y, v]
    return fl.pose_model([fl.Output("output0", rows.shape, rows)], height=SIDE, width=SIDE)


def to_frame(box):
    x1, y1, x2, y2 = box
    return [x1 / SCALE, (y1 - PAD_TOP) / SCALE, x2 / SCALE, (y2 - PAD_TOP) / SCALE]


def design():
    best_a = next(m for m in PEOPLE if m[1] == BEST_A)
    best_b = next(m for m in PEOPLE if m[1] == BEST_B)
    return {
        "frame": [FRAME_W, FRAME_H],
        "kept": [{"box": to_frame(box), "score": score,
                  "keypoints": [[x / SCALE, (y - PAD_TOP) / SCALE, v] for x, y, v in keypoints(box)]}
                 for _, box, score in (best_a, best_b)],
        "members": len(PEOPLE),
        "best_pair_iou": iou(BEST_A, BEST_B),
        # The loosest member of a cluster, against its own best box.
        "weakest_member_iou": min(iou(b, BEST_A if i < 9 else BEST_B) for i, (_, b, _) in enumerate(PEOPLE)
                                  if b not in (BEST_A, BEST_B)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    facts = design()
    assert 0.699 < facts["best_pair_iou"] < 0.7 < facts["weakest_member_iou"] < 0.701
    dense = dense_values(PEOPLE)
    models = {
        "dense_clusters": dense_model(dense),
        "dense_clusters_nhwc": dense_model(dense, anchors_first=True),
        "raw_clusters": raw_model(),
        "raw_clusters_nms": raw_model({"vostrel.nms_iou": "0.7"}),
        "suppressed_rows": suppressed_model(),
        "dense_one_keypoint": dense_model(dense_values(PEOPLE[:1], count=1)),
        "bad_nms_key": dense_model(dense, {"vostrel.nms_iou": "often"}),
        "unplaceable": fl.pose_model([fl.Output("output0", (1, 300, 58), 0.0)], height=SIDE, width=SIDE),
        "raw_wrong_keypoints": fl.pose_model([fl.Output("box_raw", (1, 4, N)), fl.Output("cls_raw", (1, 1, N)),
                                              fl.Output("kpt_raw", (1, 50, N))], height=SIDE, width=SIDE),
    }
    for name, model in models.items():
        fl.save(model, os.path.join(out, name + ".onnx"))
    with open(os.path.join(out, "clusters.json"), "w") as f:
        json.dump(facts, f, indent=1)


if __name__ == "__main__":
    main()
