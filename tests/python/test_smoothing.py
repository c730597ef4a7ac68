"""Detector(smooth=...): keypoint smoothing of tracked people."""
import os

import cv2
import numpy as np
import pytest

import vostrel


def vtest_frames(sample_dir, count):
    capture = cv2.VideoCapture(os.path.join(sample_dir, "vtest.avi"))
    frames = []
    while len(frames) < count:
        ok, frame = capture.read()
        assert ok
        frames.append(frame)
    return frames


def test_smoothing_filters_the_tracked_keypoints(default_model, sample_dir):
    plain = vostrel.Detector(default_model, log="off", enable_tracking=True)
    smooth = vostrel.Detector(default_model, log="off", enable_tracking=True, smooth=True)
    assert plain.smooth is None
    assert smooth.smooth == vostrel.SMOOTHING_DEFAULTS
    assert "smooth=True" in repr(smooth)
    changed = 0
    for i, frame in enumerate(vtest_frames(sample_dir, 12)):
        a, b = plain(frame, posture=True), smooth(frame, posture=True)
        assert [p.box for p in a.people] == [p.box for p in b.people]  # boxes are never changed
        assert [p.track_id for p in a.people] == [p.track_id for p in b.people]
        if not a.people:
            continue
        ka, kb = a.people[0].keypoints, b.people[0].keypoints
        if i == 0:
            # The first frame of a track is taken as it is.
            np.testing.assert_array_equal(ka, kb)
            continue
        both = (ka[:, 2] > 0) & (kb[:, 2] > 0)
        # Filtered, not moved somewhere else: within a few pixels of the decoded place.
        assert np.all(np.abs(ka[both, :2] - kb[both, :2]) < 15.0)
        changed += int(not np.array_equal(ka, kb))
    assert changed >= 8


def test_settings_are_checked(quick_model):
    with pytest.raises(ValueError, match="smooth needs enable_tracking=True"):
        vostrel.Detector(quick_model, smooth=True)
    with pytest.raises(TypeError, match="unknown smoothing setting 'cutoff'"):
        vostrel.Detector(quick_model, enable_tracking=True, smooth={"cutoff": 1.0})
    with pytest.raises(TypeError, match="must be a number"):
        vostrel.Detector(quick_model, enable_tracking=True, smooth={"beta": "1"})
    with pytest.raises(TypeError, match="must be True, False or a dict"):
        vostrel.Detector(quick_model, enable_tracking=True, smooth="on")
    with pytest.raises(ValueError, match="frame_interval_s must be a number of seconds from 1e-06 to 3600"):
        vostrel.Detector(quick_model, log="off", enable_tracking=True, smooth={"frame_interval_s": 0})

    det = vostrel.Detector(quick_model, log="off", enable_tracking=True,
                           smooth={"frame_interval_s": np.float32(0.04), "beta": 2})
    assert det.smooth == dict(vostrel.SMOOTHING_DEFAULTS, frame_interval_s=pytest.approx(0.04), beta=2.0)
    assert vostrel.Detector(quick_model, smooth=False).smooth is None
