#!/usr/bin/env python3
"""Writes full-size pose networks for benchmarks: bench_pose_640.onnx and bench_pose_320.onnx.

The architecture is the nano single-stage pose detector (width 16..256, depth
multiple 0.33): Conv(+folded BN)+SiLU, C2f blocks, SPPF, an FPN/PAN neck with
nearest x2 upsampling and a decoupled head per level (64 DFL box channels,
1 class channel, 51 keypoint channels). Weights are pseudo-random from a fixed
seed; each convolution folds a batch norm fitted on a fixed calibration image
(unit spread, zero mean per channel), which keeps every activation finite and
in a sane range. Both sizes share the same weights.

Outputs: box_raw (1,64,N), cls_raw (1,1,N), kpt_raw (1,51,N), levels of
stride 8, 16, 32 concatenated, each level flattened row-major.

bench_pose_640_dense.onnx and bench_pose_320_dense.onnx are the same network
with the decoding head that single-output pose exports carry in the graph
(the dense layout of docs/models.md): the 16-bin distributions as a softmax
and a fixed 1x1 convolution with weights 0..15, anchor centres and strides
as constants, sigmoids on the person score and the keypoint visibilities.
One output, output0 (1, 56, N): cx, cy, w, h, score, 17 x (x, y, visibility)
in input pixels. decode_dense() replays that head in numpy.
"""
import argparse
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
SEED = 20260101
CALIB_SIZE = 320
STRIDES = (8, 16, 32)
REG_MAX = 16
NUM_KPT_CH = 17 * 3
CLS_PRIOR = -5.0  # raw class mean: only a few per cent of cells reach a 0.25 score
SILU_FORMS = ("mul", "swish")


def _round_scale(s):
    """Snaps a scale to 1/16 octave so tiny float differences between machines keep the file identical."""
    return 2.0 ** (round(math.log2(s) * 16.0) / 16.0)


def _silu(x):
    return x / (1.0 + np.exp(-x))


def _conv_np(x, w, b, stride, pad):
    """Plain NCHW (batch 1) convolution in float64 through im2col."""
    cout, cin, k, _ = w.shape
    assert cin == x.shape[0]
    if pad:
        x = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    win = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(1, 2))[:, ::stride, ::stride]
    ho, wo = win.shape[1], win.shape[2]
    cols = win.transpose(0, 3, 4, 1, 2).reshape(cin * k * k, ho * wo)
    y = w.reshape(cout, -1) @ cols
    if b is not None:
        y += b[:, None]
    return y.reshape(cout, ho, wo)


def _maxpool_np(x, k):
    p = k // 2
    xp = np.pad(x, ((0, 0), (p, p), (p, p)), constant_values=-np.inf)
    win = np.lib.stride_tricks.sliding_window_view(xp, (k, k), axis=(1, 2))
    return win.max(axis=(3, 4))


class Tensor:
    """A graph tensor: ONNX name, channel count, stride against the input, value on the calibration image."""

    def __init__(self, name, ch, stride, value):
        self.name, self.ch, self.stride, self.value = name, ch, stride, value


