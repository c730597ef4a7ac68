#!/usr/bin/env python3
"""Writes the runtime's test fixture models into --out.

Constant output values follow pattern(k, i) below (k: output position, i: flat
element index); the runtime tests compute the same pattern. Quantised fixtures
use the QUANT_VALUES tables, whose exact integers the tests list by hand.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_lib as fl  # noqa: E402
import hostile_fixtures  # noqa: E402


def pattern(k, shape):
    """Multiples of 0.25 in -2..3.5: exact in float32."""
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return (0.25 * ((i * 7 + k * 5) % 23) - 2.0).astype(np.float32).reshape(shape)


# Values before quantisation, repeated over the output; they probe rounding of
# halves (to even), both saturation ends and plain rounding.
QUANT_INT8_VALUES = [1.25, 1.75, -1.25, -1.75, 0.0, 100.0, -100.0, 0.2, -0.3, 62.0, 62.5, -64.5]
# The model key by which an integer model names its float twin.
FLOAT_MODEL_KEY = "modelinfer.float_model"
QUANT_UINT8_VALUES = [0.125, 0.375, -0.125, -0.375, 0.0, -40.0, 40.0, 31.625, -32.0, 0.3]


def repeat_to(values, shape):
    return np.resize(np.asarray(values, dtype=np.float32), int(np.prod(shape))).reshape(shape)


def pose_outputs(n, box_shape, cls_shape, kpt_shape, cls_weights):
    return [
        fl.Output("box_raw", box_shape, values=pattern(0, box_shape)),
        fl.Output("cls_raw", cls_shape, values=pattern(1, cls_shape), rgb_weights=cls_weights),
        fl.Output("kpt_raw", kpt_shape, values=pattern(2, kpt_shape)),
    ]


def nchw_float():
    n = fl.anchor_count(64, 64)
    return fl.pose_model(pose_outputs(n, (1, 64, n), (1, 1, n), (1, 51, n), (1.0, 2.0, 4.0)), height=64, width=64)


def nhwc_uint8():
    n = fl.anchor_count(32, 64)
    box, cls, kpt = pose_outputs(n, (1, n, 64), (1, n, 1), (1, 51, n, 1), (0.5, 0.25, 0.125))
    # Not in name order: the runtime must keep the graph's order.
    outputs = [kpt, box, cls]
    return fl.pose_model(outputs, height=32, width=64, layout="NHWC", input_type="uint8")


def quantised():
    n = fl.anchor_count(32, 32)
    outputs = [
        fl.Output("box_raw", (1, 4, n), values=repeat_to(QUANT_INT8_VALUES, (1, 4, n)),
                  quant=fl.Quant("int8", 0.5, -3)),
        fl.Output("cls_raw", (1, 1, n), values=repeat_to(QUANT_UINT8_VALUES, (1, 1, n)),
                  rgb_weights=(4.0, 0.0, 0.0), quant=fl.Quant("uint8", 0.25, 128)),
        fl.Output("kpt_raw", (1, 51, n), values=pattern(2, (1, 51, n))),
    ]
    return fl.pose_model(outputs, height=32, width=32)


def small_pose(**kwargs):
    n = fl.anchor_count(32, 32)
    return fl.pose_model(pose_outputs(n, (1, 64, n), (1, 1, n), (1, 51, n), None), height=32, width=32, **kwargs)


def symbolic_batch():
    model = small_pose()
    fl.set_dim(model, "images", 0, "batch")
    for name in ("box_raw", "cls_raw", "kpt_raw"):
        fl.set_dim(model, name, 0, "batch")
    return model


def two_inputs():
    return fl.two_input_model(fl.Output("y", (1, 2, 3), values=pattern(0, (1, 2, 3)), rgb_weights=(1.0, 1.0, 1.0)))


def silu():
    """One output silu(pattern(0) + 0.5 * mean R)."""
    return fl.pose_model([fl.Output("y", (1, 4, 8), values=pattern(0, (1, 4, 8)), rgb_weights=(0.5, 0.0, 0.0),
                                    silu=True)], height=16, width=16)


def twin(offset=0.0, int8=True, float_model=None, outputs=None):
    """A small pose model whose values are pattern(k) + offset; with int8,
    its weights in QDQ form (those of `outputs` only, when given); with
    float_model, naming that file as its float twin."""
    n = fl.anchor_count(32, 32)
    shapes = ((1, 64, n), (1, 1, n), (1, 51, n))
    model = fl.pose_model([fl.Output(name, shape, values=pattern(k, shape) + np.float32(offset))
                           for k, (name, shape) in enumerate(zip(("box_raw", "cls_raw", "kpt_raw"), shapes))],
                          height=32, width=32,
                          metadata={FLOAT_MODEL_KEY: float_model} if float_model is not None else None)
    return fl.int8_weights(model, outputs) if int8 else model


def two_outputs():
    n = fl.anchor_count(32, 32)
    return fl.pose_model(pose_outputs(n, (1, 64, n), (1, 1, n), (1, 51, n), None)[:2], height=32, width=32)


FIXTURES = {
    "pose_nchw_float": nchw_float,
    "pose_nhwc_uint8": nhwc_uint8,
    "pose_quantised": quantised,
    "symbolic_batch": symbolic_batch,
    "symbolic_height": lambda: fl.set_dim(small_pose(), "images", 2, "height"),
    "unknown_output_dim": lambda: fl.set_dim(small_pose(), "cls_raw", 2, None),
    "zero_output_dim": lambda: fl.set_dim(small_pose(), "kpt_raw", 1, 0),
    "declared_shape_mismatch": lambda: fl.set_dim(small_pose(), "cls_raw", 2, 22),
    "int32_input": lambda: small_pose(input_type="int32"),
    "int64_output": lambda: fl.set_elem_type(small_pose(), "kpt_raw", "int64"),
    "unknown_operator": lambda: fl.add_unknown_op(small_pose()),
    "two_inputs": two_inputs,
    "two_outputs": two_outputs,
    "silu": silu,
    # An integer model and its float twin, told apart by their values (the
    # twin's are 0.5 higher); a twin whose tensors differ; key values that
    # leave the folder; a twin that is not there.
    "twin_int8": lambda: twin(float_model="twin_float.onnx"),
    "twin_float": lambda: twin(offset=0.5, int8=False),
    "twin_partly_int8": lambda: twin(outputs=("cls_raw",)),
    "twin_mismatch": lambda: twin(float_model="two_outputs.onnx"),
    "twin_outside": lambda: twin(float_model="../fixtures/twin_float.onnx"),
    "twin_dot_dot": lambda: twin(float_model=".."),
    "twin_missing": lambda: twin(int8=False, float_model="no_such_twin.onnx"),
    "with_metadata": lambda: small_pose(metadata={"vostrel.nms_iou": "0.45", "author": "vostrel tests"}),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, help="directory for the .onnx files")
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    for name, build in {**FIXTURES, **hostile_fixtures.FIXTURES}.items():
        fl.save(build(), os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
