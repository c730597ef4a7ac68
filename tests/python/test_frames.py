"""Which frames the detector takes, and that views are read through their strides."""
import numpy as np
import pytest

import vostrel
from conftest import assert_same_result

G = np.zeros((6, 8), np.uint8)


@pytest.mark.parametrize("frame, error, message", [
    ([[0, 1], [2, 3]], TypeError, "numpy.ndarray of dtype uint8, not list"),
    (b"\x00" * 48, TypeError, "not bytes"),
    (G.astype(np.float32), TypeError, "dtype must be uint8, not float32"),
    (G.astype(np.uint16), TypeError, "dtype must be uint8, not uint16"),
    (G.astype(np.int8), TypeError, "dtype must be uint8, not int8"),
    (G.astype(bool), TypeError, "dtype must be uint8, not bool"),
    (np.zeros(48, np.uint8), ValueError, r"not \(48,\)"),
    (np.zeros((6, 8, 2), np.uint8), ValueError, r"not \(6, 8, 2\)"),
    (np.zeros((6, 8, 5), np.uint8), ValueError, r"not \(6, 8, 5\)"),
    (np.zeros((1, 6, 8, 3), np.uint8), ValueError, r"not \(1, 6, 8, 3\)"),
    (np.zeros((0, 8, 3), np.uint8), ValueError, r"frame is empty: shape \(0, 8, 3\)"),
    (np.zeros((6, 0), np.uint8), ValueError, r"frame is empty: shape \(6, 0\)"),
])
def test_refused_frames_name_the_fault(quick_model, frame, error, message):
    det = vostrel.Detector(quick_model)
    with pytest.raises(error, match=message):
        det(frame)


@pytest.mark.parametrize("shape, people", [
    ((48, 64), True), ((48, 64, 1), True), ((48, 64, 3), True), ((48, 64, 4), True),
    ((1, 1), False), ((1, 1, 3), False),  # taken, though this model finds nobody in one pixel
])
def test_accepted_shapes(quick_model, shape, people):
    det = vostrel.Detector(quick_model)
    result = det(np.full(shape, 200, np.uint8))
    assert result.code == 0
    assert bool(result.people) == people


def test_grey_and_bgra_read_as_the_library_defines(default_model, basketball):
    """Grey is repeated into B, G and R; the fourth channel is dropped."""
    det = vostrel.Detector(default_model)
    grey = np.ascontiguousarray(basketball[:, :, 1])
    as_bgr = det(np.repeat(grey[:, :, None], 3, axis=2))
    assert as_bgr.people
    assert_same_result(det(grey), as_bgr)
    assert_same_result(det(grey[:, :, None]), as_bgr)

    bgra = np.concatenate([basketball, np.full(basketball.shape[:2] + (1,), 7, np.uint8)], axis=2)
    assert_same_result(det(bgra), det(basketball))


def bgra_crop(f):
    bgra = np.concatenate([f, np.full(f.shape[:2] + (1,), 9, np.uint8)], axis=2)
    return bgra[30:400, 50:600]


@pytest.mark.parametrize("view", [
    lambda f: f[40:300, 90:410],        # crop: rows with a gap between them
    lambda f: f[40:300, 90:410, :1],    # grey crop with a channel axis
    lambda f: np.ascontiguousarray(f[:, :, 0])[10:, 20:],  # grey crop
    bgra_crop,                          # four channels, cropped
    lambda f: f[:, ::2],                # every other column
    lambda f: f[::-1],                  # upside down: negative row stride
    lambda f: f[:, :, ::-1],            # RGB view of a BGR frame
    lambda f: f[5:300, 7:400, ::-1],    # and cropped
    lambda f: np.asfortranarray(f),     # column-major
    lambda f: f[:, :, 1],               # one channel of three
    lambda f: np.broadcast_to(f[:, :, :1], f.shape),  # grey as three channels: value stride 0
], ids=["crop", "grey-crop-3d", "grey-crop", "bgra-crop", "step", "flip", "rgb", "rgb-crop", "fortran", "channel",
        "broadcast-grey"])
def test_strided_view_equals_its_contiguous_copy(default_model, basketball, view):
    det = vostrel.Detector(default_model)
    v = view(basketball)
    assert not v.flags.c_contiguous
    copy = np.ascontiguousarray(v)
    expected = det(copy)
    assert expected.people
    assert_same_result(det(v), expected)


def test_repeated_row_is_not_taken_for_packed_rows(default_model, basketball):
    """Row stride 0: read as packed, the frame would run on into the rows below."""
    det = vostrel.Detector(default_model)
    view = np.broadcast_to(basketball[100], basketball.shape)
    expected = det(np.ascontiguousarray(view))
    assert expected.people == [] and det(basketball[100:]).people  # what a misread would find
    assert_same_result(det(view), expected)


def test_frame_is_left_unchanged(quick_model):
    det = vostrel.Detector(quick_model)
    frame = np.random.default_rng(3).integers(0, 256, (48, 64, 4), dtype=np.uint8)
    before = frame.copy()
    det(frame)
    det(frame[5:40, 3:60])
    np.testing.assert_array_equal(frame, before)
