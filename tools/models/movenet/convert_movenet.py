#!/usr/bin/env python3
"""Converts the multi-person pose graph shipped as a TensorFlow.js graph model
into an ONNX model the library takes: one float 0..1 RGB input (1, 3, H, W)
and the outputs of one of its output layouts (docs/models.md):

raw         box_raw (1, 4, N), cls_raw (1, 1, N) and kpt_raw (1, 51, N) over
            the N anchors of strides 8, 16 and 32 (the default). Person i
            sits at stride-8 anchor i (row 0, column i) with plain distances;
            every other anchor carries the logit of 1e-6 and zeros.
dense       output0 (1, 56, N): per anchor cx, cy, w, h, the person score,
            17 x (x, y, score), in input pixels; person i at anchor i, every
            other anchor with score 1e-6 and zeros.
suppressed  output0 (1, P, 57): one row per person the network reports
            (P = 6): x1, y1, x2, y2, score, class 0, 17 x (x, y, score).
heads       the network's six stride-4 heads and nothing after them
            (HEAD_OUTPUTS: center, box_scale, box_offset, kpt_heatmap,
            kpt_regress, kpt_offset, each (1, C, H/4, W/4)); the library
            decodes them by the graph's own rules.

The four layouts carry the same people; only the encoding differs.

The backbone and heads are translated op by op. For the first three, the
graph's post-processing (peak picking, top-k, gathers, keypoint search inside
each person's box) is rebuilt from OpenCV-4.6-friendly ONNX ops with the
graph's own constants.

Usage: convert_movenet.py --package TGZ [--sha256 HEX] --out default.onnx
           [--height 256] [--width 320] [--layout raw|dense|suppressed|heads] [--nms-iou X]
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import tarfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MODEL_JSON = "package/models/movenet-multipose.json"
MODEL_BIN = "package/models/movenet-multipose.bin"
PREFIX = "StatefulPartitionedCall/"
STRIDES = (8, 16, 32)
NUM_KPT = 17
# Every anchor without a person, and the clamp of every probability.
MIN_PROB = 1e-6
OPSET = 10  # Clip must keep its attribute form for OpenCV 4.6.
LAYOUTS = ("raw", "dense", "suppressed", "heads")
NMS_IOU_KEY = "vostrel.nms_iou"

# The heads layout: output name, the graph node whose first input is the head
# (or the head itself), channels per keypoint count K. All at stride 4.
HEAD_OUTPUTS = (
    ("center", "Sigmoid", lambda k: 1),
    ("box_scale", "GatherNd", lambda k: 2),
    ("box_offset", "GatherNd_1", lambda k: 2),
    ("kpt_heatmap", "Sigmoid_1", lambda k: k),
    ("kpt_regress", "Squeeze_3", lambda k: 2 * k),
    ("kpt_offset", "Reshape_8", lambda k: 2 * k),
)
# The graph's post-processing constants that the library's heads decoder has
# built in; a graph with other values is refused rather than decoded wrongly.
HEADS_DECODER_CONSTANTS = {
    "TopKV2/k": 6,                     # people
    "Less/y": 1.0132789611816406e-06,  # peak tolerance
    "mul_6/y": 0.300048828125,         # keypoint spread per grid side
    "Greater_1/y": 0.126953125,        # keypoints counted in the person score
    "mul_5/y": 4.0,                    # grid stride in input pixels
    "truediv_8/x": 4.0,
    "mul/y": 4,
}


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_package(path, sha256=None):
    """Returns (graph json, weight bytes) taken from the npm tarball."""
    if sha256 is not None and sha256_of(path) != sha256.lower():
        raise ValueError(f"{path} does not have the SHA-256 {sha256}")
    with tarfile.open(path, "r:gz") as tar:
        graph = json.loads(tar.extractfile(MODEL_JSON).read().decode("utf-8"))
        data = tar.extractfile(MODEL_BIN).read()
    return graph, data


def decode_weights(graph, data):
    """Weights by node name; float16-stored floats come back as float32."""
    values = {}
    offset = 0
    for group in graph["weightsManifest"]:
        for entry in group["weights"]:
            shape = entry["shape"]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            if quant is not None:
                if quant.get("dtype") != "float16":
                    raise ValueError(f"unsupported weight quantisation {quant} for {entry['name']}")
                arr = np.frombuffer(data, np.float16, count, offset).astype(np.float32)
                offset += 2 * count
            elif entry["dtype"] == "float32":
                arr = np.frombuffer(data, np.float32, count, offset).copy()
                offset += 4 * count
            elif entry["dtype"] == "int32":
                arr = np.frombuffer(data, np.int32, count, offset).copy()
                offset += 4 * count
            else:
                raise ValueError(f"unsupported weight type {entry['dtype']} for {entry['name']}")
            values[entry["name"]] = arr.reshape(shape)
    if offset != len(data):
        raise ValueError(f"weights use {offset} of {len(data)} bytes")
    return values


def logit(p):
    return float(np.log(np.float64(p) / (1.0 - np.float64(p))))


class Builder:
    """Collects ONNX nodes and initialisers under unique names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.iotas = {}

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, hint="c", dtype=np.float32):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(value, dtype=dtype), name))
        return name

    def ints(self, *values):
        return self.const(np.array(values, np.int64), "shape", np.int64)

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    # Small vocabulary that OpenCV 4.6 imports correctly (see the notes at each use).
    def scalar_mul(self, x, k):
        return self.op("Mul", [x, self.const(np.float32(k))])

    def scalar_add(self, x, k):
        return self.op("Add", [x, self.const(np.float32(k))])

    def reshape(self, x, *shape):
        return self.op("Reshape", [x, self.ints(*shape)])

    def slice(self, x, axis, start, end):
        return self.op("Slice", [x, self.ints(start), self.ints(end), self.ints(axis)])

    def expand(self, x, *shape):
        return self.op("Expand", [x, self.ints(*shape)])

    def clip(self, x, lo, hi):
        return self.op("Clip", [x], min=float(lo), max=float(hi))

    def to_float(self, x):
        return self.op("Cast", [x], to=TensorProto.FLOAT)

    def greater(self, a, b):
        # OpenCV 4.6 swaps the operands of a comparison whose first input is
        # a constant: keep the variable first.
        return self.to_float(self.op("Greater", [a, b]))

    def less(self, a, b):
        return self.to_float(self.op("Less", [a, b]))

    def one_minus(self, x):
        return self.op("Sub", [self.const(np.float32(1.0)), x])

    def logit(self, p):
        """Log-odds of p clamped to [MIN_PROB, 1 - MIN_PROB] (about +-13.8)."""
        p = self.clip(p, MIN_PROB, 1.0 - MIN_PROB)
        return self.op("Log", [self.op("Div", [p, self.one_minus(p)])])

    def first_argmax_onehot(self, x, channels, height, width):
        """x (1, C, H*W) -> one-hot (1, C, H*W) of the first maximum of each row."""
        index = self.to_float(self.op("ArgMax", [x], axis=2, keepdims=1))
        # OpenCV 4.6 expands only onto full (1, C, H, W) maps.
        index = self.expand(self.reshape(index, 1, channels, 1, 1), 1, channels, height, width)
        key = (channels, height, width)
        if key not in self.iotas:
            iota = np.arange(height * width, dtype=np.float32).reshape(height, width)
            self.iotas[key] = self.const(np.broadcast_to(iota, (1,) + key), "iota")
        delta = self.op("Abs", [self.op("Sub", [index, self.iotas[key]])])
        # Whole numbers: 1 - |delta| is 1 at the index and <= 0 everywhere else.
        return self.reshape(self.op("Relu", [self.one_minus(delta)]), 1, channels, height * width)


