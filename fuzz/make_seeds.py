#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, and the regression seeds.

    make_seeds.py --out DIR           DIR/<corpus>/... and DIR/pose_options.dict
    make_seeds.py --regressions DIR   the regression seeds kept in fuzz/regressions

Corpora (one folder each; both model targets share "model"):

- model: small ONNX models — the pose-model pattern of tools/models/fixture_lib.py
  at a 16 x 16 input (float and uint8 inputs, both output orientations,
  quantised outputs, SiLU, two inputs, a symbolic batch), one small graph per
  operator family the backends import, and each refused model of
  tools/models/hostile_fixtures.py applied to the small pose model;
- decode, posture: fuzz inputs written for the harnesses' byte layout
  (FuzzedDataProvider: numbers from the end, raw bytes from the front), each
  one a realistic case (a person in the frame, quantised outputs, NaN values);
- pose_options: command lines, arguments separated by NUL bytes;
- report: JSON Lines as vostrel-pose writes them (frame lines with input
  records, event lines, both mixed; a folder, a camera; a line cut short, a
  line of another schema version).

Regression seeds are the inputs of defects found before: model files that
crashed a backend or made Init allocate gigabytes, and command lines whose
numbers overflowed. They are small enough to keep in the repository; this
script is how they were made.

Run with Debian's interpreter (/usr/bin/python3 with python3-onnx, python3-numpy).
"""
import argparse
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "models"))
import fixture_lib as fl  # noqa: E402
import hostile_fixtures as hf  # noqa: E402

SIZE = 16  # input side of the small pose models: 5 anchors
N = fl.anchor_count(SIZE, SIZE)


# ---------------------------------------------------------------- models

def tiny_pose(box_shape=(1, 4, N), cls_shape=(1, 1, N), kpt_shape=(1, 51, N), **kwargs):
    """The pose pattern at 16 x 16; output names as hostile_fixtures expects."""
    return fl.pose_model([
        fl.Output("box_raw", box_shape, values=1.0),
        fl.Output("cls_raw", cls_shape, values=-2.0, rgb_weights=(8.0, 0.0, 0.0)),
        fl.Output("kpt_raw", kpt_shape, values=0.5),
    ], height=SIZE, width=SIZE, **kwargs)


def minimal():
    """The smallest model of the pattern with the names hostile_fixtures
    changes: two outputs over one anchor of an 8 x 8 input."""
    return fl.pose_model([fl.Output("box_raw", (1, 4, 1), values=1.0), fl.Output("cls_raw", (1, 1, 1), values=2.0)],
                         height=8, width=8)


def quantised_pose():
    return fl.pose_model([
        fl.Output("box_raw", (1, 4, N), values=1.0, quant=fl.Quant("int8", 0.5, -3)),
        fl.Output("cls_raw", (1, 1, N), values=0.25, quant=fl.Quant("uint8", 0.25, 128)),
        fl.Output("kpt_raw", (1, 51, N), values=0.5),
    ], height=SIZE, width=SIZE)


def operator_model(name, nodes, initializers=(), input_type=TensorProto.FLOAT, shape=(1, 3, 8, 8)):
    """One input x, the given nodes ending in y; y's shape from ONNX's shape inference."""
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", input_type, list(shape))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", fl.OPSET)])
    model.ir_version = 6
    model.graph.output[0].CopyFrom(onnx.shape_inference.infer_shapes(model, strict_mode=True).graph.output[0])
    onnx.checker.check_model(model)
    return model


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def operator_models():
    rng = np.random.default_rng(7)
    w = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    n = helper.make_node
    return {
        "conv_relu_pool": operator_model("conv", [
            n("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1]),
            n("Relu", ["c"], ["r"]),
            n("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
            [const("w", w), const("b", [0.1, 0.2, 0.3, 0.4])]),
        "conv_silu_avgpool": operator_model("silu", [
            n("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], group=1),
            n("Sigmoid", ["c"], ["s"]), n("Mul", ["c", "s"], ["m"]),
            n("AveragePool", ["m"], ["y"], kernel_shape=[2, 2])], [const("w", w)]),
        "resize": operator_model("resize", [n("Resize", ["x", "roi", "scales"], ["y"], mode="nearest")],
                                 [const("roi", []), const("scales", [1, 1, 2, 2])]),
        "concat_slice": operator_model("concat", [
            n("Concat", ["x", "x"], ["c"], axis=1),
            n("Slice", ["c", "starts", "ends", "axes"], ["y"])],
            [const("starts", [1], np.int64), const("ends", [5], np.int64), const("axes", [1], np.int64)]),
        "transpose_reshape": operator_model("reshape", [
            n("Transpose", ["x"], ["t"], perm=[0, 2, 3, 1]),
            n("Reshape", ["t", "shape"], ["y"])], [const("shape", [1, 64, 3], np.int64)]),
        "gather_softmax": operator_model("gather", [
            n("Gather", ["x", "idx"], ["g"], axis=1),
            n("Softmax", ["g"], ["y"], axis=1)], [const("idx", [2, 0], np.int64)]),
        "flatten_gemm": operator_model("gemm", [
            n("Flatten", ["x"], ["f"], axis=1),
            n("Gemm", ["f", "gw", "gb"], ["y"], transB=1)],
            [const("gw", rng.standard_normal((5, 192))), const("gb", np.zeros(5))]),
        "matmul": operator_model("matmul", [n("MatMul", ["x", "mw"], ["y"])], [const("mw", np.eye(8))]),
        "batchnorm_clip": operator_model("bn", [
            n("BatchNormalization", ["x", "scale", "bias", "mean", "var"], ["b"]),
            n("Clip", ["b", "lo", "hi"], ["y"])],
            [const("scale", [1, 2, 3]), const("bias", [0, 0, 0]), const("mean", [0.5] * 3), const("var", [1] * 3),
             const("lo", 0.0), const("hi", 6.0)]),
        "pad_reduce": operator_model("pad", [
            n("Pad", ["x", "pads"], ["p"], mode="constant"),
            n("ReduceMean", ["p"], ["y"], axes=[2, 3], keepdims=1)], [const("pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)]),
        "split_add": operator_model("split", [
            n("Split", ["x"], ["a", "b", "c"], axis=1),
            n("Add", ["a", "b"], ["s"]), n("Sub", ["s", "c"], ["y"])]),
        "tile_expand": operator_model("tile", [
            n("Tile", ["x", "reps"], ["t"]), n("Expand", ["t", "eshape"], ["y"])],
            [const("reps", [1, 1, 2, 1], np.int64), const("eshape", [2, 1, 1, 1], np.int64)]),
        "leaky_concat_upsample": operator_model("leaky", [
            n("LeakyRelu", ["x"], ["l"], alpha=0.1),
            n("Resize", ["l", "roi", "scales"], ["y"], mode="linear")],
            [const("roi", []), const("scales", [1, 1, 0.5, 0.5])]),
        "uint8_cast": operator_model("cast", [n("Cast", ["x"], ["y"], to=TensorProto.FLOAT)],
                                     input_type=TensorProto.UINT8, shape=(1, 8, 8, 3)),
    }


def model_corpus():
    models = {
        "pose_float": tiny_pose(),
        "pose_anchor_major": tiny_pose((1, N, 64), (1, N, 1), (1, N, 51, 1)),
        "pose_nhwc_uint8": tiny_pose(layout="NHWC", input_type="uint8"),
        "pose_quantised": quantised_pose(),
        "pose_silu": fl.pose_model([fl.Output("y", (1, 4, 8), values=0.5, silu=True)], height=SIZE, width=SIZE),
        "two_inputs": fl.two_input_model(fl.Output("y", (1, 2, 3), values=1.0, rgb_weights=(1.0, 1.0, 1.0))),
        "symbolic_batch": fl.set_dim(tiny_pose(), "images", 0, "batch"),
        "if_subgraph": hf.if_model("mean"),
    }
    models.update(operator_models())
    for name, change in refused_changes().items():
        models["refused_" + name] = changed(change)
    return models


def changed(change):
    model = minimal()
    change(model)
    return model


def refused_changes():
    """hostile_fixtures' changes of a valid model, by name."""
    return {
        "weight_short_raw_data": hf.weight_short_raw_data,
        "weight_dims_inflated": hf.weight_dims_inflated,
        "weight_without_data": hf.weight_without_data,
        "weight_negative_dim": hf.weight_negative_dim,
        "bias_short_float_data": hf.bias_short_float_data,
        "bias_raw_and_float_data": hf.bias_raw_and_float_data,
        "constant_short_raw_data": hf.constant_short_raw_data,
        "external_weight": hf.external_weight,
        "sparse_weight": hf.sparse_weight,
        "argmax_reads_nothing": hf.argmax_over("no_such_value"),
        "conv_reads_nothing": hf.conv_reads_nothing,
        "nodes_out_of_order": hf.nodes_out_of_order,
        "value_defined_twice": hf.value_defined_twice,
        "graph_output_names_nothing": hf.graph_output_names_nothing,
    }


