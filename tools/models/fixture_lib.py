"""Builds tiny ONNX pose models with exactly known outputs, for tests.

Every model built here follows one pattern that OpenCV's DNN module loads and
computes exactly:

    input -> [Cast to float] -> [Transpose NHWC->NCHW] -> GlobalAveragePool
          -> per output: 1x1 Conv (weights on the mean R, G, B; values as bias)
          -> Reshape to the output's shape -> [QuantizeLinear]

so output element k equals ``values[k] + w[k] . mean_rgb``, where
``mean_rgb`` is the per-channel mean of the model's input tensor (in the
input's own units: 0..1 for a float input fed by the SDK, 0..255 for uint8).
With zero weights (the default) an output is a constant and comes out
bit-exact; with weights it moves with the colour of the frame, which lets a
test move people between frames.

Models keep to opset 11 and every graph output declares its shape.

Typical use::

    import fixture_lib as fl
    n = fl.anchor_count(64, 64)
    model = fl.pose_model([
        fl.Output("box_raw", (1, 64, n), values=2.0),
        fl.Output("cls_raw", (1, 1, n), values=-9.0, rgb_weights=(20.0, 0.0, 0.0)),
        fl.Output("kpt_raw", (1, 51, n), values=0.0),
    ], height=64, width=64)
    fl.save(model, "out/pose.onnx")

Helpers for odd models: ``two_input_model``, ``set_dim`` (symbolic or other
declared dimensions), ``set_elem_type`` (declared element types),
``set_metadata`` (metadata_props entries) and ``add_unknown_op``.
"""
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
STRIDES = (8, 16, 32)

_ELEM_TYPES = {
    "float32": TensorProto.FLOAT,
    "uint8": TensorProto.UINT8,
    "int8": TensorProto.INT8,
    "int32": TensorProto.INT32,
    "int64": TensorProto.INT64,
    "float16": TensorProto.FLOAT16,
}


@dataclass
class Quant:
    """A final QuantizeLinear: ``dtype`` "int8" or "uint8", scalar scale and zero point."""

    dtype: str
    scale: float
    zero_point: int


@dataclass
class Output:
    """One graph output.

    name: the tensor name (the SDK recognises "box_raw", "cls_raw", "kpt_raw").
    shape: e.g. (1, C, N), (1, N, C) or either with a trailing 1.
    values: the constant part, a scalar or anything broadcastable to ``shape``.
    rgb_weights: None, a 3-sequence (the same weights for every element) or an
        array broadcastable to ``shape + (3,)``: weights on mean R, G, B.
    quant: optional final QuantizeLinear.
    silu: pass the value through x * Sigmoid(x) (as Conv + Sigmoid + Mul, the
        form exported networks use) before any quantisation.
    """

    name: str
    shape: Tuple[int, ...]
    values: Union[float, np.ndarray] = 0.0
    rgb_weights: Optional[Union[Sequence[float], np.ndarray]] = None
    quant: Optional[Quant] = None
    silu: bool = False

    def bias(self) -> np.ndarray:
        """The constant part as float32, in the output's shape."""
        return np.broadcast_to(np.asarray(self.values, dtype=np.float32), self.shape).astype(np.float32)

    def weights(self) -> np.ndarray:
        """The colour weights as float32, shape ``self.shape + (3,)``."""
        if self.rgb_weights is None:
            return np.zeros(tuple(self.shape) + (3,), dtype=np.float32)
        w = np.asarray(self.rgb_weights, dtype=np.float32)
        return np.broadcast_to(w, tuple(self.shape) + (3,)).astype(np.float32)