class Converter:
    """Translates one graph; build() returns the checked ONNX model."""

    def __init__(self, graph, weights, height, width, layout="raw", nms_iou=None):
        if height % 32 or width % 32 or height <= 0 or width <= 0:
            raise ValueError("input height and width must be positive multiples of 32")
        if layout not in LAYOUTS:
            raise ValueError(f"layout must be one of {', '.join(LAYOUTS)}")
        if nms_iou is not None and not 0.0 < nms_iou <= 1.0:
            raise ValueError("--nms-iou must be a number in (0, 1]")
        self.layout = layout
        self.nms_iou = nms_iou
        self.graph = graph
        self.weights = weights
        self.height = height
        self.width = width
        self.nodes = {n["name"]: n for n in graph["modelTopology"]["node"]}
        self.b = Builder()
        self.tensors = {}  # TF tensor name -> (onnx name, (C, H, W))

    # ---- graph access -------------------------------------------------
    def node(self, short):
        return self.nodes[PREFIX + short] if PREFIX + short in self.nodes else self.nodes[short]

    def const_value(self, name):
        name = name.split(":")[0]
        if name not in self.weights:
            raise ValueError(f"{name} is not a constant with a value in the weights file")
        return self.weights[name]

    def scalar(self, short):
        value = self.const_value(PREFIX + short if PREFIX + short in self.nodes else short)
        if value.size != 1:
            raise ValueError(f"{short} is not a scalar")
        return value.reshape(()).item()

    def expect(self, short, op, inputs=None):
        node = self.node(short)
        if node["op"] != op:
            raise ValueError(f"graph changed: {short} is {node['op']}, expected {op}")
        if inputs is not None:
            got = [i.replace(PREFIX, "") for i in node.get("input", [])]
            if got != inputs:
                raise ValueError(f"graph changed: inputs of {short} are {got}, expected {inputs}")
        return node

    @staticmethod
    def attr_ints(node, key):
        return [int(v) for v in node["attr"][key]["list"].get("i", [])]

    @staticmethod
    def attr_str(node, key):
        return base64.b64decode(node["attr"][key]["s"]).decode()

    # ---- backbone and heads ------------------------------------------
    def tensor(self, name):
        """ONNX name and (C, H, W) of a TF tensor, translating its producers first."""
        base = name.split(":")[0]
        if name.endswith(":0"):
            name = base
        if name in self.tensors:
            return self.tensors[name]
        node = self.nodes[base]
        handler = getattr(self, "op_" + node["op"].lstrip("_"), None)
        if handler is None:
            raise ValueError(f"no translation for {node['op']} ({base})")
        result = handler(node)
        self.tensors[name] = result
        return result

    def is_const(self, name):
        return self.nodes[name.split(":")[0]]["op"] == "Const"

    def op_Placeholder(self, node):
        # The graph takes whole numbers 0..255; our input is 0..1. Rounding
        # after the x255 gives back exactly the bytes the frame held.
        x = self.b.scalar_mul("image", 255.0)
        x = self.b.op("Floor", [self.b.scalar_add(x, 0.5)])
        return x, (3, self.height, self.width)

    def op_Cast(self, node):
        # int32 image -> float: the values are already whole floats.
        types = (node["attr"]["SrcT"]["type"], node["attr"]["DstT"]["type"])
        if types != ("DT_INT32", "DT_FLOAT") or self.nodes[node["input"][0]]["op"] != "Placeholder":
            raise ValueError(f"{node['name']}: only the cast of the int32 input is handled")
        return self.tensor(node["input"][0])

    def nchw_const(self, value):
        """A broadcast constant of the NHWC graph in NCHW; scalars when uniform."""
        value = np.asarray(value, np.float32)
        if value.size == 1 or np.all(value == value.ravel()[0]):
            return self.b.const(np.float32(value.ravel()[0]))
        if value.ndim == 4 and value.shape[:3] == (1, 1, 1):
            return self.b.const(value.reshape(1, -1, 1, 1))
        raise ValueError(f"unsupported broadcast constant of shape {value.shape}")

    def binary(self, node, onnx_op):
        a, b = node["input"]
        if self.is_const(b):
            x, shape = self.tensor(a)
            return self.b.op(onnx_op, [x, self.nchw_const(self.const_value(b))]), shape
        if self.is_const(a):
            raise ValueError(f"constant first operand in {node['name']}")
        (x, sx), (y, sy) = self.tensor(a), self.tensor(b)
        if sx != sy:
            raise ValueError(f"shape mismatch in {node['name']}: {sx} vs {sy}")
        return self.b.op(onnx_op, [x, y]), sx

    def op_Sub(self, node):
        value = self.const_value(node["input"][1]) if self.is_const(node["input"][1]) else None
        if value is not None and not np.any(value):
            return self.tensor(node["input"][0])  # subtracting zeros
        return self.binary(node, "Sub")

    def op_Mul(self, node):
        return self.binary(node, "Mul")

    def op_AddV2(self, node):
        return self.binary(node, "Add")

    def same_pads(self, size, kernel, stride, dilation):
        out = -(-size // stride)
        total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
        return total // 2, total - total // 2, out

    def conv(self, node, weight, group, cin, cout):
        x, (c, h, w) = self.tensor(node["input"][0])
        if c != cin:
            raise ValueError(f"{node['name']}: input has {c} channels, weights expect {cin}")
        if self.attr_str(node, "data_format") != "NHWC":
            raise ValueError(f"{node['name']}: only NHWC is handled")
        strides = self.attr_ints(node, "strides")[1:3]
        dil = self.attr_ints(node, "dilations")[1:3] if "dilations" in node["attr"] else [1, 1]
        kh, kw = weight.shape[2:]
        padding = self.attr_str(node, "padding")
        if padding == "SAME":
            t, bo, oh = self.same_pads(h, kh, strides[0], dil[0])
            le, ri, ow = self.same_pads(w, kw, strides[1], dil[1])
        elif padding == "VALID":
            t = bo = le = ri = 0
            oh = (h - (kh - 1) * dil[0] - 1) // strides[0] + 1
            ow = (w - (kw - 1) * dil[1] - 1) // strides[1] + 1
        else:
            raise ValueError(f"{node['name']}: padding {padding}")
        pads = [t, le, bo, ri]
        if t != bo or le != ri:
            # Uneven SAME padding: an explicit zero pad keeps it exact.
            x = self.b.op("Pad", [x], mode="constant", pads=[0, 0, t, le, 0, 0, bo, ri], value=0.0)
            pads = [0, 0, 0, 0]
        inputs = [x, self.b.const(weight, "w")]
        fused = []
        if node["op"] in ("_FusedConv2D", "FusedDepthwiseConv2dNative"):
            fused = [base64.b64decode(s).decode() for s in node["attr"]["fused_ops"]["list"].get("s", [])]
            if not fused or fused[0] != "BiasAdd" or int(node["attr"]["num_args"]["i"]) != 1:
                raise ValueError(f"{node['name']}: fused ops {fused}")
            inputs.append(self.b.const(self.const_value(node["input"][2]).reshape(-1), "b"))
            fused = fused[1:]
        y = self.b.op("Conv", inputs, kernel_shape=[kh, kw], strides=strides, dilations=dil, pads=pads, group=group)
        for f in fused:
            if f == "Relu6":
                y = self.b.clip(y, 0.0, 6.0)
            elif f == "Relu":
                y = self.b.op("Relu", [y])
            else:
                raise ValueError(f"{node['name']}: fused op {f}")
        return y, (cout, oh, ow)

    def op_FusedConv2D(self, node):
        w = self.const_value(node["input"][1])  # HWIO
        return self.conv(node, w.transpose(3, 2, 0, 1), 1, w.shape[2], w.shape[3])

    def op_FusedDepthwiseConv2dNative(self, node):
        w = self.const_value(node["input"][1])  # H, W, C, multiplier
        kh, kw, c, mult = w.shape
        return self.conv(node, w.transpose(2, 3, 0, 1).reshape(c * mult, 1, kh, kw), c, c, c * mult)

    op_DepthwiseConv2dNative = op_FusedDepthwiseConv2dNative

    def op_ResizeBilinear(self, node):
        attrs = node["attr"]
        if attrs.get("align_corners", {}).get("b", False) or not attrs.get("half_pixel_centers", {}).get("b", False):
            raise ValueError(f"{node['name']}: only half-pixel-centre resizing is handled")
        size_node = self.nodes[node["input"][1]]
        factor = self.const_value(size_node["input"][1]) if size_node["op"] == "Mul" else None
        if factor is None or list(factor) != [2, 2]:
            raise ValueError(f"{node['name']}: only x2 upsampling is handled")
        x, (c, h, w) = self.tensor(node["input"][0])
        # Half-pixel bilinear x2 equals nearest x2, a one-pixel reflect pad and
        # the kernel [1/4, 1/2, 1/4] in both directions: every output pixel
        # mixes its own source pixel (3/4) with the neighbour (1/4).
        up = self.b.op("Resize", [x, self.b.const(np.array([1, 1, 2, 2], np.float32), "scales")], mode="nearest")
        up = self.b.op("Pad", [up], mode="reflect", pads=[0, 0, 1, 1, 0, 0, 1, 1])
        taps = np.array([0.25, 0.5, 0.25], np.float32)
        kernel = np.broadcast_to(np.outer(taps, taps), (c, 1, 3, 3)).astype(np.float32)
        y = self.b.op("Conv", [up, self.b.const(kernel, "w")], kernel_shape=[3, 3], group=c, pads=[0, 0, 0, 0])
        return y, (c, 2 * h, 2 * w)

    # ---- post-processing ----------------------------------------------
    def check_structure(self):
        """Fails when the graph is not the one whose post-processing is rebuilt below."""
        self.expect("MaxPool", "MaxPool", ["Sigmoid"])
        if self.attr_ints(self.node("MaxPool"), "ksize") != [1, 5, 5, 1]:
            raise ValueError("graph changed: peak pooling is not 5x5")
        self.expect("Less", "Less", ["Abs", "Less/y"])
        self.expect("TopKV2", "TopKV2", ["Reshape_2", "TopKV2/k"])
        self.expect("mul_7", "Mul", ["mul_7/x", "add_8"])
        self.expect("mul_6", "Mul", ["Cast_11", "mul_6/y"])
        self.expect("Greater_1", "Greater", ["Reshape_20", "Greater_1/y"])
        self.expect("Max", "Max", ["mul_9", "Max/reduction_indices"])
        self.expect("concat_1", "ConcatV2", ["Reshape_22", "clip_by_value_4", "strided_slice_24", "concat_1/axis"])
        checks = {"mul_7/x": -1.0, "Maximum_1/y": 1.0, "Maximum/y": 0.0, "Max/reduction_indices": 2,
                  "ConstantFolding/" + PREFIX + "truediv_2_recip": 0.5, "ConstantFolding/" + PREFIX + "truediv_3_recip": 0.5,
                  "ConstantFolding/" + PREFIX + "truediv_4_recip": 0.5, "ConstantFolding/" + PREFIX + "truediv_5_recip": 0.5,
                  "floordiv/y": 1, "truediv_8/x": 4.0, "mul/y": 4}
        for short, want in checks.items():
            if self.scalar(short) != want:
                raise ValueError(f"graph changed: {short} = {self.scalar(short)}, expected {want}")

    def head(self, short, channels):
        x, shape = self.tensor(PREFIX + short)
        if shape != (channels, self.grid_h, self.grid_w):
            raise ValueError(f"head {short} has shape {shape}")
        return x

    def channel_pairs(self, x, which):
        """Channels which, which + 2, ... of a (1, 34, H, W) (y, x)-pair head as (1, 17, H, W)."""
        b = self.b
        pairs = b.reshape(x, 1, NUM_KPT, 2, self.grid_h * self.grid_w)
        return b.reshape(b.slice(pairs, 2, which, which + 1), 1, NUM_KPT, self.grid_h, self.grid_w)

    def build(self):
        b = self.b
        self.grid_h, self.grid_w = self.height // 4, self.width // 4
        gh, gw = self.grid_h, self.grid_w
        hw = gh * gw
        self.check_structure()
        persons = int(self.scalar("TopKV2/k"))
        peak_eps = np.float32(self.scalar("Less/y"))
        kpt_thresh = np.float32(self.scalar("Greater_1/y"))
        spread = np.float32(np.float32(min(gh, gw)) * np.float32(self.scalar("mul_6/y")))

        center = self.head(self.node("Sigmoid")["input"][0].replace(PREFIX, ""), 1)
        box_scale = self.head(self.node("GatherNd")["input"][0].replace(PREFIX, ""), 2)
        box_offset = self.head(self.node("GatherNd_1")["input"][0].replace(PREFIX, ""), 2)
        kpt_heat = self.head(self.node("Sigmoid_1")["input"][0].replace(PREFIX, ""), NUM_KPT)
        kpt_regress = self.head(self.node("Squeeze_3")["input"][0].replace(PREFIX, ""), 2 * NUM_KPT)
        kpt_offset = self.head(self.node("Reshape_8")["input"][0].replace(PREFIX, ""), 2 * NUM_KPT)

        rows = np.broadcast_to(np.arange(gh, dtype=np.float32)[:, None], (gh, gw))
        cols = np.broadcast_to(np.arange(gw, dtype=np.float32)[None, :], (gh, gw))
        row1 = b.const(rows.reshape(1, 1, gh, gw), "rows")
        col1 = b.const(cols.reshape(1, 1, gh, gw), "cols")
        row17 = b.const(np.broadcast_to(rows, (1, NUM_KPT, gh, gw)), "rows")
        col17 = b.const(np.broadcast_to(cols, (1, NUM_KPT, gh, gw)), "cols")

        # Centre peaks: sigmoid kept where it equals its 5x5 maximum.
        ctr = b.op("Sigmoid", [center])
        pooled = b.op("MaxPool", [ctr], kernel_shape=[5, 5], pads=[2, 2, 2, 2], strides=[1, 1])
        peak = b.less(b.op("Abs", [b.op("Sub", [ctr, pooled])]), b.const(peak_eps))
        scores = b.reshape(b.op("Mul", [ctr, peak]), 1, 1, hw)

        # Top-k by rounds: take the first maximum, then push it below zero.
        onehots, top_values = [], []
        for _ in range(persons):
            top_values.append(b.op("ReduceMax", [scores], axes=[2], keepdims=1))
            onehot = b.first_argmax_onehot(scores, 1, gh, gw)
            onehots.append(onehot)
            scores = b.op("Sub", [scores, b.scalar_mul(onehot, 4.0)])
        top = b.op("Concat", top_values, axis=2)  # (1, 1, P)
        picks = b.op("Transpose", [b.op("Concat", onehots, axis=1)], perm=[0, 2, 1])  # (1, HW, P)

        # Gathers at the picked centres as one product with the one-hots.
        reg_y = b.op("Add", [self.channel_pairs(kpt_regress, 0), row17])
        reg_x = b.op("Add", [self.channel_pairs(kpt_regress, 1), col17])
        features = b.op("Concat", [box_scale, box_offset, row1, col1, reg_y, reg_x], axis=1)
        nfeat = 6 + 2 * NUM_KPT
        gathered = b.op("MatMul", [b.reshape(features, 1, nfeat, hw), picks])  # (1, F, P)
        row = lambda i: b.slice(gathered, 1, i, i + 1)  # noqa: E731
        size_y, size_x = b.op("Relu", [row(0)]), b.op("Relu", [row(1)])
        cy = b.op("Add", [row(4), row(2)])
        cx = b.op("Add", [row(5), row(3)])
        half_y, half_x = b.scalar_mul(size_y, 0.5), b.scalar_mul(size_x, 0.5)
        ymin = b.clip(b.op("Sub", [cy, half_y]), 0, gh)
        xmin = b.clip(b.op("Sub", [cx, half_x]), 0, gw)
        ymax = b.clip(b.op("Add", [cy, half_y]), 0, gh)
        xmax = b.clip(b.op("Add", [cx, half_x]), 0, gw)
        reg_all_y = b.slice(gathered, 1, 6, 6 + NUM_KPT)  # (1, 17, P)
        reg_all_x = b.slice(gathered, 1, 6 + NUM_KPT, 6 + 2 * NUM_KPT)

        # Keypoints: per person, the heatmap weighted by closeness to the
        # regressed point, inside the person's box; the first maximum wins.
        heat = b.op("Sigmoid", [kpt_heat])
        weighted = []
        for p in range(persons):
            def at(v, channels, p=p):
                return b.reshape(b.slice(v, 2, p, p + 1), 1, channels, 1, 1)
            dy = b.op("Sub", [b.expand(at(reg_all_y, NUM_KPT), 1, NUM_KPT, gh, gw), row17])
            dx = b.op("Sub", [b.expand(at(reg_all_x, NUM_KPT), 1, NUM_KPT, gh, gw), col17])
            dist2 = b.op("Add", [b.op("Mul", [dy, dy]), b.op("Mul", [dx, dx])])
            closeness = b.op("Exp", [b.op("Div", [b.scalar_mul(dist2, -1.0), b.const(spread)])])

            def edge(v, p=p):
                return b.expand(at(v, 1), 1, 1, gh, gw)
            inside = b.op("Mul", [
                b.op("Mul", [b.one_minus(b.greater(edge(ymin), row1)), b.greater(edge(ymax), row1)]),
                b.op("Mul", [b.one_minus(b.greater(edge(xmin), col1)), b.greater(edge(xmax), col1)])])
            weighted.append(b.op("Mul", [b.op("Mul", [heat, closeness]), inside]))
        best = b.reshape(b.op("Max", weighted), 1, NUM_KPT, hw)  # keypoint score source
        kpt_y = b.reshape(b.op("Add", [self.channel_pairs(kpt_offset, 0), row17]), 1, NUM_KPT, hw)
        kpt_x = b.reshape(b.op("Add", [self.channel_pairs(kpt_offset, 1), col17]), 1, NUM_KPT, hw)
        ky, kx, ks = [], [], []
        for p in range(persons):
            onehot = b.first_argmax_onehot(b.reshape(weighted[p], 1, NUM_KPT, hw), NUM_KPT, gh, gw)
            for src, dst in ((kpt_y, ky), (kpt_x, kx), (best, ks)):
                dst.append(b.op("ReduceSum", [b.op("Mul", [onehot, src])], axes=[2], keepdims=1))
        ky, kx, ks = (b.op("Concat", v, axis=2) for v in (ky, kx, ks))  # (1, 17, P)

        # Instance score: centre score times the mean of the confident keypoints.
        confident = b.greater(ks, b.const(kpt_thresh))
        total = b.op("ReduceSum", [b.op("Mul", [b.op("Mul", [ks, confident]), top])], axes=[1], keepdims=1)
        count = b.clip(b.op("ReduceSum", [confident], axes=[1], keepdims=1), 1.0, 3.0e38)
        instance = b.op("Div", [total, count])  # (1, 1, P)

        outputs = {"raw": self.raw_outputs, "dense": self.dense_outputs, "suppressed": self.suppressed_outputs}
        declared = outputs[self.layout](persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks)

        graph = helper.make_graph(
            b.nodes, "pose_multiperson",
            [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, self.height, self.width])],
            [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in declared],
            b.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="vostrel convert_movenet")
        encodings = {"raw": "person i at stride-8 anchor i, other anchors at the logit of 1e-6.",
                     "dense": "dense output layout: person i at anchor i, other anchors at score 1e-6.",
                     "suppressed": "post-suppression output layout: one row per person."}
        model.doc_string = ("Multi-person COCO-17 pose network converted from a TensorFlow.js graph model. "
                            f"Input 'image' float RGB 0..1 (1, 3, {self.height}, {self.width}); "
                            + encodings[self.layout])
        if self.nms_iou is not None:
            entry = model.metadata_props.add()
            entry.key, entry.value = NMS_IOU_KEY, repr(float(self.nms_iou))
        onnx.checker.check_model(model)
        return model

    def anchor_count(self):
        return sum((self.height // s) * (self.width // s) for s in STRIDES)

    def raw_outputs(self, persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks):
        """Adapter: grid units (stride 4) -> distances and offsets at stride-8
        anchors (i + 0.5, 0.5) in units of 8 input pixels."""
        b = self.b
        n = self.anchor_count()
        if persons > self.width // 8:
            raise ValueError("more persons than stride-8 anchors in the first row")
        ax = np.arange(persons, dtype=np.float32) + 0.5
        ax1 = b.const(ax.reshape(1, 1, persons), "ax")
        ay = 0.5
        d0 = b.op("Sub", [ax1, b.scalar_mul(xmin, 0.5)])
        d1 = b.scalar_add(b.scalar_mul(ymin, -0.5), ay)
        d2 = b.op("Sub", [b.scalar_mul(xmax, 0.5), ax1])
        d3 = b.scalar_add(b.scalar_mul(ymax, 0.5), -ay)
        box = b.op("Concat", [d0, d1, d2, d3], axis=1)
        rest = n - persons
        b.op("Concat", [box, b.const(np.zeros((1, 4, rest), np.float32), "zeros")], axis=2, out="box_raw")
        background = np.full((1, 1, rest), logit(MIN_PROB), np.float32)
        b.op("Concat", [b.logit(instance), b.const(background, "background")], axis=2, out="cls_raw")
        ax17 = b.const(np.broadcast_to(ax, (1, NUM_KPT, persons)), "ax")
        kx_raw = b.op("Sub", [b.scalar_mul(kx, 0.5), ax17])
        ky_raw = b.scalar_add(b.scalar_mul(ky, 0.5), -ay)
        triples = [b.reshape(v, 1, NUM_KPT, 1, persons) for v in (kx_raw, ky_raw, b.logit(ks))]
        kpt = b.reshape(b.op("Concat", triples, axis=2), 1, 3 * NUM_KPT, persons)
        b.op("Concat", [kpt, b.const(np.zeros((1, 3 * NUM_KPT, rest), np.float32), "zeros")], axis=2, out="kpt_raw")
        return [("box_raw", [1, 4, n]), ("cls_raw", [1, 1, n]), ("kpt_raw", [1, 3 * NUM_KPT, n])]

    def pixel_rows(self, persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks):
        """Per person, in input pixels (4 per grid unit): the box corners
        (1, 1, P) each, the clamped score (1, 1, P) and the keypoint channels
        (1, 51, P) as 17 x (x, y, score)."""
        b = self.b
        corners = [b.scalar_mul(v, 4.0) for v in (xmin, ymin, xmax, ymax)]
        score = b.clip(instance, MIN_PROB, 1.0 - MIN_PROB)
        triples = [b.reshape(v, 1, NUM_KPT, 1, persons)
                   for v in (b.scalar_mul(kx, 4.0), b.scalar_mul(ky, 4.0), b.clip(ks, MIN_PROB, 1.0 - MIN_PROB))]
        kpt = b.reshape(b.op("Concat", triples, axis=2), 1, 3 * NUM_KPT, persons)
        return corners, score, kpt

    def dense_outputs(self, persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks):
        """Person i at anchor i as centre and size; the rest score 1e-6."""
        b = self.b
        n = self.anchor_count()
        (x1, y1, x2, y2), score, kpt = self.pixel_rows(persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks)
        cx = b.scalar_mul(b.op("Add", [x1, x2]), 0.5)
        cy = b.scalar_mul(b.op("Add", [y1, y2]), 0.5)
        w = b.op("Sub", [x2, x1])
        h = b.op("Sub", [y2, y1])
        people = b.op("Concat", [cx, cy, w, h, score, kpt], axis=1)  # (1, 56, P)
        background = np.zeros((1, 5 + 3 * NUM_KPT, n - persons), np.float32)
        background[0, 4, :] = MIN_PROB
        b.op("Concat", [people, b.const(background, "background")], axis=2, out="output0")
        return [("output0", [1, 5 + 3 * NUM_KPT, n])]

    def suppressed_outputs(self, persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks):
        """One row per person: corners, score, class 0, keypoints."""
        b = self.b
        corners, score, kpt = self.pixel_rows(persons, instance, xmin, ymin, xmax, ymax, kx, ky, ks)
        person_class = b.const(np.zeros((1, 1, persons), np.float32), "class")
        rows = b.op("Concat", corners + [score, person_class, kpt], axis=1)  # (1, 57, P)
        b.op("Transpose", [rows], perm=[0, 2, 1], out="output0")
        return [("output0", [1, persons, 6 + 3 * NUM_KPT])]


def check_heads_constants(converter):
    """Fails unless the graph's post-processing is the one the heads decoder reproduces."""
    converter.check_structure()
    for short, want in HEADS_DECODER_CONSTANTS.items():
        got = converter.scalar(short)
        if np.float32(got) != np.float32(want):
            raise ValueError(f"graph changed: {short} = {got}; the library's heads decoder uses {want}")


def build_heads(converter):
    """The ONNX model that ends at the network's six heads, (1, C, H/4, W/4) each."""
    b = converter.b
    converter.grid_h, converter.grid_w = converter.height // 4, converter.width // 4
    check_heads_constants(converter)
    outputs = []
    for name, source, channels in HEAD_OUTPUTS:
        head = converter.node(source)["input"][0].replace(PREFIX, "")
        size = channels(NUM_KPT)
        # The head's own last node writes the output: no copy at the end.
        tensor = converter.head(head, size)
        for node in b.nodes:
            if tensor in node.input:
                raise ValueError(f"head {head} feeds another node")
            node.output[:] = [name if o == tensor else o for o in node.output]
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT,
                                                     [1, size, converter.grid_h, converter.grid_w]))
    graph = helper.make_graph(
        b.nodes, "pose_multiperson_heads",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, converter.height, converter.width])],
        outputs, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="vostrel convert_movenet")
    model.doc_string = ("Multi-person COCO-17 pose network converted from a TensorFlow.js graph model, ending at its "
                        f"six stride-4 heads. Input 'image' float RGB 0..1 (1, 3, {converter.height}, "
                        f"{converter.width}); heatmaps as logits.")
    if converter.nms_iou is not None:
        entry = model.metadata_props.add()
        entry.key, entry.value = NMS_IOU_KEY, repr(float(converter.nms_iou))
    onnx.checker.check_model(model)
    return model


