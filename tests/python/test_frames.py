"""Which frames the detector takes, and that views are read through their strides."""
import os
import subprocess
import sys
import textwrap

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
    # A broadcast view of 844 TB: its packed copy cannot be made anywhere.
    (np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (2 ** 24, 2 ** 24, 3)), MemoryError,
     r"frame of shape \(16777216, 16777216, 3\) needs a packed copy of 844424930131968 bytes, more than this "
     r"machine's memory"),
])
def test_refused_frames_name_the_fault(quick_model, frame, error, message):
    det = vostrel.Detector(quick_model)
    with pytest.raises(error, match=message):
        det(frame)


def test_a_semi_planar_buffer_too_large_to_copy_is_a_memory_error(quick_model):
    """The NV12 paths copy through the same check: one buffer, and the two planes."""
    det = vostrel.Detector(quick_model, log="off")
    h, w = 2 ** 23, 2 ** 24
    zero = np.zeros((1, 1), np.uint8)
    with pytest.raises(MemoryError, match=r"needs a packed copy of 211106232532992 bytes, more than this machine's"):
        det(np.broadcast_to(zero, (h * 3 // 2, w)), format="NV12")
    with pytest.raises(MemoryError, match=r"needs a packed copy of 140737488355328 bytes, more than this machine's"):
        det((np.broadcast_to(zero, (h, w)), np.broadcast_to(zero, (h // 2, w))), format="NV12")


def test_a_copy_the_allocator_refuses_is_a_memory_error(quick_model):
    """Under an address-space limit, the packed copy of a 1.5 GB broadcast view fails in NumPy."""
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np, vostrel
        det = vostrel.Detector(sys.argv[1], log="off")
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
        try:
            det(np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (20000, 25000, 3)))
        except MemoryError as e:
            print(e)
        """)
    run = subprocess.run([sys.executable, "-c", script, quick_model], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("frame of shape (20000, 25000, 3) needs a packed copy of 1500000000 bytes: "
                                 "MemoryError"), run.stdout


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


# ------------------------------------------------------------- named formats

def nv12_planes(bgr, nv21=False):
    """Luma (H, W) and interleaved chroma (H / 2, W) of a BGR picture, through OpenCV's I420 encoder."""
    import cv2

    h, w = bgr.shape[:2]
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    quarter = (h // 2) * (w // 2)
    y = i420[:h * w].reshape(h, w)
    u = i420[h * w:h * w + quarter].reshape(h // 2, w // 2)
    v = i420[h * w + quarter:].reshape(h // 2, w // 2)
    pairs = np.stack([v, u] if nv21 else [u, v], axis=2)
    return np.ascontiguousarray(y), np.ascontiguousarray(pairs.reshape(h // 2, w))


def assert_close_people(got, want):
    """Same people in the same order; corners within two pixels, scores within two hundredths, confident
    keypoints within a pixel: what a colour round trip through 4:2:0 changes."""
    assert len(got) == len(want) and want
    for p, q in zip(got, want):
        np.testing.assert_allclose(p.box, q.box, atol=2)
        assert abs(p.score - q.score) <= 0.02
        confident = (p.keypoints[:, 2] >= 0.6) & (q.keypoints[:, 2] >= 0.6)
        np.testing.assert_allclose(p.keypoints[confident, :2], q.keypoints[confident, :2], atol=1.0)


@pytest.mark.parametrize("nv21", [False, True], ids=["NV12", "NV21"])
def test_nv12_finds_the_same_people_as_bgr(default_model, basketball, nv21):
    det = vostrel.Detector(default_model, log="off")
    fmt = "NV21" if nv21 else "NV12"
    y, uv = nv12_planes(basketball, nv21)
    buffer = np.concatenate([y, uv])  # one (H * 3 / 2, W) buffer, as an appsink maps it
    got = det(buffer, format=fmt)
    assert_close_people(got.people, det(basketball).people)
    # The same bytes however they are handed over.
    h, w = y.shape
    padded = np.zeros((buffer.shape[0], w + 64), np.uint8)
    padded[:, :w] = buffer
    for same in (det((y, uv), format=fmt), det([y, uv.reshape(h // 2, w // 2, 2)], format=fmt),
                 det(padded[:, :w], format=fmt), det((padded[:h, :w], padded[h:, :w]), format=fmt),
                 det(np.asfortranarray(buffer), format=fmt), det((y[::-1][::-1], uv[:, ::-1][:, ::-1]), format=fmt)):
        assert_same_result(same, got)


def test_chroma_order_is_the_one_named(default_model, sample_dir):
    """On a colour picture (basketball1.png is grey: U equals V there)."""
    import cv2

    bgr = cv2.imread(os.path.join(sample_dir, "messi5.jpg"), cv2.IMREAD_COLOR)
    det = vostrel.Detector(default_model, log="off")
    nv12 = np.concatenate(nv12_planes(bgr))
    nv21 = np.concatenate(nv12_planes(bgr, nv21=True))
    got = det(nv12, format="NV12")
    assert len(got.people) == len(det(bgr).people) == 1
    assert_same_result(det(nv21, format="NV21"), got)
    # Read in the other order, U is taken for V: other colours, another score.
    assert det(nv12, format="NV21").people[0].score != got.people[0].score


def test_rgb_formats_name_the_channel_order(default_model, basketball):
    det = vostrel.Detector(default_model, log="off")
    expected = det(basketball)
    rgb = np.ascontiguousarray(basketball[:, :, ::-1])
    assert_same_result(det(rgb, format="RGB"), expected)
    assert_same_result(det(rgb[:, :, ::-1], format="RGB"), det(rgb[:, :, ::-1].copy(), format="RGB"))
    assert_same_result(det(basketball, format="BGR"), expected)
    rgba = np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 5, np.uint8)], axis=2)
    assert_same_result(det(rgba, format="RGBA"), expected)
    assert_same_result(det(rgba[::-1][::-1], format="RGBA"), expected)
    grey = np.ascontiguousarray(basketball[:, :, 1])
    assert_same_result(det(grey, format="GRAY"), det(grey))


Y = np.zeros((6, 8), np.uint8)
UV = np.zeros((3, 8), np.uint8)


@pytest.mark.parametrize("frame, fmt, error, message", [
    (np.zeros((9, 8), np.uint8), "nv12", ValueError, "format must be one of BGR, RGB, BGRA, RGBA, GRAY, NV12, NV21"),
    (np.zeros((9, 8), np.uint8), 12, TypeError, "format must be a str"),
    (np.zeros((9, 8, 3), np.uint8), "NV12", ValueError, r"NV12 frame shape must be .* not \(9, 8, 3\)"),
    (np.zeros((8, 8), np.uint8), "NV12", ValueError, r"H and W even, not \(8, 8\)"),
    (np.zeros((9, 7), np.uint8), "NV21", ValueError, r"H and W even, not \(9, 7\)"),
    (np.zeros((0, 8), np.uint8), "NV12", ValueError, "frame is empty"),
    (np.zeros((9, 8), np.float32), "NV12", TypeError, "frame dtype must be uint8"),
    (b"\0" * 72, "NV12", TypeError, "frame must be a numpy.ndarray"),
    ((Y,), "NV12", ValueError, "planes are two arrays"),
    ((Y, UV, UV), "NV12", ValueError, "planes are two arrays"),
    ((Y, b"\0" * 24), "NV12", TypeError, "the chroma plane must be a numpy.ndarray"),
    ((Y.astype(np.int16), UV), "NV12", TypeError, "the luma plane dtype must be uint8"),
    ((Y[:, :, None], UV), "NV12", ValueError, r"luma plane's shape must be \(H, W\)"),
    ((Y[:5], UV), "NV12", ValueError, r"even height and width, not shape \(5, 8\)"),
    ((Y, UV[:2]), "NV12", ValueError, r"must be of shape \(3, 8\) or \(3, 4, 2\), not \(2, 8\)"),
    ((Y, np.zeros((3, 4, 3), np.uint8)), "NV12", ValueError, r"not \(3, 4, 3\)"),
    (np.zeros((6, 8, 4), np.uint8), "RGB", ValueError, r"a RGB frame has 3 channels, not shape \(6, 8, 4\)"),
    (np.zeros((6, 8), np.uint8), "BGRA", ValueError, r"a BGRA frame has 4 channels, not shape \(6, 8\)"),
    (np.zeros((6, 8, 3), np.uint8), "GRAY", ValueError, r"a GRAY frame has 1 channel, not shape \(6, 8, 3\)"),
])
def test_refused_formats_name_the_fault(quick_model, frame, fmt, error, message):
    det = vostrel.Detector(quick_model, log="off")
    with pytest.raises(error, match=message):
        det(frame, format=fmt)


def test_smallest_nv12_frame_and_planes_are_left_unchanged(quick_model):
    det = vostrel.Detector(quick_model, log="off")
    rng = np.random.default_rng(5)
    buffer = rng.integers(0, 256, (3, 2), dtype=np.uint8)  # a 2 x 2 picture
    before = buffer.copy()
    assert det(buffer, format="NV12").code == 0
    assert det((buffer[:2], buffer[2:]), format="NV21").code == 0
    np.testing.assert_array_equal(buffer, before)


def test_planes_stay_alive_while_the_library_reads_them(quick_model):
    """The list of planes is the caller's: emptied by another thread, its arrays must still be held."""
    import gc
    det = vostrel.Detector(quick_model, log="off")
    planes = [np.full((48, 64), 120, np.uint8), np.full((24, 64), 128, np.uint8)]
    expected = det(planes, format="NV12")
    for _ in range(50):
        planes_copy = [planes[0].copy(), planes[1].copy()]
        result = det(planes_copy, format="NV12")
        del planes_copy
        gc.collect()
        assert_same_result(result, expected)


@pytest.mark.parametrize("width, height", [(768, 576), (766, 576)])  # the second has padded rows
def test_nv12_buffers_from_an_appsink(default_model, sample_dir, width, height):
    """As GStreamer hands NV12 over: planes at the offsets and strides of the buffer's layout."""
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstVideo", "1.0")
    from gi.repository import Gst, GstVideo

    Gst.init(None)
    pipeline = Gst.parse_launch(
        "filesrc location=%s ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=NV12,width=%d,height=%d"
        " ! appsink name=sink sync=false" % (os.path.join(sample_dir, "vtest.avi"), width, height))
    det = vostrel.Detector(default_model, log="off")
    pipeline.set_state(Gst.State.PLAYING)
    try:
        sample = pipeline.get_by_name("sink").emit("pull-sample")
        assert sample is not None
        video = GstVideo.VideoInfo.new_from_caps(sample.get_caps())
        buf = sample.get_buffer()
        meta = GstVideo.buffer_get_video_meta(buf)
        offset, stride = (meta.offset, meta.stride) if meta else (video.offset, video.stride)
        assert (stride[0] > width) == (width == 766)
        ok, mapped = buf.map(Gst.MapFlags.READ)
        assert ok
        try:
            data = np.frombuffer(mapped.data, np.uint8)
            luma = data[offset[0]:offset[0] + height * stride[0]].reshape(height, stride[0])[:, :width]
            chroma = data[offset[1]:offset[1] + height // 2 * stride[1]].reshape(height // 2, stride[1])[:, :width]
            got = det((luma, chroma), format="NV12")
            packed = np.concatenate([luma, chroma])
        finally:
            buf.unmap(mapped)
    finally:
        pipeline.set_state(Gst.State.NULL)
    assert got.people
    assert_same_result(det(packed, format="NV12"), got)
    import cv2

    assert_close_people(got.people, det(cv2.cvtColor(packed, cv2.COLOR_YUV2BGR_NV12)).people)
