#!/usr/bin/env python3
"""Statically quantises a float ONNX model into QDQ form (opset 13):

- weights of every quantised convolution int8, symmetric, one scale per
  output channel; its bias int32 at the input's scale times the weight's,
  corrected for the mean error the rounded weights make on the calibration
  pictures' mean input (bias correction);
- activations uint8, asymmetric, one scale and zero point per tensor, from
  the minimum and maximum over calibration pictures (0 always inside the
  range, so that zero padding stays exact);
- a zero Pad in front of a quantised convolution folded into its pads, and a
  ReLU or a Clip from 0 after it folded into the range of its output (the
  quantised value saturates where the activation would clip);
- a residual Add whose inputs are both quantised is quantised too;
- everything else, and the convolutions named with --keep-float or at or
  after --float-from in the file's node order, stays float. A float
  convolution between quantised tensors is refused: ONNX Runtime would
  quantise its weights itself, with one scale for all channels.

A runtime that knows QDQ runs each DequantizeLinear -> Conv -> QuantizeLinear
group as one integer convolution; any other runtime computes the same values
in float.

Calibration pictures are letterboxed exactly as the library feeds frames
(border 114, RGB, 0..1) and the float model is run on them by OpenCV's DNN
module, which returns every intermediate tensor asked for.

Usage: quantize_model.py --model FLOAT.onnx --out INT8.onnx --calibration PICTURE...
           [--keep-float NODE]... [--float-from NODE] [--quantized-outputs int8|uint8]
           [--output-range NAME=LO:HI]... [--float-model FILE] [--no-bias-correction]
A PICTURE is an image file, VIDEO@F or VIDEO@START:STEP:STOP.
"""
import argparse
import os
import sys
import time

import cv2
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import convert_movenet  # noqa: E402
import frames  # noqa: E402

OPSET = 13  # per-channel DequantizeLinear
# Model key naming the float file a runtime without fast integer kernels
# runs in its place (a file name in the same folder).
FLOAT_MODEL_KEY = "modelinfer.float_model"
INT8_WEIGHT_MAX = 127  # symmetric: -127..127, so that negation is exact


class Graph:
    """Producers and consumers of the tensors of one graph."""

    def __init__(self, graph):
        self.graph = graph
        self.inits = {i.name: i for i in graph.initializer}
        self.refresh()

    def refresh(self):
        self.producer = {}
        self.consumers = {}
        for node in self.graph.node:
            for o in node.output:
                self.producer[o] = node
            for i in node.input:
                self.consumers.setdefault(i, []).append(node)
        self.outputs = {o.name for o in self.graph.output}

    def const(self, name):
        """An initializer's or a Constant node's value, else None."""
        if name in self.inits:
            return numpy_helper.to_array(self.inits[name])
        node = self.producer.get(name)
        if node is not None and node.op_type == "Constant":
            for a in node.attribute:
                if a.name == "value":
                    return numpy_helper.to_array(a.t)
        return None

    def only_consumer(self, tensor):
        users = self.consumers.get(tensor, [])
        return users[0] if len(users) == 1 and tensor not in self.outputs else None


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def set_attr(node, name, value):
    for a in list(node.attribute):
        if a.name == name:
            node.attribute.remove(a)
    node.attribute.append(helper.make_attribute(name, value))


def upgrade(model):
    """The model at opset 13 or later (its own when it has one)."""
    opset = max((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), default=0)
    if opset >= OPSET:
        return model
    upgraded = version_converter.convert_version(model, OPSET)
    # Nearest resizing of opset 10 reads source pixels at floor(x / scale);
    # keep exactly that.
    for node in upgraded.graph.node:
        if node.op_type == "Resize" and attr(node, "mode", b"nearest") in (b"nearest", "nearest"):
            set_attr(node, "coordinate_transformation_mode", "asymmetric")
            set_attr(node, "nearest_mode", "floor")
    return upgraded


def conv_names(graph, keep_float, float_from):
    """Names (output tensor of each) of the convolutions to quantise."""
    convs = [n for n in graph.node if n.op_type == "Conv"]
    known = {n.name for n in graph.node} | {o for n in graph.node for o in n.output}
    for name in list(keep_float) + ([float_from] if float_from else []):
        if name not in known:
            raise ValueError(f"no node or tensor named {name}")
    stop = None
    if float_from:
        for index, node in enumerate(graph.node):
            if float_from in (node.name, *node.output):
                stop = index
                break
    chosen = []
    for index, node in enumerate(graph.node):
        if node.op_type != "Conv" or (stop is not None and index >= stop):
            continue
        if node.name in keep_float or node.output[0] in keep_float:
            continue
        chosen.append(node.output[0])
    return chosen, len(convs)


