"""The quantiser's graph rules on a small float network, calibrated on
generated pictures: what becomes int8 and how, what stays float, and what
it refuses. (The shipped int8 files' accuracy is the model tests' and the
model check's business.)"""
import os
import subprocess
import sys

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_DIR = os.path.join(HERE, "..", "..", "tools", "models", "movenet")
sys.path.insert(0, TOOL_DIR)
import quantize_model as qm  # noqa: E402

RNG = np.random.default_rng(7)


def weights(shape, scale=0.3):
    w = (RNG.standard_normal(shape) * scale).astype(np.float32)
    w[0] *= 20.0  # one loud output channel: per-channel scales must differ
    return w


def network():
    """image -> uneven zero Pad -> conv0 3x3 s2 -> ReLU6 -> conv1 1x1 (linear)
    -> add with conv2 1x1 of the ReLU6 output -> head 1x1 -> out, at opset 10
    (attribute Clip and Pad, as the converter writes them)."""
    inits = [numpy_helper.from_array(weights((8, 3, 3, 3)), "w0"), numpy_helper.from_array(weights((8,), 0.1), "b0"),
             numpy_helper.from_array(weights((8, 8, 1, 1)), "w1"), numpy_helper.from_array(weights((8,), 0.1), "b1"),
             numpy_helper.from_array(weights((8, 8, 1, 1)), "w2"), numpy_helper.from_array(weights((8,), 0.1), "b2"),
             numpy_helper.from_array(weights((2, 8, 1, 1)), "wh"), numpy_helper.from_array(weights((2,), 0.1), "bh")]
    nodes = [
        helper.make_node("Pad", ["image"], ["padded"], mode="constant", pads=[0, 0, 0, 0, 0, 0, 1, 1], value=0.0),
        helper.make_node("Conv", ["padded", "w0", "b0"], ["conv0"], kernel_shape=[3, 3], strides=[2, 2]),
        helper.make_node("Clip", ["conv0"], ["relu6"], min=0.0, max=6.0),
        helper.make_node("Conv", ["relu6", "w1", "b1"], ["conv1"], kernel_shape=[1, 1]),
        helper.make_node("Conv", ["relu6", "w2", "b2"], ["conv2"], kernel_shape=[1, 1]),
        helper.make_node("Add", ["conv1", "conv2"], ["sum"]),
        helper.make_node("Conv", ["sum", "wh", "bh"], ["out"], kernel_shape=[1, 1]),
    ]
    graph = helper.make_graph(nodes, "small", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 32, 32])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 2, 16, 16])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)])
    onnx.checker.check_model(model)
    return model


def pictures(count=6):
    return [(f"p{i}", RNG.integers(0, 256, (48, 64, 3), dtype=np.uint8)) for i in range(count)]


def nodes_of(model, op):
    return [n for n in model.graph.node if n.op_type == op]


def init(model, name):
    return next(numpy_helper.to_array(i) for i in model.graph.initializer if i.name == name)


def producer(model, tensor):
    return next(n for n in model.graph.node if tensor in n.output)


def conv_writing(model, tensor):
    """The convolution behind a quantised tensor: Conv -> Q -> DQ -> tensor."""
    dq = producer(model, tensor)
    assert dq.op_type == "DequantizeLinear", dq
    conv = producer(model, producer(model, dq.input[0]).input[0])
    assert conv.op_type == "Conv", conv
    return conv