def external_absolute(model):
    hf.external_weight(model)
    for entry in hf.initializer(model, "box_raw_w").external_data:
        if entry.key == "location":
            entry.value = "/etc/hostname"


def model_regressions():
    """Model files of defects the backends or the reader had: the weights and
    node inputs crashed, leaked or overran a buffer in OpenCV's importer before
    the reader checked graphs; the declared shapes made Init allocate
    gigabytes before the byte budgets; external data was not refused."""
    return {
        # Weights holding fewer values than their dims promise: heap over-reads
        # in OpenCV's importer.
        "conv_weight_short_raw_data": changed(hf.weight_short_raw_data),
        "conv_weight_dims_inflated": changed(hf.weight_dims_inflated),
        "bias_short_float_data": changed(hf.bias_short_float_data),
        # A negative dim: OpenCV's importer leaked on the way out.
        "weight_negative_dim": changed(hf.weight_negative_dim),
        # A node input naming nothing, or empty: null dereference in OpenCV's importer.
        "argmax_reads_nothing": changed(hf.argmax_over("no_such_value")),
        "argmax_input_empty": changed(hf.argmax_over("")),
        # Declared shapes whose warm-up buffers took gigabytes.
        "huge_input": hf.declare_shape(minimal(), "images", (1, 3, 26000, 27000)),
        "huge_output": hf.declare_shape(minimal(), "box_raw", (1, 3, 20000, 30000)),
        # Weights in another file: above the model's folder, and absolute.
        "external_weight_parent": changed(hf.external_weight),
        "external_weight_absolute": changed(external_absolute),
        # Found by the fuzz targets: intermediate tensors of hundreds of
        # gigabytes behind small declared shapes (OpenCV DNN allocated them).
        "pad_beyond_budget": pad_beyond_budget(),
        "slice_axis_opset_zero": slice_axis_opset_zero(),
        # ONNX's own shape inference (1.12) dereferences past the input's
        # dims for this Conv: SIGSEGV in any reader that runs it.
        "conv_rank_mismatch": hf.conv_without_kernel_shape(3),
        # Conv weights with a dimension of 0: OpenCV's importer divided by it (SIGFPE).
        "conv_weight_zero_dim": hf.conv_weight_zero_dim(),
    }


