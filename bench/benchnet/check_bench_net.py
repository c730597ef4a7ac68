#!/usr/bin/env python3
"""Checks the generated benchmark networks: ONNX checker, declared shapes, OpenCV DNN load and run,
finite outputs, agreement with the generator's numpy replay, and output value ranges; for the
dense-layout networks, their in-graph decoding head against make_bench_net.decode_dense applied to
the numpy replay of the raw outputs.

Run with Debian's interpreter: /usr/bin/python3 bench/benchnet/check_bench_net.py DIR [--silu FORM]
"""
import argparse
import os
import sys

import cv2
import numpy as np
import onnx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import make_bench_net as mbn  # noqa: E402


def frame(size, seed):
    """A smooth pseudo-random picture in 0..1, different from the calibration image."""
    rng = np.random.default_rng(seed)
    img = rng.random((3, size // 32, size // 32)).repeat(32, axis=1).repeat(32, axis=2)
    return (0.85 * img + 0.15 * rng.random((3, size, size))).astype(np.float32)


def check_dense(args, builder, size):
    """The dense network against the numpy decoding of the replayed raw outputs."""
    path = os.path.join(args.dir, f"bench_pose_{size}_dense.onnx")
    model = onnx.load(path)
    if args.silu == "mul":
        onnx.checker.check_model(model)
    n = mbn.anchor_count(size)
    declared = [(o.name, [d.dim_value for d in o.type.tensor_type.shape.dim]) for o in model.graph.output]
    failures = 0
    if declared != [("output0", [1, 56, n])]:
        print(f"{path}: declared outputs {declared}")
        failures += 1
    net = cv2.dnn.readNetFromONNX(path)
    for label, img in pictures(size):
        net.setInput(img[None])
        got = net.forward("output0")
        ref = mbn.run_numpy(builder, img)
        want = mbn.decode_dense(ref["box_raw"], ref["cls_raw"], ref["kpt_raw"], size)
        # Box and keypoint channels are input pixels (up to the input size), scores 0..1.
        err = np.abs(got - want).max(axis=2).ravel() / np.maximum(1.0, np.abs(want).max(axis=2).ravel())
        ok = list(got.shape) == [1, 56, n] and np.isfinite(got).all() and err.max() < 1e-4
        failures += not ok
        print(f"{size} {label} output0 (dense): shape {list(got.shape)} box range [{got[0, :4].min():.3g},"
              f"{got[0, :4].max():.3g}] max rel diff to the numpy decoding {err.max():.2e} "
              f"(channel {int(err.argmax())}) {'ok' if ok else 'FAIL'}")
    return failures


def pictures(size):
    """The two test pictures of a size: smooth patches and plain noise."""
    return (("smooth", frame(size, 7)),
            ("noise", np.random.default_rng(size).random((3, size, size), dtype=np.float32)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--silu", choices=mbn.SILU_FORMS, default="mul")
    args = ap.parse_args()
    builder, _ = mbn.build()
    failures = 0
    for size in (640, 320):
        path = os.path.join(args.dir, f"bench_pose_{size}.onnx")
        model = onnx.load(path)
        if args.silu == "mul":
            onnx.checker.check_model(model)
        ops = {nd.op_type for nd in model.graph.node}
        if ("Swish" in ops) != (args.silu == "swish"):
            print(f"{path}: not written with SiLU as {args.silu}: {sorted(ops)}")
            failures += 1
        n = mbn.anchor_count(size)
        declared = [(o.name, [d.dim_value for d in o.type.tensor_type.shape.dim]) for o in model.graph.output]
        want = [("box_raw", [1, 64, n]), ("cls_raw", [1, 1, n]), ("kpt_raw", [1, 51, n])]
        opset = max(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))
        if declared != want or opset > 11:
            print(f"{path}: declared outputs {declared}, opset {opset}")
            failures += 1
        net = cv2.dnn.readNetFromONNX(path)
        for label, img in pictures(size):
            net.setInput(img[None])
            outs = net.forward(["box_raw", "cls_raw", "kpt_raw"])
            ref = mbn.run_numpy(builder, img)
            for (name, shape), got in zip(want, outs):
                finite = np.isfinite(got).all()
                err = np.abs(got - ref[name]).max() / max(1.0, np.abs(ref[name]).max())
                ok = list(got.shape) == shape and finite and err < 1e-4
                failures += not ok
                print(f"{size} {label} {name}: shape {list(got.shape)} range [{got.min():.3g},{got.max():.3g}] "
                      f"mean {got.mean():.3g} std {got.std():.3g} finite={finite} "
                      f"max rel diff to numpy {err:.2e} {'ok' if ok else 'FAIL'}")
            score = 1 / (1 + np.exp(-outs[1].ravel()))
            print(f"{size} {label}: cells with score >= 0.25: {(score >= 0.25).sum()} of {n}")
        failures += check_dense(args, builder, size)
        # Per level: the first stride-8 anchors must be the 8x8 grid, row-major.
        p3 = ref[[k for k in ref if k.startswith("flat_")][0]]
        if not np.allclose(p3, ref["box_raw"][:, :(size // 8) ** 2]):
            print("stride-8 level is not at the start of box_raw")
            failures += 1
    print("OK" if failures == 0 else f"{failures} FAILURES")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
