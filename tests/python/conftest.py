"""Shared fixtures of the Python package's tests.

The build passes its paths through the environment (tests/python/CMakeLists.txt):
the fixture models, the default model and OpenCV's sample media when the build
made them, the C++ reference host and the examples folder.
"""
import os
import subprocess

import numpy as np
import pytest


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip("%s is not set: the build did not provide it" % name)
    return value


@pytest.fixture(scope="session")
def quick_model():
    """A tiny constant model: a handful of people on any frame, in microseconds."""
    return os.path.join(_env_path("VOSTREL_TEST_FIXTURE_DIR"), "pose_quantised.onnx")


@pytest.fixture(scope="session")
def fixture_dir():
    return _env_path("VOSTREL_TEST_FIXTURE_DIR")


@pytest.fixture(scope="session")
def default_model():
    return _env_path("VOSTREL_TEST_DEFAULT_MODEL")


@pytest.fixture(scope="session")
def sample_dir():
    return _env_path("VOSTREL_TEST_SAMPLE_DIR")


@pytest.fixture(scope="session")
def basketball_path(sample_dir):
    return os.path.join(sample_dir, "basketball1.png")


@pytest.fixture(scope="session")
def basketball(basketball_path):
    import cv2

    frame = cv2.imread(basketball_path, cv2.IMREAD_COLOR)
    assert frame is not None, basketball_path
    frame.setflags(write=False)
    return frame


class CppFrame:
    """One frame as the C++ reference host saw it."""

    def __init__(self, code):
        self.code = code
        self.people = []  # (box, score, track_id or None, keypoints (K, 3) float32)
        self.posture_code = None
        self.side_face = None
        self.measurements = {}


def run_cpp_reference(model, image, *args):
    """Runs the C++ host; returns a list of CppFrame."""
    exe = _env_path("VOSTREL_TEST_CPP_REFERENCE")
    out = subprocess.run([exe, model, image] + [str(a) for a in args], check=True, capture_output=True,
                         text=True).stdout
    frames = []
    kpts = None
    for line in out.splitlines():
        if not line.startswith("@"):
            continue
        tag, *fields = line[1:].split()
        if tag == "frame":
            frames.append(CppFrame(int(fields[0])))
        elif tag == "person":
            kpts = []
            track = None if fields[5] in ("none", "-1") else int(fields[5])
            frames[-1].people.append((tuple(int(v) for v in fields[:4]), np.float32(fields[4]), track, kpts))
        elif tag == "kpt":
            kpts.append([np.float32(v) for v in fields])
        elif tag == "posture":
            frames[-1].posture_code, frames[-1].side_face = int(fields[0]), fields[1] == "1"
        elif tag == "measurement":
            frames[-1].measurements[fields[0]] = np.float32(fields[1])
    for frame in frames:
        frame.people = [(b, s, t, np.asarray(k, dtype=np.float32).reshape(-1, 3)) for b, s, t, k in frame.people]
    return frames


def assert_same_people(a, b):
    """Two lists of vostrel.Person hold the same values, bit for bit."""
    assert len(a) == len(b)
    for p, q in zip(a, b):
        assert p.box == q.box
        assert p.score == q.score
        assert p.track_id == q.track_id
        np.testing.assert_array_equal(p.keypoints, q.keypoints)


def assert_same_result(a, b):
    assert a.code == b.code
    assert_same_people(a.people, b.people)
    if a.posture is None or b.posture is None:
        assert a.posture is b.posture
    else:
        assert (a.posture.code, a.posture.side_face, a.posture.measurements) == (
            b.posture.code, b.posture.side_face, b.posture.measurements)
