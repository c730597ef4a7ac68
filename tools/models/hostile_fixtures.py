"""Models that must be refused without harm: each declares or holds something
that would make a careless reader allocate, read or dereference too much.

Every builder takes a small valid fixture and changes one thing, so that a
test shows exactly which rule refuses it. make_fixtures.py writes them with
the others.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import fixture_lib as fl


def small_pose():
    n = fl.anchor_count(32, 32)
    return fl.pose_model([
        fl.Output("box_raw", (1, 64, n)),
        fl.Output("cls_raw", (1, 1, n)),
        fl.Output("kpt_raw", (1, 51, n)),
    ], height=32, width=32)


def declare_shape(model, tensor, shape):
    """Replaces the declared shape of a graph input or output (declaration only)."""
    for value in list(model.graph.input) + list(model.graph.output):
        if value.name == tensor:
            dims = value.type.tensor_type.shape.dim
            del dims[:]
            for d in shape:
                dims.add().dim_value = d
            return model
    raise KeyError(tensor)


def huge_input():
    """An input of 1 x 3 x 26000 x 27000 floats: 8.4 GB of zeros to warm up."""
    return declare_shape(small_pose(), "images", (1, 3, 26000, 27000))


def huge_output():
    """An output of 1 x 3 x 20000 x 30000 floats: 7.2 GB of output buffers."""
    return declare_shape(small_pose(), "kpt_raw", (1, 3, 20000, 30000))


def initializer(model, name):
    for t in model.graph.initializer:
        if t.name == name:
            return t
    raise KeyError(name)


def first_node(model, op_type):
    return next(n for n in model.graph.node if n.op_type == op_type)


def changed(change):
    """A builder: small_pose() with `change(model)` applied."""
    def build():
        model = small_pose()
        change(model)
        return model
    return build


def weight_short_raw_data(model):
    """The Conv weight's dims promise twice the bytes its raw_data holds."""
    w = initializer(model, "box_raw_w")
    w.raw_data = w.raw_data[: len(w.raw_data) // 2]


def weight_dims_inflated(model):
    """The Conv weight claims 1000 times its rows; the data stays."""
    initializer(model, "box_raw_w").dims[0] *= 1000


def weight_without_data(model):
    initializer(model, "box_raw_w").ClearField("raw_data")


def weight_negative_dim(model):
    w = initializer(model, "box_raw_w")
    w.dims[0] = -w.dims[0]


def bias_short_float_data(model):
    """Typed values instead of raw bytes, three where 64 are promised."""
    b = initializer(model, "box_raw_b")
    b.ClearField("raw_data")
    b.float_data.extend([1.0, 2.0, 3.0])


def bias_raw_and_float_data(model):
    """Both raw bytes and typed values: backends disagree on which to read."""
    initializer(model, "box_raw_b").float_data.extend([0.0] * 64)


def constant_short_raw_data(model):
    """A Reshape target given by a Constant node whose value lacks bytes."""
    shape = initializer(model, "box_raw_shape")
    value = onnx.TensorProto()
    value.CopyFrom(shape)
    value.raw_data = value.raw_data[:8]
    model.graph.initializer.remove(shape)
    model.graph.node.insert(0, helper.make_node("Constant", [], ["box_raw_shape"], value=value))


def external_weight(model):
    """Weights in another file, named relative to the model's folder."""
    w = initializer(model, "box_raw_w")
    w.ClearField("raw_data")
    w.data_location = TensorProto.EXTERNAL
    for key, value in (("location", "../weights.bin"), ("offset", "0"), ("length", str(64 * 3 * 4))):
        entry = w.external_data.add()
        entry.key, entry.value = key, value


def sparse_weight(model):
    """A sparse initializer: read by one backend, unknown to the other."""
    w = initializer(model, "box_raw_w")
    sparse = model.graph.sparse_initializer.add()
    sparse.dims.extend(w.dims)
    sparse.values.CopyFrom(numpy_helper.from_array(np.zeros(0, dtype=np.float32), "box_raw_w"))
    sparse.indices.CopyFrom(numpy_helper.from_array(np.zeros(0, dtype=np.int64), "box_raw_w_indices"))
    model.graph.initializer.remove(w)


def argmax_over(name):
    """An extra ArgMax node (its result unused) reading `name`."""
    def change(model):
        model.graph.node.append(helper.make_node("ArgMax", [name], ["unused_argmax"], axis=1))
    return change


def slice_axis_out_of_range(model):
    """A Slice (result unused) whose axis lies far outside the data's rank."""
    model.graph.initializer.extend([numpy_helper.from_array(np.array(v, dtype=np.int64), n) for n, v in (
        ("slice_starts", [0]), ("slice_ends", [1]), ("slice_axes", [14120704555352066]))])
    model.graph.node.append(helper.make_node(
        "Slice", ["in_mean", "slice_starts", "slice_ends", "slice_axes"], ["unused_slice"]))


def expand_beyond_budget(model):
    """An Expand (result unused) of the input along its batch to 300000 x 3 x
    32 x 32 floats: 3.7 GB from a graph of a few kilobytes."""
    model.graph.initializer.append(numpy_helper.from_array(np.array([300000, 3, 32, 32], dtype=np.int64), "big_shape"))
    model.graph.node.append(helper.make_node("Expand", ["images", "big_shape"], ["unused_expand"]))


def conv_group_zero(model):
    """A Conv of group 0: OpenCV divides by it while creating the layer."""
    conv = first_node(model, "Conv")
    conv.attribute.append(helper.make_attribute("group", 0))


def argmax_of_weights(model):
    """An ArgMax (result unused) over a weight: valid, but OpenCV's importer
    drops the constant input and dereferences null."""
    model.graph.node.append(helper.make_node("ArgMax", ["box_raw_w"], ["unused_argmax"], axis=0))


def less_of_constants(model):
    """A Less (result unused) of two constants; the same fault in OpenCV."""
    model.graph.node.append(helper.make_node("Less", ["box_raw_b", "box_raw_b"], ["unused_less"]))


def conv_reads_nothing(model):
    first_node(model, "Conv").input[1] = "no_such_weight"


def nodes_out_of_order(model):
    nodes = list(model.graph.node)
    del model.graph.node[:]
    model.graph.node.extend(reversed(nodes))


def value_defined_twice(model):
    convs = [n for n in model.graph.node if n.op_type == "Conv"]
    convs[1].output[0] = convs[0].output[0]


def graph_output_names_nothing(model):
    model.graph.output[0].name = "no_such_output"


def if_model(then_reads):
    """One input x (1, 3, 4, 4); y = If(cond): then Identity(<then_reads>),
    else Identity(mean). `then_reads` "mean" reads an outer value defined
    before the If node; "late" one defined after it."""
    y_info = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 1, 1])
    then_out = helper.make_tensor_value_info("then_y", TensorProto.FLOAT, [1, 3, 1, 1])
    else_out = helper.make_tensor_value_info("else_y", TensorProto.FLOAT, [1, 3, 1, 1])
    then_graph = helper.make_graph([helper.make_node("Identity", [then_reads], ["then_y"])], "then", [], [then_out])
    else_graph = helper.make_graph([helper.make_node("Identity", ["mean"], ["else_y"])], "else", [], [else_out])
    nodes = [
        helper.make_node("GlobalAveragePool", ["x"], ["mean"]),
        helper.make_node("If", ["cond"], ["y"], then_branch=then_graph, else_branch=else_graph),
        helper.make_node("Neg", ["mean"], ["late"]),
    ]
    graph = helper.make_graph(nodes, "if_fixture", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [y_info, helper.make_tensor_value_info("late", TensorProto.FLOAT, [1, 3, 1, 1])],
                              initializer=[numpy_helper.from_array(np.array(True), "cond")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", fl.OPSET)])
    model.ir_version = 6
    return model


def conv_without_kernel_shape(input_rank, computed_weights=False):
    """A Conv of 1 x 1 weights (6, 10, 1, 1) without kernel_shape over an
    input of rank 4 (valid) or 3: on the latter ONNX's own shape inference
    (1.12) reads past the input's dims. The weights are an initializer, or
    that initializer through an Identity. Built without the checker, which
    would run that inference."""
    spatial = [16] * (input_rank - 2)
    nodes = [helper.make_node("Conv", ["x", "w2" if computed_weights else "w"], ["y"])]
    if computed_weights:
        nodes.insert(0, helper.make_node("Identity", ["w"], ["w2"]))
    graph = helper.make_graph(nodes, "conv", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 10] + spatial)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6] + spatial)],
                              initializer=[numpy_helper.from_array(np.zeros((6, 10, 1, 1), dtype=np.float32), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", fl.OPSET)])
    model.ir_version = 6
    return model


def conv_weight_zero_dim():
    """A Conv over (1, 3, 8, 8) with weights of shape (6, 0, 1, 1): no values,
    so the reader's size check holds, but OpenCV's importer divides by the 0
    (SIGFPE)."""
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[1, 1])], "conv_zero",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 8, 8])],
                              initializer=[numpy_helper.from_array(np.zeros((6, 0, 1, 1), dtype=np.float32), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", fl.OPSET)])
    model.ir_version = 6
    return model


def opset_version_zero(model):
    """The standard operators imported at version 0, where no operator has a
    schema; OpenCV's importer does not look at the version."""
    model.opset_import[0].ClearField("version")


FIXTURES = {
    "huge_input": huge_input,
    "huge_output": huge_output,
    "weight_short_raw_data": changed(weight_short_raw_data),
    "weight_dims_inflated": changed(weight_dims_inflated),
    "weight_without_data": changed(weight_without_data),
    "weight_negative_dim": changed(weight_negative_dim),
    "bias_short_float_data": changed(bias_short_float_data),
    "bias_raw_and_float_data": changed(bias_raw_and_float_data),
    "constant_short_raw_data": changed(constant_short_raw_data),
    "external_weight": changed(external_weight),
    "sparse_weight": changed(sparse_weight),
    "argmax_reads_nothing": changed(argmax_over("no_such_value")),
    "argmax_input_empty": changed(argmax_over("")),
    "slice_axis_out_of_range": changed(slice_axis_out_of_range),
    "expand_beyond_budget": changed(expand_beyond_budget),
    "conv_group_zero": changed(conv_group_zero),
    "conv_reads_nothing": changed(conv_reads_nothing),
    "argmax_of_weights": changed(argmax_of_weights),
    "less_of_constants": changed(less_of_constants),
    "nodes_out_of_order": changed(nodes_out_of_order),
    "value_defined_twice": changed(value_defined_twice),
    "graph_output_names_nothing": changed(graph_output_names_nothing),
    "if_reads_outer_value": lambda: if_model("mean"),
    "if_reads_later_value": lambda: if_model("late"),
    "if_reads_nothing": lambda: if_model("no_such_value"),
    "conv_without_kernel_shape": lambda: conv_without_kernel_shape(4),
    "conv_without_kernel_shape_computed_weights": lambda: conv_without_kernel_shape(4, computed_weights=True),
    "conv_rank_mismatch": lambda: conv_without_kernel_shape(3),
    "conv_rank_mismatch_computed_weights": lambda: conv_without_kernel_shape(3, computed_weights=True),
    "opset_version_zero": changed(opset_version_zero),
    "conv_weight_zero_dim": conv_weight_zero_dim,
}