def fold_pads(g, convs):
    """A constant-zero Pad of the spatial axes whose only reader is a
    quantised Conv becomes part of the Conv's pads."""
    removed = []
    for node in list(g.graph.node):
        if node.op_type != "Pad" or attr(node, "mode", b"constant") not in (b"constant", "constant"):
            continue
        conv = g.only_consumer(node.output[0])
        if conv is None or conv.op_type != "Conv" or conv.output[0] not in convs or conv.input[0] != node.output[0]:
            continue
        pads = g.const(node.input[1]) if len(node.input) > 1 else np.array(attr(node, "pads", []))
        value = g.const(node.input[2]) if len(node.input) > 2 and node.input[2] else np.float32(attr(node, "value", 0.0))
        if pads is None or value is None or np.any(np.asarray(value) != 0) or len(pads) != 8:
            continue
        pads = [int(p) for p in pads]
        if pads[0] or pads[1] or pads[4] or pads[5] or min(pads) < 0:
            continue
        if attr(conv, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
            continue
        own = list(attr(conv, "pads", [0, 0, 0, 0]))
        set_attr(conv, "pads", [own[0] + pads[2], own[1] + pads[3], own[2] + pads[6], own[3] + pads[7]])
        conv.input[0] = node.input[0]
        removed.append(node)
    for node in removed:
        g.graph.node.remove(node)
    g.refresh()


def fold_activations(g, convs):
    """Drops a Relu, or a Clip whose lower bound is 0, that is the only reader
    of a quantised Conv; the Conv then writes the activation's output, whose
    range (0 .. the clip's upper bound) does the clipping. `convs` is updated
    to the tensors the convolutions now write. Returns {tensor: upper bound}
    for those."""
    upper = {}
    for index, conv_out in enumerate(convs):
        act = g.only_consumer(conv_out)
        if act is None:
            continue
        if act.op_type == "Relu":
            hi = np.inf
        elif act.op_type == "Clip":
            lo = g.const(act.input[1]) if len(act.input) > 1 and act.input[1] else attr(act, "min", None)
            hi = g.const(act.input[2]) if len(act.input) > 2 and act.input[2] else attr(act, "max", np.inf)
            if lo is None or float(lo) != 0.0 or hi is None:
                continue
            hi = float(hi)
        else:
            continue
        g.producer[conv_out].output[0] = act.output[0]
        g.graph.node.remove(act)
        upper[act.output[0]] = hi
        convs[index] = act.output[0]
    g.refresh()
    return upper


def quantised_adds(g, quantised):
    """Outputs of Adds of two quantised tensors, added to `quantised`."""
    adds = []
    for node in g.graph.node:
        if node.op_type == "Add" and len(node.input) == 2 and all(i in quantised for i in node.input):
            adds.append(node.output[0])
            quantised.add(node.output[0])
    return adds


def check_float_convs(g, quantised, convs):
    """Refuses a float convolution that reads a quantised tensor and writes
    one (directly or through a ReLU or Clip): ONNX Runtime quantises the
    weights of such a convolution itself, with one scale for all channels,
    which ruins depthwise ones. Float parts belong at the input or the end."""
    for node in g.graph.node:
        if node.op_type != "Conv" or node.output[0] in convs or node.input[0] not in quantised:
            continue
        out = node.output[0]
        act = g.only_consumer(out)
        if act is not None and act.op_type in ("Relu", "Clip"):
            out = act.output[0]
        if out in quantised:
            raise ValueError(f"float convolution {node.name or node.output[0]} between quantised tensors: "
                             "keep float parts at the input or from a node to the end (--float-from)")


class Calibrator:
    """Minimum, maximum and per-channel mean of tensors of the float model
    over pictures."""

    def __init__(self, model_bytes, tensors):
        self.net = cv2.dnn.readNetFromONNX(np.frombuffer(model_bytes, np.uint8))
        layers = set(self.net.getLayerNames())
        self.layer = {}
        graph = onnx.load_from_string(model_bytes).graph
        first_output = {n.output[0]: n for n in graph.node}
        self.input_name = graph.input[0].name
        for t in tensors:
            if t == self.input_name:
                continue  # read from the blob fed
            node = first_output.get(t)
            names = [t, "onnx_node_output_0!" + t] + ([node.name] if node is not None and node.name else [])
            found = [n for n in names if n in layers]
            if not found:
                raise ValueError(f"OpenCV DNN has no layer that gives {t}")
            self.layer[t] = found[0]
        inp = graph.input[0]
        dims = [d.dim_value for d in inp.type.tensor_type.shape.dim]
        if len(graph.input) != 1 or len(dims) != 4 or inp.type.tensor_type.elem_type != TensorProto.FLOAT:
            raise ValueError("calibration needs a model with one float input of four dimensions")
        self.nchw = dims[1] == 3
        self.in_h, self.in_w = (dims[2], dims[3]) if self.nchw else (dims[1], dims[2])
        self.lo = {t: np.inf for t in tensors}
        self.hi = {t: -np.inf for t in tensors}
        self.sums = {t: 0.0 for t in tensors}
        self.count = 0

    def add(self, bgr):
        rgb, _ = frames.letterbox(bgr, self.in_h, self.in_w)
        blob = rgb.astype(np.float32) / np.float32(255.0)
        blob = blob.transpose(2, 0, 1)[None] if self.nchw else blob[None]
        blob = np.ascontiguousarray(blob)
        self.net.setInput(blob)
        names = list(self.layer)
        values = list(zip(names, self.net.forward([self.layer[t] for t in names]))) if names else []
        if self.input_name in self.lo:
            values.append((self.input_name, blob if self.nchw else blob.transpose(0, 3, 1, 2)))
        for t, value in values:
            self.lo[t] = min(self.lo[t], float(value.min()))
            self.hi[t] = max(self.hi[t], float(value.max()))
            if value.ndim == 4:
                self.sums[t] = self.sums[t] + value.astype(np.float64).mean(axis=(0, 2, 3))
        self.count += 1

    def channel_means(self, t):
        return np.asarray(self.sums[t]) / max(self.count, 1)


def activation_params(lo, hi):
    """uint8 scale and zero point of a range; 0 is kept exactly."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    if hi - lo < 1e-12:
        hi = lo + 1e-6
    scale = np.float32((hi - lo) / 255.0)
    zero = int(np.clip(np.round(-lo / scale), 0, 255))
    return scale, zero


class Rewriter:
    """Collects the QuantizeLinear / DequantizeLinear nodes and their
    constants, then rebuilds the node list in order."""

    def __init__(self, g):
        self.g = g
        self.inits = []
        self.count = 0
        self.after = {}   # node id -> nodes that follow it
        self.before = {}  # node id -> nodes that precede it
        self.first = []   # nodes that read graph inputs
        self.renamed_inputs = {}

    def name(self, hint):
        self.count += 1
        return f"{hint}_q{self.count}"

    def init(self, value, hint):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(value, name))
        return name

    def _detach(self, tensor):
        """Renames what the producer of `tensor` writes; returns the new name
        and where nodes reading it go (after the producer, or first)."""
        producer = self.g.producer.get(tensor)
        inner = self.name(tensor + "_float")
        if producer is None:  # a graph input: its readers are renamed instead
            self.renamed_inputs[tensor] = inner
            return tensor, inner, self.first
        producer.output[list(producer.output).index(tensor)] = inner
        return inner, tensor, self.after.setdefault(id(producer), [])

    def quantise_tensor(self, tensor, scale, zero):
        """Every reader of `tensor` now reads it quantised and dequantised."""
        source, result, slot = self._detach(tensor)
        s = self.init(np.float32(scale), "scale")
        z = self.init(np.array(zero, np.uint8), "zero")
        q = self.name(tensor + "_quantized")
        slot += [helper.make_node("QuantizeLinear", [source, s, z], [q]),
                 helper.make_node("DequantizeLinear", [q, s, z], [result])]

    def quantise_output(self, tensor, dtype, scale, zero):
        """The graph output `tensor` becomes its QuantizeLinear."""
        source, result, slot = self._detach(tensor)
        slot.append(helper.make_node("QuantizeLinear", [source, self.init(np.float32(scale), "scale"),
                                                        self.init(np.array(zero, dtype), "zero")], [result]))

    def quantise_weights(self, conv, in_scale, in_means):
        """int8 weights per output channel and int32 bias for `conv`; with
        `in_means`, the bias also takes back the mean error of the rounded
        weights on inputs of those channel means."""
        g = self.g
        w = g.const(conv.input[1])
        if w is None:
            raise ValueError(f"{conv.output[0]}: weights are not a constant")
        w = w.astype(np.float32)
        channels = w.shape[0]
        peak = np.abs(w.reshape(channels, -1)).max(axis=1)
        scale = np.where(peak > 0, peak / INT8_WEIGHT_MAX, 1.0).astype(np.float32)
        per_channel = scale.reshape((-1,) + (1,) * (w.ndim - 1))
        q = np.clip(np.round(w / per_channel), -INT8_WEIGHT_MAX, INT8_WEIGHT_MAX)
        has_bias = len(conv.input) > 2 and bool(conv.input[2])
        b = g.const(conv.input[2]) if has_bias else np.zeros(channels, np.float32)
        if b is None:
            raise ValueError(f"{conv.output[0]}: bias is not a constant")
        b = b.astype(np.float64)
        if in_means is not None:
            groups = int(attr(conv, "group", 1))
            error = (q * per_channel - w).astype(np.float64).reshape(channels, w.shape[1], -1).sum(axis=2)
            means = np.asarray(in_means, np.float64).reshape(groups, w.shape[1])
            b = b - np.einsum("cj,cj->c", error, means[np.arange(channels) // (channels // groups)])
        wd = self.name("w_dq")
        nodes = [helper.make_node("DequantizeLinear", [self.init(q.astype(np.int8), "w"), self.init(scale, "w_scale"),
                                                       self.init(np.zeros(channels, np.int8), "w_zero")], [wd], axis=0)]
        conv.input[1] = wd
        if has_bias or in_means is not None:
            bscale = (np.float32(in_scale) * scale).astype(np.float32)
            bq = np.clip(np.round(b / bscale), -2**31, 2**31 - 1).astype(np.int32)
            bd = self.name("b_dq")
            nodes.append(helper.make_node("DequantizeLinear", [self.init(bq, "b"), self.init(bscale, "b_scale"),
                                                              self.init(np.zeros(channels, np.int32), "b_zero")],
                                          [bd], axis=0))
            if has_bias:
                conv.input[2] = bd
            else:
                conv.input.append(bd)
        self.before[id(conv)] = nodes

    def apply(self, model):
        nodes = list(model.graph.node)
        for node in nodes:
            node.input[:] = [self.renamed_inputs.get(i, i) for i in node.input]
        rebuilt = list(self.first)
        for node in nodes:
            rebuilt += self.before.get(id(node), []) + [node] + self.after.get(id(node), [])
        del model.graph.node[:]
        model.graph.node.extend(rebuilt)
        model.graph.initializer.extend(self.inits)
        # Float weights now held in int8, and the bounds of folded clips, are
        # read no more.
        used = {i for n in model.graph.node for i in n.input} | {o.name for o in model.graph.output}
        for node in [n for n in model.graph.node if n.op_type == "Constant" and n.output[0] not in used]:
            model.graph.node.remove(node)
        for init in [i for i in model.graph.initializer if i.name not in used]:
            model.graph.initializer.remove(init)
        del model.graph.value_info[:]


def quantise(model, pictures, keep_float=(), float_from=None, quantized_outputs=None, float_model=None,
             bias_correction=True, output_ranges=None):
    """Returns (QDQ model, summary line). output_ranges: {output: (lo, hi)}
    in place of the calibrated range of a quantised output."""
    output_ranges = output_ranges or {}
    original = model.SerializeToString()
    model = upgrade(model)
    g = Graph(model.graph)
    convs, conv_count = conv_names(model.graph, set(keep_float), float_from)
    if not convs and not quantized_outputs:
        raise ValueError("nothing to quantise")
    fold_pads(g, set(convs))
    upper = fold_activations(g, convs)
    conv_nodes = [g.producer[c] for c in convs]
    quantised = set(convs) | {c.input[0] for c in conv_nodes}
    adds = quantised_adds(g, quantised)
    check_float_convs(g, quantised, set(convs))
    outputs = [o.name for o in model.graph.output] if quantized_outputs else []
    for name in output_ranges:
        if name not in outputs:
            raise ValueError(f"--output-range {name}: not a quantised graph output")
    for out in outputs:
        if out in quantised:
            raise ValueError(f"{out}: the output of a quantised node cannot also end in a QuantizeLinear")

    calibrator = Calibrator(original, sorted(quantised | set(outputs)))
    for _, bgr in pictures:
        calibrator.add(bgr)

    def params(t):
        if t in output_ranges:
            return activation_params(*output_ranges[t])
        hi = min(calibrator.hi[t], upper.get(t, np.inf))
        return activation_params(0.0 if t in upper else calibrator.lo[t], hi)

    rw = Rewriter(g)
    for conv in conv_nodes:
        rw.quantise_weights(conv, params(conv.input[0])[0],
                            calibrator.channel_means(conv.input[0]) if bias_correction else None)
    for t in sorted(quantised):
        rw.quantise_tensor(t, *params(t))
    for out in model.graph.output:
        if out.name not in outputs:
            continue
        scale, zero = params(out.name)
        if quantized_outputs == "int8":
            rw.quantise_output(out.name, np.int8, scale, zero - 128)
            out.type.tensor_type.elem_type = TensorProto.INT8
        else:
            rw.quantise_output(out.name, np.uint8, scale, zero)
            out.type.tensor_type.elem_type = TensorProto.UINT8
    rw.apply(model)
    if float_model:
        set_metadata(model, FLOAT_MODEL_KEY, float_model)
    model.producer_name = "vostrel quantize_model"
    onnx.checker.check_model(model)
    summary = (f"{len(convs)} of {conv_count} convolutions int8, {len(adds)} additions int8, "
               f"{len(pictures)} calibration pictures")
    return model, summary


def set_metadata(model, key, value):
    for entry in model.metadata_props:
        if entry.key == key:
            entry.value = value
            return
    entry = model.metadata_props.add()
    entry.key, entry.value = key, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="the float ONNX model")
    parser.add_argument("--out", required=True, help="the quantised model to write")
    parser.add_argument("--calibration", nargs="+", required=True, metavar="PICTURE",
                        help="calibration pictures: files, VIDEO@F or VIDEO@START:STEP:STOP")
    parser.add_argument("--keep-float", action="append", default=[], metavar="NODE",
                        help="a convolution (node or output name) that stays float; repeatable")
    parser.add_argument("--float-from", metavar="NODE",
                        help="this node and every later one in the file's order stay float")
    parser.add_argument("--quantized-outputs", choices=("int8", "uint8"),
                        help="end every graph output in a QuantizeLinear of this type (range from calibration)")
    parser.add_argument("--no-bias-correction", action="store_true",
                        help="leave the biases as they are (the default takes back the mean error of the rounded "
                             "weights)")
    parser.add_argument("--output-range", action="append", default=[], metavar="NAME=LO:HI",
                        help="with --quantized-outputs: the range of that output, in place of the calibrated one "
                             "(for outputs whose range the model's encoding fixes); repeatable")
    parser.add_argument("--float-model", metavar="FILE",
                        help=f"write the model key {FLOAT_MODEL_KEY}: the float file (same folder) that a runtime "
                             "without fast integer kernels runs instead")
    args = parser.parse_args()
    output_ranges = {}
    for item in args.output_range:
        name, sep, bounds = item.partition("=")
        try:
            lo, hi = (float(v) for v in bounds.split(":"))
        except ValueError:
            parser.error(f"--output-range {item}: NAME=LO:HI")
        if not sep or not lo < hi:
            parser.error(f"--output-range {item}: NAME=LO:HI with LO < HI")
        output_ranges[name] = (lo, hi)
    if args.float_model and os.path.basename(args.float_model) != args.float_model:
        parser.error("--float-model is a file name in the model's folder, without a directory")
    start = time.monotonic()
    try:
        pictures = frames.read_pictures(args.calibration)
        model, summary = quantise(onnx.load(args.model), pictures, args.keep_float, args.float_from,
                                  args.quantized_outputs, args.float_model, not args.no_bias_correction,
                                  output_ranges)
    except (ValueError, OSError, cv2.error) as e:
        print(f"quantize_model: {e}", file=sys.stderr)
        return 1
    convert_movenet.save_model(model, args.out)
    print(f"quantize_model: wrote {args.out} ({os.path.getsize(args.out)} bytes; {summary}) "
          f"in {time.monotonic() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