class NetBuilder:
    """Emits ONNX nodes while evaluating them on the calibration image, and counts parameters and MACs."""

    def __init__(self, seed=SEED):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits = [], []
        self.params = 0
        self.macs_per_px = 0.0  # multiply-accumulates per input pixel (convolutions only)
        self.ops = []  # (fn, input names, output name) to replay the net in numpy
        self._uid = 0

    def _name(self, base):
        self._uid += 1
        return f"{base}_{self._uid}"

    def _record(self, fn, inputs, out_name, ch, stride):
        value = fn(*[t.value for t in inputs])
        self.ops.append((fn, [t.name for t in inputs], out_name))
        return Tensor(out_name, ch, stride, value)

    def conv(self, x, cout, k=1, s=1, act=True, bias_mean=0.0, name="conv"):
        """Convolution with bias (batch norm folded in), optionally followed by SiLU."""
        cin, pad = x.ch, k // 2
        w = self.rng.standard_normal((cout, cin, k, k)) / math.sqrt(cin * k * k)
        # Fold a batch norm fitted on the calibration image: unit spread and zero mean per channel.
        y = _conv_np(x.value, w, None, s, pad)
        spread = np.array([_round_scale(max(v, 1e-6)) for v in y.std(axis=(1, 2))])
        mean = np.round(y.mean(axis=(1, 2)) / spread, 3)
        b = (bias_mean - mean + 0.2 * self.rng.standard_normal(cout)).astype(np.float32)
        w = (w / spread[:, None, None, None]).astype(np.float32)
        cname = self._name(name)
        wn, bn = cname + ".weight", cname + ".bias"
        self.inits += [numpy_helper.from_array(w, wn), numpy_helper.from_array(b, bn)]
        self.nodes.append(helper.make_node(
            "Conv", [x.name, wn, bn], [cname], name=cname,
            kernel_shape=[k, k], strides=[s, s], pads=[pad] * 4, dilations=[1, 1], group=1))
        self.params += w.size + b.size
        stride = x.stride * s
        self.macs_per_px += cout * cin * k * k / (stride * stride)
        w64, b64 = w.astype(np.float64), b.astype(np.float64)
        y = self._record(lambda v: _conv_np(v, w64, b64, s, pad), [x], cname, cout, stride)
        return self._act(y) if act else y

    def _act(self, x):
        sig, out = x.name + "_sigmoid", x.name + "_silu"
        self.nodes.append(helper.make_node("Sigmoid", [x.name], [sig], name=sig))
        self.nodes.append(helper.make_node("Mul", [x.name, sig], [out], name=out))
        return self._record(_silu, [x], out, x.ch, x.stride)

    def add(self, a, b):
        out = self._name("add")
        self.nodes.append(helper.make_node("Add", [a.name, b.name], [out], name=out))
        return self._record(lambda u, v: u + v, [a, b], out, a.ch, a.stride)

    def concat(self, xs):
        out = self._name("concat")
        self.nodes.append(helper.make_node("Concat", [t.name for t in xs], [out], name=out, axis=1))
        return self._record(lambda *v: np.concatenate(v, axis=0), xs, out,
                            sum(t.ch for t in xs), xs[0].stride)

    def split2(self, x):
        half = x.ch // 2
        base = self._name("split")
        outs = [base + "_a", base + "_b"]
        self.nodes.append(helper.make_node("Split", [x.name], outs, name=base, axis=1, split=[half, half]))
        a = self._record(lambda v: v[:half], [x], outs[0], half, x.stride)
        # The second half is recorded as its own op so the numpy replay stays a flat list.
        self.ops.append((lambda v: v[half:], [x.name], outs[1]))
        return a, Tensor(outs[1], half, x.stride, x.value[half:])

    def maxpool(self, x, k=5):
        out = self._name("maxpool")
        p = k // 2
        self.nodes.append(helper.make_node("MaxPool", [x.name], [out], name=out,
                                           kernel_shape=[k, k], strides=[1, 1], pads=[p] * 4))
        return self._record(lambda v: _maxpool_np(v, k), [x], out, x.ch, x.stride)

    def upsample2(self, x):
        out = self._name("upsample")
        roi, scales = out + ".roi", out + ".scales"
        self.inits += [numpy_helper.from_array(np.zeros(0, np.float32), roi),
                       numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), scales)]
        self.nodes.append(helper.make_node(
            "Resize", [x.name, roi, scales], [out], name=out, mode="nearest",
            coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
        return self._record(lambda v: v.repeat(2, axis=1).repeat(2, axis=2), [x], out, x.ch, x.stride // 2)

    def flatten(self, x):
        """(1, C, H, W) -> (1, C, H*W), row-major over the grid."""
        out = self._name("flat")
        shape = out + ".shape"
        self.inits.append(numpy_helper.from_array(np.array([1, x.ch, -1], np.int64), shape))
        self.nodes.append(helper.make_node("Reshape", [x.name, shape], [out], name=out))
        return self._record(lambda v: v.reshape(v.shape[0], -1), [x], out, x.ch, x.stride)

    def concat_anchors(self, xs, out):
        self.nodes.append(helper.make_node("Concat", [t.name for t in xs], [out], name=out, axis=2))
        return self._record(lambda *v: np.concatenate(v, axis=1), xs, out, xs[0].ch, None)

    # Blocks of the architecture.

    def bottleneck(self, x, shortcut):
        y = self.conv(x, x.ch, 3)
        y = self.conv(y, x.ch, 3)
        return self.add(x, y) if shortcut else y

    def c2f(self, x, cout, n, shortcut):
        c = cout // 2
        a, b = self.split2(self.conv(x, 2 * c, 1))
        parts = [a, b]
        for _ in range(n):
            parts.append(self.bottleneck(parts[-1], shortcut))
        return self.conv(self.concat(parts), cout, 1)

    def sppf(self, x, cout):
        y = [self.conv(x, x.ch // 2, 1)]
        for _ in range(3):
            y.append(self.maxpool(y[-1], 5))
        return self.conv(self.concat(y), cout, 1)

    def head_branch(self, x, mid, cout, bias_mean=0.0):
        y = self.conv(x, mid, 3)
        y = self.conv(y, mid, 3)
        return self.conv(y, cout, 1, act=False, bias_mean=bias_mean)


def build_network(builder, image):
    """Lays out backbone, neck and head; returns the three output tensors."""
    bd = builder
    depth = lambda n: max(round(n * 0.33), 1)
    x = Tensor("images", 3, 1, image)
    x = bd.conv(x, 16, 3, 2)
    x = bd.conv(x, 32, 3, 2)
    x = bd.c2f(x, 32, depth(3), True)
    x = bd.conv(x, 64, 3, 2)
    p3 = bd.c2f(x, 64, depth(6), True)
    x = bd.conv(p3, 128, 3, 2)
    p4 = bd.c2f(x, 128, depth(6), True)
    x = bd.conv(p4, 256, 3, 2)
    x = bd.c2f(x, 256, depth(3), True)
    p5 = bd.sppf(x, 256)
    # Top-down path.
    n4 = bd.c2f(bd.concat([bd.upsample2(p5), p4]), 128, depth(3), False)
    n3 = bd.c2f(bd.concat([bd.upsample2(n4), p3]), 64, depth(3), False)
    # Bottom-up path.
    m4 = bd.c2f(bd.concat([bd.conv(n3, 64, 3, 2), n4]), 128, depth(3), False)
    m5 = bd.c2f(bd.concat([bd.conv(m4, 128, 3, 2), p5]), 256, depth(3), False)
    levels = [n3, m4, m5]
    assert [t.stride for t in levels] == list(STRIDES)
    box_mid = max(16, levels[0].ch // 4, 4 * REG_MAX)
    cls_mid = max(levels[0].ch, 1)
    kpt_mid = max(levels[0].ch // 4, NUM_KPT_CH)
    box, cls, kpt = [], [], []
    for lv in levels:
        box.append(bd.flatten(bd.head_branch(lv, box_mid, 4 * REG_MAX)))
        cls.append(bd.flatten(bd.head_branch(lv, cls_mid, 1, bias_mean=CLS_PRIOR)))
        kpt.append(bd.flatten(bd.head_branch(lv, kpt_mid, NUM_KPT_CH)))
    return (bd.concat_anchors(box, "box_raw"), bd.concat_anchors(cls, "cls_raw"),
            bd.concat_anchors(kpt, "kpt_raw"))


def anchor_count(size):
    return sum((size // s) ** 2 for s in STRIDES)


def anchor_table(size):
    """Cell centres (grid units) and strides of the N anchors, level by level, row-major: (2, N), (N,)."""
    centres, strides = [], []
    for s in STRIDES:
        g = size // s
        ys, xs = np.meshgrid(np.arange(g) + 0.5, np.arange(g) + 0.5, indexing="ij")
        centres.append(np.stack([xs.ravel(), ys.ravel()]))
        strides.append(np.full(g * g, float(s)))
    return np.concatenate(centres, axis=1), np.concatenate(strides)


def decode_dense(box_raw, cls_raw, kpt_raw, size):
    """The dense head in numpy, float64: (1, 64, N), (1, 1, N), (1, 51, N) -> (1, 56, N)."""
    n = anchor_count(size)
    centres, strides = anchor_table(size)
    logits = box_raw.reshape(4, REG_MAX, n)
    weights = np.exp(logits - logits.max(axis=1, keepdims=True))
    dist = (weights * np.arange(REG_MAX)[None, :, None]).sum(axis=1) / weights.sum(axis=1)
    x1y1, x2y2 = centres - dist[:2], centres + dist[2:]
    box = np.concatenate([(x1y1 + x2y2) / 2, x2y2 - x1y1]) * strides
    score = 1.0 / (1.0 + np.exp(-cls_raw.reshape(1, n)))
    kpt = kpt_raw.reshape(17, 3, n)
    xy = (kpt[:, :2] * 2.0 + (centres - 0.5)[None]) * strides
    visibility = 1.0 / (1.0 + np.exp(-kpt[:, 2:]))
    return np.concatenate([box, score, np.concatenate([xy, visibility], axis=1).reshape(51, n)])[None]


def dense_head(size, box, cls, kpt):
    """Nodes and constants decoding the three raw tensors into output0, as the graph's own head.

    OpenCV 4.6's importer broadcasts only per channel, so the anchor and stride constants
    come at the full shape of what they are added to or multiplied with."""
    n = anchor_count(size)
    centres, strides = anchor_table(size)
    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(value, dtype=dtype), "head." + name))
        return "head." + name

    def op(op_type, inputs, name, **attrs):
        nodes.append(helper.make_node(op_type, inputs, ["head." + name], name="head." + name, **attrs))
        return "head." + name

    def part(x, axis, start, end, name):
        return op("Slice", [x, const(name + ".starts", [start], np.int64), const(name + ".ends", [end], np.int64),
                            const(name + ".axes", [axis], np.int64)], name)

    # Distances: the softmax over the last axis (opset 11 softmax flattens the rest), then the
    # expectation as a convolution with the bin indices.
    bins = op("Reshape", [box, const("bins.shape", [1, 4, REG_MAX, n], np.int64)], "bins")
    bins = op("Transpose", [bins], "bins_last", perm=[0, 1, 3, 2])
    probs = op("Softmax", [bins], "softmax", axis=3)
    probs = op("Transpose", [probs], "bins_first", perm=[0, 3, 1, 2])
    dfl = op("Conv", [probs, const("dfl.weight", np.arange(REG_MAX).reshape(1, REG_MAX, 1, 1))], "dfl",
             kernel_shape=[1, 1])
    dist = op("Reshape", [dfl, const("dist.shape", [1, 4, n], np.int64)], "dist")
    anchors = const("anchors", centres[None])
    x1y1 = op("Sub", [anchors, part(dist, 1, 0, 2, "lt")], "x1y1")
    x2y2 = op("Add", [anchors, part(dist, 1, 2, 4, "rb")], "x2y2")
    centre = op("Mul", [op("Add", [x1y1, x2y2], "corner_sum"), const("half", np.float32(0.5))], "centre")
    extent = op("Sub", [x2y2, x1y1], "extent")
    boxes = op("Mul", [op("Concat", [centre, extent], "xywh_grid", axis=1),
                       const("box.strides", np.broadcast_to(strides, (1, 4, n)))], "xywh")
    score = op("Sigmoid", [cls], "score")
    points = op("Reshape", [kpt, const("kpt.shape", [1, 17, 3, n], np.int64)], "points")
    xy = op("Add", [op("Mul", [part(points, 2, 0, 2, "kpt_xy_raw"), const("two", np.float32(2.0))], "kpt_xy2"),
                    const("kpt.offsets", np.broadcast_to(centres - 0.5, (1, 17, 2, n)))], "kpt_xy_grid")
    xy = op("Mul", [xy, const("kpt.strides", np.broadcast_to(strides, (1, 17, 2, n)))], "kpt_xy")
    visibility = op("Sigmoid", [part(points, 2, 2, 3, "kpt_v_raw")], "kpt_v")
    keypoints = op("Reshape", [op("Concat", [xy, visibility], "kpt_xyv", axis=2),
                               const("kpt.out_shape", [1, 51, n], np.int64)], "keypoints")
    nodes.append(helper.make_node("Concat", [boxes, score, keypoints], ["output0"], name="output0", axis=1))
    return nodes, inits


def make_model(builder, outputs, size, dense=False):
    n = anchor_count(size)
    nodes, inits = list(builder.nodes), list(builder.inits)
    declared = [helper.make_tensor_value_info(t.name, TensorProto.FLOAT, [1, t.ch, n]) for t in outputs]
    if dense:
        head_nodes, head_inits = dense_head(size, *[t.name for t in outputs])
        nodes += head_nodes
        inits += head_inits
        declared = [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 4 + 1 + NUM_KPT_CH, n])]
    graph = helper.make_graph(
        nodes, f"bench_pose_{size}{'_dense' if dense else ''}",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        declared, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="vostrel-bench-net")
    model.ir_version = 6  # the IR that goes with opset 11
    onnx.checker.check_model(model)
    return model


def calibration_image(size=CALIB_SIZE, seed=SEED):
    """A (3, size, 2*size) picture in 0..1: smooth colour patches of several scales on the left,
    plain noise on the right, so that the weight scaling suits both kinds of frame."""
    rng = np.random.default_rng(seed + 1)
    smooth = np.zeros((3, size, size))
    for block, weight in ((32, 0.4), (16, 0.3), (4, 0.15)):
        n = size // block
        smooth += weight * rng.random((3, n, n)).repeat(block, axis=1).repeat(block, axis=2)
    smooth += 0.15 * rng.random((3, size, size))
    return np.concatenate([smooth, rng.random((3, size, size))], axis=2)


def fuse_silu(model, domain=""):
    """Replaces every Mul(x, Sigmoid(x)) whose Sigmoid feeds nothing else by one Swish(x) node.

    Swish is not an ONNX operator at opset 11, so onnx.checker rejects the result; OpenCV 4.6
    maps a default-domain Swish node to its own Swish layer and fuses it into the Conv before it.
    """
    nodes = list(model.graph.node)
    uses = {}
    for nd in nodes:
        for i in nd.input:
            uses[i] = uses.get(i, 0) + 1
    sigmoid_of = {nd.output[0]: nd for nd in nodes if nd.op_type == "Sigmoid"}
    fused, dropped = [], set()
    for nd in nodes:
        sig = None
        if nd.op_type == "Mul" and len(nd.input) == 2:
            for a, b in (nd.input, reversed(nd.input)):
                s = sigmoid_of.get(b)
                if s is not None and s.input[0] == a and uses[b] == 1:
                    sig = s
                    break
        if sig is None:
            fused.append(nd)
            continue
        dropped.add(sig.name)
        fused.append(helper.make_node("Swish", [sig.input[0]], [nd.output[0]], name=nd.name, domain=domain))
    del model.graph.node[:]
    model.graph.node.extend(n for n in fused if n.name not in dropped)
    if domain and all(o.domain != domain for o in model.opset_import):
        model.opset_import.append(helper.make_opsetid(domain, 1))
    return model


def build():
    """Returns (builder, outputs); the same weights on every run."""
    builder = NetBuilder()
    outputs = build_network(builder, calibration_image())
    return builder, outputs


def run_numpy(builder, image):
    """Replays the recorded graph on a (3, H, W) image; returns {name: value}."""
    env = {"images": image.astype(np.float64)}
    for fn, ins, out in builder.ops:
        env[out] = fn(*[env[i] for i in ins])
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory for the .onnx files")
    parser.add_argument("--silu", choices=SILU_FORMS, default="mul",
                        help="mul: Mul(x, Sigmoid(x)), standard ONNX (default); swish: one Swish node "
                             "per activation, faster in OpenCV 4.6 but not valid ONNX at opset 11")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    builder, outputs = build()
    for size in (640, 320):
        for dense in (False, True):
            model = make_model(builder, outputs, size, dense)
            if args.silu == "swish":
                model = fuse_silu(model)
            path = os.path.join(args.out, f"bench_pose_{size}{'_dense' if dense else ''}.onnx")
            onnx.save(model, path)
            gflops = 2.0 * builder.macs_per_px * size * size / 1e9
            print(f"{os.path.basename(path)}: {builder.params} parameters, {gflops:.2f} GFLOPs "
                  f"(2 x conv MACs), {anchor_count(size)} anchors, SiLU as {args.silu}"
                  f"{', decoding head in the graph' if dense else ''}")
    ranges = " ".join(f"{t.name}=[{t.value.min():.3g},{t.value.max():.3g}]" for t in outputs)
    print(f"output ranges on the {CALIB_SIZE}x{2 * CALIB_SIZE} calibration image: {ranges}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