def anchor_count(height: int, width: int) -> int:
    """Anchors of a pose model with strides 8, 16, 32 at the given input size."""
    return sum((height // s) * (width // s) for s in STRIDES)


def quantize(values: np.ndarray, quant: Quant) -> np.ndarray:
    """QuantizeLinear as ONNX defines it: round half to even, then saturate."""
    info = np.iinfo(np.dtype(quant.dtype))
    q = np.rint(np.asarray(values, dtype=np.float32) / np.float32(quant.scale)) + quant.zero_point
    return np.clip(q, info.min, info.max).astype(quant.dtype)


def expected(output: Output, mean_rgb=(0.0, 0.0, 0.0)) -> np.ndarray:
    """What the model returns for an input whose per-channel mean is ``mean_rgb``
    (float32; quantised to the output's integer type when it has ``quant``)."""
    mean = np.asarray(mean_rgb, dtype=np.float32)
    value = output.bias() + (output.weights() * mean).sum(axis=-1, dtype=np.float32)
    if output.silu:
        value = (value / (1.0 + np.exp(-value.astype(np.float64)))).astype(np.float32)
    return quantize(value, output.quant) if output.quant is not None else value.astype(np.float32)


def _value_info(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, list(shape))


def _channel_means(name: str, elem_type: int, layout: str, nodes: list, prefix: str) -> str:
    """Appends nodes turning input ``name`` into its (1,3,1,1) channel means; returns the tensor name."""
    x = name
    if elem_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [x], [prefix + "float"], to=TensorProto.FLOAT))
        x = prefix + "float"
    if layout == "NHWC":
        nodes.append(helper.make_node("Transpose", [x], [prefix + "nchw"], perm=[0, 3, 1, 2]))
        x = prefix + "nchw"
    nodes.append(helper.make_node("GlobalAveragePool", [x], [prefix + "mean"]))
    return prefix + "mean"


def _output_nodes(output: Output, mean: str, nodes: list, inits: list) -> None:
    count = int(np.prod(output.shape))
    w = output.weights().reshape(count, 3, 1, 1)
    b = output.bias().reshape(count)
    tag = output.name
    inits += [
        numpy_helper.from_array(w, tag + "_w"),
        numpy_helper.from_array(b, tag + "_b"),
        numpy_helper.from_array(np.asarray(output.shape, dtype=np.int64), tag + "_shape"),
    ]
    x = tag + "_conv"
    nodes.append(helper.make_node("Conv", [mean, tag + "_w", tag + "_b"], [x], kernel_shape=[1, 1]))
    if output.silu:
        nodes.append(helper.make_node("Sigmoid", [x], [tag + "_sigmoid"]))
        nodes.append(helper.make_node("Mul", [x, tag + "_sigmoid"], [tag + "_silu"]))
        x = tag + "_silu"
    if output.quant is None:
        nodes.append(helper.make_node("Reshape", [x, tag + "_shape"], [output.name]))
        return
    q = output.quant
    inits += [
        numpy_helper.from_array(np.asarray(q.scale, dtype=np.float32), tag + "_qscale"),
        numpy_helper.from_array(np.asarray(q.zero_point, dtype=np.dtype(q.dtype)), tag + "_qzero"),
    ]
    nodes.append(helper.make_node("Reshape", [x, tag + "_shape"], [tag + "_float"]))
    nodes.append(helper.make_node("QuantizeLinear", [tag + "_float", tag + "_qscale", tag + "_qzero"], [output.name]))


def _output_info(output: Output):
    elem = _ELEM_TYPES[output.quant.dtype] if output.quant is not None else TensorProto.FLOAT
    return _value_info(output.name, elem, output.shape)


def _input_shape(height, width, layout):
    if layout not in ("NCHW", "NHWC"):
        raise ValueError("layout must be NCHW or NHWC")
    return (1, 3, height, width) if layout == "NCHW" else (1, height, width, 3)


def _finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="vostrel-fixtures")
    model.ir_version = 6  # opset 11 era; readable by older runtimes
    onnx.checker.check_model(model)
    return model


def pose_model(outputs: Sequence[Output], height: int = 64, width: int = 64, layout: str = "NCHW",
               input_type: str = "float32", input_name: str = "images",
               metadata: Optional[dict] = None) -> onnx.ModelProto:
    """A model with one input of shape (1,3,H,W) (``layout`` "NCHW") or (1,H,W,3)
    ("NHWC") and element type ``input_type`` ("float32", "uint8", or any other
    key of the type table for unsupported-type fixtures), and the given outputs
    in graph order (any number of them). ``metadata`` entries (str to str) go
    into the model's metadata_props, e.g. {"vostrel.nms_iou": "0.7"}."""
    elem = _ELEM_TYPES[input_type]
    nodes, inits = [], []
    mean = _channel_means(input_name, elem, layout, nodes, "in_")
    for out in outputs:
        _output_nodes(out, mean, nodes, inits)
    graph = helper.make_graph(nodes, "fixture", [_value_info(input_name, elem, _input_shape(height, width, layout))],
                              [_output_info(o) for o in outputs], initializer=inits)
    model = _finish(graph)
    set_metadata(model, metadata or {})
    return model


