#!/usr/bin/env python3
"""Times graph forms of SiLU in OpenCV DNN on the full-size benchmark network.

For each form: build the network with that form (same weights), load it in OpenCV DNN, check the
outputs against the x*sigmoid(x) form, and time forward passes with one thread and all threads.
Prints the median and spread of several runs and the share of forward time per layer type.

Run with Debian's interpreter: /usr/bin/python3 bench/benchnet/silu_forms.py [--runs N] [--sizes 640 320]
"""
import argparse
import collections
import os
import statistics
import sys
import time

import cv2
import numpy as np
from onnx import helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "models"))
import make_bench_net as mbn  # noqa: E402


class FormBuilder(mbn.NetBuilder):
    """Generator with other standard-ONNX forms of SiLU; values stay x*sigmoid(x)."""

    def __init__(self, form):
        super().__init__()
        self.form = form

    def _act(self, x):
        if self.form == "mul":
            return super()._act(x)
        out = x.name + "_silu"
        if self.form == "mul_swapped":  # Mul(Sigmoid(x), x)
            sig = x.name + "_sigmoid"
            self.nodes += [helper.make_node("Sigmoid", [x.name], [sig], name=sig),
                           helper.make_node("Mul", [sig, x.name], [out], name=out)]
        elif self.form == "div":  # x / (1 + exp(-x))
            neg, ex, den, one = x.name + "_neg", x.name + "_exp", x.name + "_den", x.name + ".one"
            self.inits.append(helper.make_tensor(one, 1, [1], [1.0]))
            self.nodes += [helper.make_node("Neg", [x.name], [neg], name=neg),
                           helper.make_node("Exp", [neg], [ex], name=ex),
                           helper.make_node("Add", [ex, one], [den], name=den),
                           helper.make_node("Div", [x.name, den], [out], name=out)]
        else:
            raise ValueError(self.form)
        return self._record(mbn._silu, [x], out, x.ch, x.stride)


def build_model(form, size):
    """Returns serialized ONNX bytes for one form."""
    builder = FormBuilder(form if form in ("mul", "mul_swapped", "div") else "mul")
    outputs = mbn.build_network(builder, mbn.calibration_image())
    model = mbn.make_model(builder, outputs, size)
    if form == "swish":  # default-domain Swish, as a runtime could rewrite the graph in memory
        model = mbn.fuse_silu(model)
    elif form == "swish_custom_domain":  # valid ONNX, but needs a layer registered in OpenCV
        model = mbn.fuse_silu(model, domain="vostrel")
    return model.SerializeToString()


def layer_shares(net):
    total, timings = net.getPerfProfile()
    by_type = collections.Counter()
    for name, t in zip(net.getLayerNames(), np.asarray(timings).ravel()):
        by_type[net.getLayer(name).type] += float(t)
    s = sum(by_type.values())
    return {k: v / s for k, v in by_type.most_common(6)}, len(net.getLayerNames())


def forward(net):
    return net.forward(["box_raw", "cls_raw", "kpt_raw"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=6, help="rounds; each times every form in turn")
    ap.add_argument("--runs", type=int, default=5, help="timed forward passes per form and round")
    ap.add_argument("--sizes", type=int, nargs="+", default=[640, 320])
    ap.add_argument("--forms", nargs="+",
                    default=["mul", "mul_swapped", "div", "swish", "swish_custom_domain"])
    args = ap.parse_args()
    thread_counts = (1, cv2.getNumberOfCPUs())
    for size in args.sizes:
        img = np.random.default_rng(3).random((1, 3, size, size), dtype=np.float32)
        nets, ref = {}, None
        for form in args.forms:
            try:
                # Loaded from memory, as the runtime does after editing the parsed model.
                net = cv2.dnn.readNetFromONNX(np.frombuffer(build_model(form, size), np.uint8))
                net.setInput(img)
                outs = forward(net)
            except cv2.error as e:
                print(f"{size} {form}: OpenCV refused it: {str(e).strip().splitlines()[-2]}")
                continue
            ref = ref or outs
            diff = max(float(np.abs(a - b).max()) for a, b in zip(outs, ref))
            rel = max(float(np.abs(a - b).max() / np.abs(b).max()) for a, b in zip(outs, ref))
            print(f"{size} {form}: {len(net.getLayerNames())} layers, max abs diff to mul {diff:.1e} "
                  f"(relative to the output's largest value {rel:.1e})")
            nets[form] = net
        # Interleaved rounds spread background load over all forms alike.
        samples = {(f, t): [] for f in nets for t in thread_counts}
        shares = {}
        for _ in range(args.rounds):
            for threads in thread_counts:
                cv2.setNumThreads(threads)
                for form, net in nets.items():
                    forward(net)
                    for _ in range(args.runs):
                        t0 = time.perf_counter()
                        forward(net)
                        samples[(form, threads)].append((time.perf_counter() - t0) * 1e3)
                    shares[(form, threads)] = layer_shares(net)[0]
        for (form, threads), ms in samples.items():
            q = statistics.quantiles(ms, n=4)
            share = " ".join(f"{k}={v:.0%}" for k, v in shares[(form, threads)].items())
            print(f"{size} {form:12s} threads={threads:2d} median {statistics.median(ms):6.1f} ms "
                  f"(q1 {q[0]:.1f}, q3 {q[2]:.1f}, min {min(ms):.1f}, n={len(ms)}) | {share}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