def pad_beyond_budget():
    model = operator_models()["pad_reduce"]
    pads = hf.initializer(model, "pads")
    pads.CopyFrom(const("pads", [0, 0, 100000, 100000, 0, 0, 100000, 100000], np.int64))
    return model


def slice_axis_opset_zero():
    """A Slice over an axis far outside its data's rank, in a model that
    imports the standard operators at version 0, which no schema has."""
    model = operator_models()["concat_slice"]
    hf.initializer(model, "axes").CopyFrom(const("axes", [2**37 + 1], np.int64))
    model.opset_import[0].ClearField("version")
    return model


# ---------------------------------------------------------------- FuzzedDataProvider inputs

class Provider:
    """Writes bytes that LLVM's FuzzedDataProvider reads back as the values
    given, in the same order: integers are taken from the end of the data,
    most significant byte first; raw bytes from the front."""

    def __init__(self):
        self.tail = bytearray()  # in the order they are consumed
        self.head = bytearray()

    def integer(self, value, lo, hi):
        span, offset, result = hi - lo, 0, value - lo
        assert 0 <= result <= span
        count = 0
        while offset < 64 and (span >> offset) > 0:
            offset += 8
            count += 1
        # Read back as (b0 << 8*(count-1)) | ... : most significant first.
        self.tail += result.to_bytes(count, "big") if count else b""
        return self

    def u8(self, v):
        return self.integer(v, 0, 255)

    def boolean(self, v):
        return self.u8(1 if v else 0)

    def i32(self, v):
        return self.integer(v, -2**31, 2**31 - 1)

    def u32(self, v):
        return self.integer(v, 0, 2**32 - 1)

    def real(self, value, lo, hi):
        """ConsumeFloatingPointInRange for float: lo + (hi - lo) * u32 / (2^32 - 1)."""
        return self.u32(int(round((value - lo) / (hi - lo) * 0xFFFFFFFF)))

    def bits(self, value):
        return self.u32(struct.unpack("<I", struct.pack("<f", value))[0])

    def raw(self, data):
        self.head += data
        return self

    def data(self):
        return bytes(self.head) + bytes(reversed(self.tail))


