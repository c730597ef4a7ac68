"""Models that must be refused without harm: each declares or holds something
that would make a careless reader allocate, read or dereference too much.

Every builder takes a small valid fixture and changes one thing, so that a
test shows exactly which rule refuses it. make_fixtures.py writes them with
the others.
"""
import copy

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


FIXTURES = {
    "huge_input": huge_input,
    "huge_output": huge_output,
}