def set_metadata(model: onnx.ModelProto, entries: dict) -> onnx.ModelProto:
    """Adds ``entries`` (str to str) to the model's metadata_props in place. Returns ``model``."""
    for key, value in entries.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    return model


def int8_weights(model: onnx.ModelProto, outputs: Optional[Sequence[str]] = None) -> onnx.ModelProto:
    """Stores the weights of the 1x1 convolutions of the named outputs (all
    when None) as int8 read through a DequantizeLinear, the QDQ form of an
    integer model. Only weights that are whole numbers in -127..127 (the
    default zero weights) keep their values exactly; others raise. Returns
    ``model``."""
    inits = {i.name: i for i in model.graph.initializer}
    nodes = []
    for node in model.graph.node:
        tag = node.input[1][:-2] if node.op_type == "Conv" and node.input[1].endswith("_w") else None
        if tag is not None and (outputs is None or tag in outputs):
            w = numpy_helper.to_array(inits[node.input[1]])
            if np.any(w != np.round(w)) or np.abs(w).max(initial=0) > 127:
                raise ValueError(f"{tag}: weights are not int8 integers")
            model.graph.initializer.remove(inits[node.input[1]])
            model.graph.initializer.extend([
                numpy_helper.from_array(w.astype(np.int8), tag + "_wq"),
                numpy_helper.from_array(np.asarray(1.0, np.float32), tag + "_wscale"),
                numpy_helper.from_array(np.asarray(0, np.int8), tag + "_wzero")])
            nodes.append(helper.make_node("DequantizeLinear", [tag + "_wq", tag + "_wscale", tag + "_wzero"],
                                          [tag + "_w"]))
        nodes.append(node)
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    onnx.checker.check_model(model)
    return model


def two_input_model(output: Output, height: int = 16, width: int = 16,
                    input_types: Tuple[str, str] = ("float32", "uint8")) -> onnx.ModelProto:
    """A model with two NCHW inputs "a" and "b" and one output whose colour
    term uses the sum of both inputs' channel means:
    ``values + w . (mean_rgb(a) + mean_rgb(b))``."""
    nodes, inits, inputs = [], [], []
    means = []
    for name, type_name in zip(("a", "b"), input_types):
        elem = _ELEM_TYPES[type_name]
        inputs.append(_value_info(name, elem, (1, 3, height, width)))
        means.append(_channel_means(name, elem, "NCHW", nodes, name + "_"))
    nodes.append(helper.make_node("Add", means, ["sum_mean"]))
    _output_nodes(output, "sum_mean", nodes, inits)
    graph = helper.make_graph(nodes, "fixture_two_inputs", inputs, [_output_info(output)], initializer=inits)
    return _finish(graph)


def _find_value(model: onnx.ModelProto, tensor: str):
    for value in list(model.graph.input) + list(model.graph.output):
        if value.name == tensor:
            return value
    raise KeyError(tensor)


def set_dim(model: onnx.ModelProto, tensor: str, axis: int, dim: Union[int, str, None]) -> onnx.ModelProto:
    """Changes one declared dimension of a graph input or output in place:
    an int sets a fixed value, a str a symbolic name, None leaves it unknown.
    Only the declaration changes, not the computation. Returns ``model``."""
    d = _find_value(model, tensor).type.tensor_type.shape.dim[axis]
    d.Clear()
    if isinstance(dim, int):
        d.dim_value = dim
    elif isinstance(dim, str):
        d.dim_param = dim
    return model


def set_elem_type(model: onnx.ModelProto, tensor: str, type_name: str) -> onnx.ModelProto:
    """Changes the declared element type of a graph input or output in place
    (declaration only). Returns ``model``."""
    _find_value(model, tensor).type.tensor_type.elem_type = _ELEM_TYPES[type_name]
    return model


def add_unknown_op(model: onnx.ModelProto) -> onnx.ModelProto:
    """Routes the first output through a node of an operator no runtime knows
    (valid ONNX syntax, unloadable). Returns ``model``."""
    first = model.graph.output[0].name
    for node in model.graph.node:
        node.output[:] = [first + "_pre" if o == first else o for o in node.output]
    model.graph.node.append(helper.make_node("NoSuchOperator", [first + "_pre"], [first], domain="vostrel.test"))
    model.opset_import.append(helper.make_opsetid("vostrel.test", 1))
    return model


def save(model: onnx.ModelProto, path: str) -> None:
    """Writes ``model`` to ``path``."""
    onnx.save(model, path)