FLOAT32, FLOAT16, UINT8, INT8, INT32 = 0, 1, 2, 3, 4
TYPE_CHOICES = [FLOAT32, FLOAT32, FLOAT16, UINT8, INT8, INT32]  # the harness' pick list


RAW, DENSE, SUPPRESSED = 0, 1, 2


def decode_seed(cells, src, conf, outputs, values, log=False, kind=RAW, suppress=False, nms_iou=0.7):
    """One well-formed case for fuzz/decode.cpp (no wild bits). `outputs`, per
    output position: for the raw contract (role, bins or None, swapped,
    trailing_one, type, quant); for the dense layout (keypoints, swapped,
    type, quant); for post-suppression rows (rows, keypoints, type, quant);
    keypoints 17 or another count, quant None or (scale, zero point).
    `values` are the raw value bytes."""
    p = Provider().u8(8 if log else 0)
    p.integer(kind, 0, 2).boolean(suppress).real(nms_iou, 0.05, 1.0)
    p.integer(cells[0], 1, 4).integer(cells[1], 1, 4)
    p.integer(src[0], 1, 4096).integer(src[1], 1, 4096)
    p.real(conf, 0.0, 1.0)
    roles = [o[0] for o in outputs] if kind == RAW else [0, 1, 2]
    rotation, swap = next((r, s) for r in range(3) for s in (False, True) if order_of(r, s) == roles)
    p.integer(rotation, 0, 2).boolean(swap)
    for output in outputs:
        if kind == RAW:
            role, bins, swapped, trailing, dtype, quant = output
            p.integer(4, 0, 5)  # the plain role name
            if role == 0:
                p.integer(bins, 1, 17)
            p.boolean(swapped).boolean(trailing)
        elif kind == DENSE:
            keypoints, swapped, dtype, quant = output
            keypoint_count(p, keypoints)
            p.boolean(swapped).boolean(False)
        else:
            rows, keypoints, dtype, quant = output
            p.integer(rows, 1, 40)
            keypoint_count(p, keypoints)
        p.integer(TYPE_CHOICES.index(dtype), 0, len(TYPE_CHOICES) - 1)
        p.boolean(quant is not None)
        if quant is not None:
            p.real(quant[0], 1e-3, 1.0).integer(quant[1], -128, 255)
    return p.raw(values).data()


def keypoint_count(p, keypoints):
    p.boolean(keypoints == 17)
    if keypoints != 17:
        p.integer(keypoints, 1, 40)


def order_of(rotation, swap):
    order = [0, 1, 2]
    order = order[rotation:] + order[:rotation]
    if swap:
        order[1], order[2] = order[2], order[1]
    return order


