"""Detector parameters: the library's names and defaults, round trips, checks,
and that a value set from Python changes what the library does."""
import numpy as np
import pytest

import vostrel

DOCUMENTED_DEFAULTS = {
    "det_conf_thresh": 0.25, "kpt_score_thresh": 0.45, "min_visible_kpts": 5, "enable_tracking": False,
    "hand_face_ratio_thresh": 3.48, "wrist_elbow_angle_thresh": 30.0, "nose_shoulder_ratio_thresh": 0.9,
    "hand_shoulder_ratio_thresh": 0.7, "shoulder_angle_thresh": 10.0, "ear_shoulder_ratio_max": 0.6,
}

SETTINGS = [
    ("det_conf_thresh", 0.3), ("kpt_score_thresh", 0.125), ("min_visible_kpts", -2), ("enable_tracking", True),
    ("hand_face_ratio_thresh", 1e-3), ("wrist_elbow_angle_thresh", 45.5), ("nose_shoulder_ratio_thresh", 1.25),
    ("hand_shoulder_ratio_thresh", 0.0), ("shoulder_angle_thresh", -7.0), ("ear_shoulder_ratio_max", 2.0),
]


def test_defaults_are_the_librarys(quick_model):
    assert vostrel.PARAM_DEFAULTS == DOCUMENTED_DEFAULTS
    assert list(vostrel.PARAM_DEFAULTS) == list(DOCUMENTED_DEFAULTS)  # the record's order
    det = vostrel.Detector(quick_model)
    assert det.params == DOCUMENTED_DEFAULTS
    assert {name: getattr(det, name) for name in DOCUMENTED_DEFAULTS} == DOCUMENTED_DEFAULTS


@pytest.mark.parametrize("name, value", SETTINGS)
def test_round_trip_through_keyword_and_attribute(quick_model, name, value):
    assert vostrel.Detector(quick_model, **{name: value}).params[name] == value
    det = vostrel.Detector(quick_model)
    setattr(det, name, value)
    assert getattr(det, name) == value
    others = {n: v for n, v in det.params.items() if n != name}
    assert others == {n: v for n, v in DOCUMENTED_DEFAULTS.items() if n != name}


def test_float_reads_back_as_the_stored_single_precision_value(quick_model):
    det = vostrel.Detector(quick_model, det_conf_thresh=0.1234567891)
    assert det.det_conf_thresh == 0.12345679


def test_numpy_scalars_are_taken(quick_model):
    det = vostrel.Detector(quick_model, det_conf_thresh=np.float32(0.5), min_visible_kpts=np.int64(3),
                           enable_tracking=np.bool_(True))
    assert (det.det_conf_thresh, det.min_visible_kpts, det.enable_tracking) == (0.5, 3, True)


@pytest.mark.parametrize("name, value, error, message", [
    ("enable_tracking", 1, TypeError, "enable_tracking must be a bool"),
    ("det_conf_thresh", "0.3", TypeError, "det_conf_thresh must be a number"),
    ("det_conf_thresh", True, TypeError, "must be a number, not a bool"),
    ("min_visible_kpts", 2.5, TypeError, "min_visible_kpts must be an integer"),
    ("min_visible_kpts", 2 ** 40, ValueError, "does not fit in 32 bits"),
    ("det_conf_thresh", 1e300, ValueError, "out of the range of a 32-bit float"),
    ("det_conf_thresh", 10 ** 400, ValueError, "out of the range of a 32-bit float"),  # beyond a double too
    ("det_conf_tresh", 0.3, TypeError, "unexpected keyword argument 'det_conf_tresh'"),
])
def test_wrong_values_are_refused(quick_model, name, value, error, message):
    with pytest.raises(error, match=message):
        vostrel.Detector(quick_model, **{name: value})
    det = vostrel.Detector(quick_model)
    if name in DOCUMENTED_DEFAULTS:
        with pytest.raises(error, match=message):
            setattr(det, name, value)
        assert det.params == DOCUMENTED_DEFAULTS


def test_misspelt_attribute_is_refused(quick_model):
    det = vostrel.Detector(quick_model)
    with pytest.raises(AttributeError):
        det.enable_trackng = True


def test_values_reach_the_detector(default_model, basketball):
    det = vostrel.Detector(default_model)
    base = det(basketball)
    assert len(base.people) >= 2 and all(p.track_id is None for p in base.people)
    assert any((p.keypoints[:, 2] > 0).any() for p in base.people)

    det.det_conf_thresh = 0.99
    assert det(basketball).people == []
    det.det_conf_thresh = 0.25

    det.kpt_score_thresh = 1.0  # no score reaches it: every keypoint is zeroed
    assert all((p.keypoints == 0).all() for p in det(basketball).people)
    det.kpt_score_thresh = 0.45

    det.enable_tracking = True
    ids = [p.track_id for p in det(basketball).people]
    assert len(ids) == len(base.people) and all(type(i) is int for i in ids) and len(set(ids)) == len(ids)

    det.min_visible_kpts = 18  # more than a person has
    failed = det(basketball, posture=True)
    assert failed.code == -2 and failed.posture.code == 4