def save_model(model, path):
    """Writes `model` to path.tmp and moves it into place, so that a build
    never sees half a file."""
    tmp = path + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)


def convert(package, height, width, sha256=None, layout="raw", nms_iou=None):
    graph, data = read_package(package, sha256)
    converter = Converter(graph, decode_weights(graph, data), height, width, layout, nms_iou)
    return build_heads(converter) if layout == "heads" else converter.build()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--package", required=True, help="npm tarball of the model package")
    parser.add_argument("--sha256", help="expected SHA-256 of the tarball")
    parser.add_argument("--out", required=True, help="ONNX file to write")
    parser.add_argument("--height", type=int, default=256,
                        help="input height in pixels, a multiple of 32 (default 256; the network is at its best "
                             "with the long side at 256 to 320)")
    parser.add_argument("--width", type=int, default=320, help="input width in pixels, a multiple of 32 (default 320)")
    parser.add_argument("--layout", choices=LAYOUTS, default="raw",
                        help="output layout: raw (three outputs, the default), dense (one output (1, 56, N)), "
                             "suppressed (one output (1, 6, 57)) or heads (the six heads, decoded by the library)")
    parser.add_argument("--nms-iou", type=float, metavar="X",
                        help=f"write the model key {NMS_IOU_KEY} = X, 0 < X <= 1: the library then suppresses "
                             "overlapping boxes above that IoU")
    args = parser.parse_args()
    start = time.monotonic()
    try:
        model = convert(args.package, args.height, args.width, args.sha256, args.layout, args.nms_iou)
    except (ValueError, KeyError, OSError, tarfile.TarError) as e:
        print(f"convert_movenet: {e}", file=sys.stderr)
        return 1
    save_model(model, args.out)
    print(f"convert_movenet: wrote {args.out} ({os.path.getsize(args.out)} bytes) "
          f"in {time.monotonic() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