def decode_corpus():
    f32 = lambda *v: struct.pack("<%df" % len(v), *v)  # noqa: E731
    return {
        # A person everywhere: distances 1, class 3, keypoints near the cell.
        "float_person": decode_seed((2, 2), (640, 480), 0.25,
                                    [(0, 1, False, False, FLOAT32, None), (1, None, False, False, FLOAT32, None),
                                     (2, None, False, False, FLOAT32, None)], f32(3.0, 1.0, 0.5, -0.5)),
        # Binned distances, anchor-major, outputs in another order.
        "binned_anchor_major": decode_seed((3, 2), (1920, 1080), 0.5,
                                           [(2, None, True, True, FLOAT32, None), (0, 16, True, False, FLOAT32, None),
                                            (1, None, True, False, FLOAT32, None)],
                                           f32(0.0, 2.0, -1.0, 4.0, 0.25, 9.0), log=True),
        # Quantised bytes with and without the record's parameters.
        "quantised": decode_seed((2, 2), (320, 320), 0.1,
                                 [(0, 1, False, False, INT8, (0.5, -3)), (1, None, False, False, UINT8, None),
                                  (2, None, False, True, UINT8, (0.25, 128))], bytes(range(0, 256, 7))),
        # Halves, infinities and NaN among them.
        "halves": decode_seed((1, 1), (100, 700), 0.0,
                              [(0, 2, False, False, FLOAT16, None), (1, None, False, False, FLOAT16, None),
                               (2, None, True, False, FLOAT16, None)],
                              struct.pack("<6H", 0x3C00, 0x7C00, 0xFE00, 0x0001, 0xC000, 0x4500)),
        "nan_values": decode_seed((2, 1), (64, 64), 0.3,
                                  [(0, 1, False, False, FLOAT32, None), (1, None, False, False, FLOAT32, None),
                                   (2, None, False, False, FLOAT32, None)],
                                  f32(float("nan"), 1.0, float("inf"), -3.0)),
        # The same raw outputs with overlap suppression.
        "raw_suppressed": decode_seed((2, 2), (640, 480), 0.25,
                                      [(0, 1, False, False, FLOAT32, None), (1, None, False, False, FLOAT32, None),
                                       (2, None, False, False, FLOAT32, None)], f32(3.0, 1.0, 0.5, -0.5),
                                      suppress=True, nms_iou=0.5),
        # One dense output in input pixels: centre, size, confidence, keypoints.
        "dense": decode_seed((2, 2), (1280, 720), 0.25, [(17, False, FLOAT32, None)],
                             f32(32.0, 30.0, 20.0, 40.0, 0.9, 31.0, 20.0, 0.8), kind=DENSE, suppress=True),
        "dense_anchor_major_k5": decode_seed((3, 2), (640, 640), 0.5, [(5, True, FLOAT16, None)],
                                             struct.pack("<4H", 0x5000, 0x4C00, 0x3800, 0x3C00), kind=DENSE),
        # Rows already suppressed in the graph: corners, confidence, class, keypoints.
        "suppressed_rows": decode_seed((2, 2), (640, 480), 0.25, [(12, 17, FLOAT32, None)],
                                       f32(10.0, 12.0, 50.0, 60.0, 0.95, 0.0, 30.0, 20.0, 0.9), kind=SUPPRESSED),
        "suppressed_quantised": decode_seed((1, 1), (32, 32), 0.1, [(3, 4, UINT8, (0.01, 0))],
                                            bytes(range(0, 250, 11)), kind=SUPPRESSED, suppress=True, nms_iou=0.3),
    }


# COCO keypoints of a frontal, upright person in a 200 x 300 box at (100, 50).
FRONTAL = [(200, 120), (210, 110), (190, 110), (222, 115), (178, 115), (250, 200), (150, 200),
           (262, 280), (138, 280), (240, 300), (160, 300)] + [(0, 0)] * 6


def posture_seed(box, keypoints, scores, min_visible=5, side_face=False):
    """One case for fuzz/posture.cpp with plausible values throughout: the
    default thresholds, one box, one list of keypoints."""
    p = Provider().integer(1, 0, 3).integer(min_visible, 0, 17)
    for value, lo, hi in ((3.48, 0, 10), (30, 0, 90), (0.9, 0, 3), (0.7, 0, 3), (10, 0, 90), (0.6, 0, 3)):
        p.integer(1, 0, 7).real(value, lo, hi)
    p.integer(1, 0, 4)  # one box (size_t range 0..4)
    for corner in box:
        p.integer(1, 0, 7).integer(corner, -16, 1200)
    p.integer(1, 0, 7).real(0.9, 0, 1)
    p.boolean(True)  # one keypoint list per box
    p.integer(1, 0, 3)  # of 17
    for (x, y), score in zip(keypoints, scores):
        if score == 0:
            p.integer(0, 0, 4)
            continue
        p.integer(1, 0, 4)
        p.integer(1, 0, 7).real(x, -20, 1300).integer(1, 0, 7).real(y, -20, 1300).integer(1, 0, 7).real(score, 0, 1)
    return p.boolean(side_face).data()


def posture_corpus():
    visible = [0.9] * 11 + [0.0] * 6
    uneven = list(FRONTAL)
    uneven[5] = (250, 240)
    head_down = [(x, y + 110) if k < 5 else (x, y) for k, (x, y) in enumerate(FRONTAL)]
    cheek = list(FRONTAL)
    cheek[10] = (185, 125)
    cheek[8] = (170, 230)
    return {
        "frontal_upright": posture_seed((100, 50, 300, 350), FRONTAL, visible),
        "uneven_shoulders": posture_seed((100, 50, 300, 350), uneven, visible),
        "head_down": posture_seed((100, 50, 300, 350), head_down, visible),
        "cheek_on_hand": posture_seed((100, 50, 300, 350), cheek, visible),
        "too_few_visible": posture_seed((100, 50, 300, 350), FRONTAL, [0.9] * 4 + [0.0] * 13),
    }


