"""Detectors on separate threads give what they give one after the other."""
import threading

import numpy as np

import vostrel
from conftest import assert_same_result


def frames_of(basketball):
    """Different pictures, so that a mix-up between threads would show."""
    return [basketball, basketball[:, ::-1], basketball[60:420, 80:560], basketball[::2, ::2], basketball[:, :320]]


def run(model, frames, results):
    det = vostrel.Detector(model, enable_tracking=True)
    for frame in frames:
        results.append(det(frame, posture=True))


def test_two_threads_with_two_detectors_equal_sequential_runs(default_model, basketball):
    first = frames_of(basketball) * 2
    second = first[::-1]
    expected_first, expected_second = [], []
    run(default_model, first, expected_first)
    run(default_model, second, expected_second)
    assert any(r.people for r in expected_first)

    got_first, got_second = [], []
    threads = [threading.Thread(target=run, args=(default_model, first, got_first)),
               threading.Thread(target=run, args=(default_model, second, got_second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got_first) == len(first) and len(got_second) == len(second)
    for got, want in zip(got_first + got_second, expected_first + expected_second):
        assert_same_result(got, want)


def test_one_detector_shared_by_threads_takes_calls_in_turn(quick_model):
    det = vostrel.Detector(quick_model)
    frames = [np.full((48, 64, 3), v, np.uint8) for v in (0, 90, 180, 255)]
    expected = [det(f) for f in frames]
    errors = []

    def hammer(offset):
        try:
            for i in range(200):
                k = (i + offset) % len(frames)
                assert_same_result(det(frames[k]), expected[k])
        except AssertionError as e:  # reported from the main thread
            errors.append(e)

    threads = [threading.Thread(target=hammer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