def chain():
    """image -> a 3x3 -> ReLU -> b 1x1 -> c 1x1 -> out."""
    inits = [numpy_helper.from_array(weights(shape), name) for name, shape in
             (("wa", (4, 3, 3, 3)), ("wb", (4, 4, 1, 1)), ("wc", (2, 4, 1, 1)))]
    nodes = [helper.make_node("Conv", ["image", "wa"], ["a"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["a"], ["a_relu"]),
             helper.make_node("Conv", ["a_relu", "wb"], ["b"], kernel_shape=[1, 1]),
             helper.make_node("Conv", ["b", "wc"], ["out"], kernel_shape=[1, 1])]
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 16, 16])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 2, 16, 16])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_backbone_to_int8_the_rest_float():
    model, summary = qm.quantise(network(), pictures(), float_from="out")
    onnx.checker.check_model(model)
    assert max(o.version for o in model.opset_import if o.domain in ("", "ai.onnx")) >= 13
    assert summary.startswith("3 of 4 convolutions int8, 1 additions int8")

    # The uneven zero pad is the first convolution's now, and the ReLU6 is
    # gone into the range of its output: from 0, at most 6.
    assert not nodes_of(model, "Pad") and not nodes_of(model, "Clip")
    conv0 = conv_writing(model, "relu6")
    assert list(helper.get_attribute_value(next(a for a in conv0.attribute if a.name == "pads"))) == [0, 0, 1, 1]
    quant = {n.input[0]: n for n in nodes_of(model, "QuantizeLinear")}
    relu6_inner = conv0.output[0]
    assert int(init(model, quant[relu6_inner].input[2])) == 0
    assert 0 < float(init(model, quant[relu6_inner].input[1])) <= 6.0 / 255 + 1e-9

    # Weights int8, one scale per output channel (the loud channel's is
    # larger), symmetric; biases int32 at input scale x weight scale.
    for tensor in ("relu6", "conv1", "conv2"):
        conv = conv_writing(model, tensor)
        w_dq = producer(model, conv.input[1])
        assert w_dq.op_type == "DequantizeLinear"
        assert helper.get_attribute_value(w_dq.attribute[0]) == 0
        q, scale = init(model, w_dq.input[0]), init(model, w_dq.input[1])
        assert q.dtype == np.int8 and np.abs(q).max() <= 127 and scale.shape == (q.shape[0],)
        assert scale[0] > 5 * scale[1:].max()
        assert not np.any(init(model, w_dq.input[2]))
        b_dq = producer(model, conv.input[2])
        assert init(model, b_dq.input[0]).dtype == np.int32
        x_scale = init(model, producer(model, conv.input[0]).input[1])
        np.testing.assert_allclose(init(model, b_dq.input[1]), x_scale * scale, rtol=1e-6)

    # The residual addition of two quantised tensors is quantised; the head,
    # from --float-from on, keeps its float weights and writes the output.
    add = nodes_of(model, "Add")[0]
    assert producer(model, add.output[0]).op_type == "Add"
    assert any(n.input[0] == add.output[0] for n in nodes_of(model, "QuantizeLinear"))
    head = producer(model, "out")
    assert head.op_type == "Conv" and init(model, head.input[1]).dtype == np.float32
    assert model.graph.output[0].type.tensor_type.elem_type == TensorProto.FLOAT


def test_quantised_outputs_take_the_given_range():
    model, _ = qm.quantise(network(), pictures(), quantized_outputs="int8", output_ranges={"out": (-4.0, 12.0)},
                           float_from="conv2", keep_float=["conv0", "conv1"])
    onnx.checker.check_model(model)
    assert model.graph.output[0].type.tensor_type.elem_type == TensorProto.INT8
    last = producer(model, "out")
    assert last.op_type == "QuantizeLinear"
    assert float(init(model, last.input[1])) == pytest.approx(16.0 / 255, rel=1e-6)
    assert int(init(model, last.input[2])) == -64  # 0 at a quarter of the range
    # Only the output is quantised: every convolution stays float.
    assert not nodes_of(model, "DequantizeLinear")


def test_refusals_say_why():
    # A float convolution between two int8 ones: ONNX Runtime would quantise
    # its weights itself with one scale.
    with pytest.raises(ValueError, match="float convolution b between quantised tensors"):
        qm.quantise(chain(), pictures(), keep_float=["b"])
    # Without a bias, bias correction gives the convolution one; a ReLU's
    # range starts at 0.
    model, _ = qm.quantise(chain(), pictures())
    assert all(len(c.input) == 3 for c in nodes_of(model, "Conv")) and not nodes_of(model, "Relu")
    with pytest.raises(ValueError, match="no node or tensor named nowhere"):
        qm.quantise(network(), pictures(), float_from="nowhere")
    with pytest.raises(ValueError, match="nothing to quantise"):
        qm.quantise(network(), pictures(), float_from="padded")
    with pytest.raises(ValueError, match="not a quantised graph output"):
        qm.quantise(network(), pictures(), quantized_outputs="uint8", output_ranges={"sum": (0.0, 1.0)})


def test_float_twin_key_and_the_command_line(tmp_path):
    float_path = tmp_path / "small_float.onnx"
    onnx.save(network(), float_path)
    folder = tmp_path / "calibration"
    folder.mkdir()
    for name, bgr in pictures(3):
        cv2.imwrite(str(folder / f"{name}.png"), bgr)
    out = tmp_path / "small.onnx"
    tool = os.path.join(TOOL_DIR, "quantize_model.py")
    run = subprocess.run([sys.executable, tool, "--model", str(float_path), "--out", str(out), "--calibration",
                          str(folder), "--float-from", "out", "--float-model", "small_float.onnx"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "3 of 4 convolutions int8" in run.stdout and "3 calibration pictures" in run.stdout
    model = onnx.load(out)
    assert {e.key: e.value for e in model.metadata_props}["modelinfer.float_model"] == "small_float.onnx"
    # The twin is named by its file name alone.
    run = subprocess.run([sys.executable, tool, "--model", str(float_path), "--out", str(out), "--calibration",
                          str(folder), "--float-model", "../small_float.onnx"], capture_output=True, text=True)
    assert run.returncode == 2 and "without a directory" in run.stderr