# ---------------------------------------------------------------- command lines

OPTIONS = ["-m", "--model", "-p", "--posture", "-t", "--track", "-e", "--every", "-n", "--max-frames", "-o",
           "--output", "--output-fps", "--log", "-q", "--quiet", "--no-progress", "--det-conf-thresh",
           "--kpt-score-thresh", "--min-visible-kpts", "--hand-face-ratio-thresh", "--wrist-elbow-angle-thresh",
           "--nose-shoulder-ratio-thresh", "--hand-shoulder-ratio-thresh", "--shoulder-angle-thresh",
           "--ear-shoulder-ratio-max", "--help", "--version", "--", "--smooth", "--mqtt", "--mqtt-topic",
           "--mqtt-credentials", "--mqtt-ca", "--mqtt-frames", "--mqtt-queue", "--mqtt-timeout", "--mqtt-keep-going",
           "mqtt://", "mqtts://", "[", "{host}", "{input}"]


def command(*args):
    return b"\0".join(a.encode() for a in args)


def options_corpus():
    return {
        "images": command("-p", "-t", "a.jpg", "folder"),
        "video_out": command("--posture", "--track", "-o", "out.avi", "--output-fps", "25", "in.avi"),
        "camera": command("-e", "2", "-n", "100", "--no-progress", "0"),
        "model_thresholds": command("-m", "m.onnx", "--det-conf-thresh", "0.5", "--kpt-score-thresh=0.3",
                                    "--min-visible-kpts", "7", "--shoulder-angle-thresh", "12.5", "x.png"),
        "all_ratios": command("--hand-face-ratio-thresh", "3", "--wrist-elbow-angle-thresh", "45",
                              "--nose-shoulder-ratio-thresh", "1e0", "--hand-shoulder-ratio-thresh", ".7",
                              "--ear-shoulder-ratio-max", "0.6", "/dev/video0"),
        "quiet_log": command("--quiet", "--log", "l.txt", "x"),
        "help": command("--help"),
        "version": command("--version"),
        "after_dashes": command("--", "-p", "--every"),
        "mqtt": command("-p", "--mqtt", "mqtts://[fd00::2]:8884", "--mqtt-topic", "a/{host}/{input}",
                        "--mqtt-frames", "2", "x"),
    }


def frame_line(index, t, posture, stable=None, since=None, source="desk.avi", people=1, record=None):
    line = {"source": source, "frame": index, "frame_id": "%s:%d" % (source, index), "timestamp_ms": t,
            "code": 0 if people else -2, "latency_ms": 3.2,
            "people": [{"box": [1, 2, 30, 40], "score": 0.9, "track_id": 0,
                        "keypoints": [[1.0, 2.0, 0.9]] * 17}] * people,
            "posture": {"code": posture, "name": "x", "side_face": False, "measurements": {},
                        "stable": stable, "stable_since_ms": since}}
    if record is not None:
        line["input"] = record
    line["schema_version"] = 1
    return json.dumps(line, separators=(",", ":"))


def event_line(event, posture, code, start, end=None, duration=None, source="desk.avi"):
    return json.dumps({"event": event, "posture": posture, "code": code, "start_ms": start, "end_ms": end,
                       "duration_ms": duration, "track_id": None if code == 5 else 0, "source": source,
                       "schema_version": 1}, separators=(",", ":"))


REPORT_WORDS = ["event", "started", "ended", "alert", "posture", "code", "start_ms", "end_ms", "duration_ms",
                "track_id", "source", "schema_version", "frame", "frame_id", "timestamp_ms", "people", "stable",
                "stable_since_ms", "input", "name", "kind", "model", "backend", "backend_version", "wall_clock_ms",
                "stills_fps", "timeline", "stable_after_s", "survive_s", "alert_after_s", "none", "cheek_on_hand",
                "head_down_or_lying", "uneven_shoulders", "away", "folder", "camera", "video", "image", "stream",
                "pipeline"]


