"""The binding gives exactly what a C++ host of the library gets."""
import numpy as np

import vostrel
from conftest import run_cpp_reference


def assert_matches_cpp(result, cpp, posture):
    assert result.code == cpp.code
    assert len(result.people) == len(cpp.people)
    for person, (box, score, track_id, keypoints) in zip(result.people, cpp.people):
        assert person.box == box
        assert np.float32(person.score) == score
        assert person.track_id == track_id
        np.testing.assert_array_equal(person.keypoints, keypoints)
    if not posture:
        assert result.posture is None
        return
    assert result.posture.code == cpp.posture_code
    assert result.posture.side_face == cpp.side_face
    assert {k: np.float32(v) for k, v in result.posture.measurements.items()} == cpp.measurements


def test_people_equal_the_cpp_api(default_model, basketball, basketball_path):
    cpp, = run_cpp_reference(default_model, basketball_path)
    result = vostrel.Detector(default_model)(basketball)
    assert len(result.people) >= 2  # the picture shows two players
    assert_matches_cpp(result, cpp, posture=False)


def test_posture_and_tracks_equal_the_cpp_api_over_frames(default_model, basketball, basketball_path):
    cpp = run_cpp_reference(default_model, basketball_path, "--posture", "--track", "--repeat", 3)
    det = vostrel.Detector(default_model, enable_tracking=True)
    results = [det(basketball, posture=True) for _ in range(3)]
    assert results[0].posture.measurements
    for result, frame in zip(results, cpp):
        assert_matches_cpp(result, frame, posture=True)


def test_strided_crop_equals_the_cpp_api_on_the_cropped_picture(default_model, basketball, basketball_path):
    x, y, w, h = 20, 40, 300, 280  # the left player
    cpp, = run_cpp_reference(default_model, basketball_path, "--crop", x, y, w, h)
    result = vostrel.Detector(default_model)(basketball[y:y + h, x:x + w])
    assert result.people
    assert_matches_cpp(result, cpp, posture=False)


def test_result_types_and_reprs(quick_model):
    det = vostrel.Detector(quick_model)
    result = det(np.full((48, 64, 3), 200, np.uint8), posture=True)
    assert isinstance(result, vostrel.Result)
    person = result.people[0]
    assert isinstance(person.box, tuple) and all(type(v) is int for v in person.box)
    assert type(person.score) is float
    assert person.track_id is None
    assert person.keypoints.dtype == np.float32 and person.keypoints.shape == (17, 3)
    posture = result.posture
    assert posture.name == vostrel.posture_name(posture.code)
    assert all(type(k) is str and type(v) is float for k, v in posture.measurements.items())
    assert repr(result).startswith("Result(code=%d, people=[Person(box=%r" % (result.code, person.box))
    assert "visible of 17" in repr(person)
    assert repr(posture).startswith("Posture(code=%d, name=%r" % (posture.code, posture.name))
    assert repr(det) == "Detector(model=%r)" % quick_model


def test_posture_failure_keeps_people_and_reports_code_4(quick_model):
    det = vostrel.Detector(quick_model, min_visible_kpts=100)
    result = det(np.full((48, 64, 3), 200, np.uint8), posture=True)
    assert result.code == -2
    assert len(result.people) == 1  # the selected person stays
    assert result.posture.code == 4 and result.posture.name == "no_person"
    assert result.posture.measurements == {}