def report_corpus():
    record = {"name": "desk.avi", "kind": "video", "model": "default.onnx", "backend": "onnxruntime",
              "backend_version": "1.31.1", "wall_clock_ms": 1767254400000.0,
              "timeline": {"stable_after_s": 2.0, "survive_s": 1.0, "alert_after_s": {"head_down_or_lying": 3.0}}}
    frames = [frame_line(0, 0.0, -1, record=record)]
    for i in range(1, 12):
        frames.append(frame_line(i, i * 500.0, -1 if i < 6 else 2, "none" if 4 <= i < 8 else None,
                                 0.0 if 4 <= i < 8 else None))
    events = [event_line("started", "none", -1, 0.0), event_line("ended", "none", -1, 0.0, 2500.0, 2500.0),
              event_line("started", "head_down_or_lying", 2, 3000.0),
              event_line("alert", "head_down_or_lying", 2, 3000.0, None, 3000.0),
              event_line("ended", "away", 5, 6600.0, 9000.0, 2400.0)]
    camera = dict(record, name="camera:0", kind="camera")
    folder = dict(record, name="shots", kind="folder", stills_fps=2.0)
    folder_frames = [frame_line(0, None, 3, record=folder, source="shots/a.png"),
                     frame_line(1, None, 3, source="shots/b.png"),
                     frame_line(2, None, 3, "uneven_shoulders", 0.0, source="shots/c.png")]
    lines = lambda items: ("\n".join(items) + "\n").encode()
    return {
        "frames": lines(frames),
        "events": lines(events),
        "mixed": lines(frames[:6] + events[:2] + frames[6:] + events[2:]),
        "camera": lines([frame_line(0, 0.0, 5, people=0, source="camera:0", record=camera)] +
                        [frame_line(i, i * 33.4, 5, "away", 0.0, source="camera:0", people=0) for i in range(1, 5)]),
        "folder": lines(folder_frames + [event_line("ended", "uneven_shoulders", 3, 0.0, 1000.0, 1000.0, "shots")]),
        "cut_short": lines(events[:-1]) + events[-1][:40].encode(),
        "newer_version": lines([events[0].replace('"schema_version":1', '"schema_version":2')] + events[1:]),
        "empty": b"",
    }


def options_regressions():
    """Numbers the parser once read with overflow (undefined behaviour, or
    an escaping exception) or in another base; each must be refused."""
    return {
        "every_int64_max": command("--every", "9223372036854775807", "x"),
        "every_overflow": command("--every", "99999999999999999999", "x"),
        "max_frames_int64_min": command("--max-frames", "-9223372036854775808", "x"),
        "min_visible_overflow": command("--min-visible-kpts", "4294967296", "x"),
        "every_octal_hex": command("--every", "010", "-n", "0x10", "x"),
        "conf_nan": command("--det-conf-thresh", "nan", "x"),
        "fps_infinite": command("--output-fps", "inf", "x"),
        "every_blank": command("--every", " 4", "x"),
        # Found by the option target: the parser's own reading of a switch's
        # value overflowed into an internal error (exit 1).
        "no_progress_overflow": command("--no-progress=99999999999999999999", "x"),
    }


# ---------------------------------------------------------------- writing

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_models(folder, models):
    for name, model in models.items():
        write(folder, name + ".onnx", model.SerializeToString())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="folder for the corpora and the option dictionary")
    group.add_argument("--regressions", help="folder for the regression seeds")
    args = parser.parse_args()
    if args.regressions:
        write_models(os.path.join(args.regressions, "model"), model_regressions())
        for name, data in options_regressions().items():
            write(os.path.join(args.regressions, "pose_options"), name, data)
        return
    out = args.out
    write_models(os.path.join(out, "model"), model_corpus())
    for corpus, cases in (("decode", decode_corpus()), ("posture", posture_corpus()),
                          ("pose_options", options_corpus()), ("report", report_corpus())):
        for name, data in cases.items():
            write(os.path.join(out, corpus), name, data)
    with open(os.path.join(out, "pose_options.dict"), "w") as f:
        for option in OPTIONS:
            f.write('"%s"\n' % option)
        f.write('"\\x00"\n')
    # The words of the lines' schema, quoted as they stand in a line.
    with open(os.path.join(out, "report.dict"), "w") as f:
        for word in REPORT_WORDS:
            f.write('"\\"%s\\""\n' % word)


if __name__ == "__main__":
    main()
