"""Where the library's diagnostic lines go, per detector."""
import logging
import os

import numpy as np
import pytest

import vostrel

FRAME = np.full((48, 64, 3), 200, np.uint8)


def test_by_default_the_library_prints_as_it_always_does(quick_model, capfd):
    det = vostrel.Detector(quick_model)
    det(FRAME)
    out = capfd.readouterr().out
    assert "Vostrel SDK Version: v_2.4-people-pose" in out
    assert "pose decoded detections: " in out


def test_off_silences_everything_but_the_exception(fixture_dir, quick_model, capfd):
    det = vostrel.Detector(quick_model, log="off")
    assert det(FRAME).people
    det.close()
    with pytest.raises(vostrel.InitError, match="^pose engine requires 1 input and 3 outputs"):
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"), log="off")
    assert capfd.readouterr() == ("", "")


def test_callable_gets_every_line_with_its_level(fixture_dir, quick_model, capfd):
    lines = []
    det = vostrel.Detector(quick_model, log=lambda level, text: lines.append((level, text)))
    assert lines[0] == (vostrel.LogLevel.INFO, "\nVostrel SDK Version: v_2.4-people-pose\n")
    del lines[:]
    det(FRAME)
    assert [level for level, _ in lines] == [vostrel.LogLevel.INFO] * len(lines)
    assert any(text.startswith("pose decoded detections: ") for _, text in lines)

    errors = []
    with pytest.raises(vostrel.InitError):
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"),
                         log=lambda level, text: errors.append((level, text)))
    assert [e for e in errors if e[0] == vostrel.LogLevel.ERROR] == [
        (vostrel.LogLevel.ERROR, "pose engine requires 1 input and 3 outputs, actual input=1, output=2")]
    assert capfd.readouterr() == ("", "")


def test_logger_gets_info_and_error_records(quick_model, caplog):
    logger = logging.getLogger("vostrel-test")
    with caplog.at_level(logging.INFO, logger="vostrel-test"):
        det = vostrel.Detector(quick_model, log=logger)
        det(FRAME, posture=True)
        det.min_visible_kpts = 100
        det(FRAME, posture=True)  # no usable person: an error line
    levels = {r.levelno for r in caplog.records}
    assert levels == {logging.INFO, logging.ERROR}
    assert det.log is logger


def test_log_can_be_changed_between_frames(quick_model, capfd):
    lines = []
    det = vostrel.Detector(quick_model, log="off")
    det.log = lambda level, text: lines.append(text)
    det(FRAME)
    assert lines
    det.log = None
    capfd.readouterr()
    det(FRAME)
    assert "pose decoded detections: " in capfd.readouterr().out


def test_failing_or_reentrant_handler_does_not_stop_the_call(quick_model, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    det = vostrel.Detector(quick_model, log="off")
    expected = det(FRAME)

    def bad(level, text):
        raise ValueError("handler failed")

    det.log = bad
    assert len(det(FRAME).people) == len(expected.people)
    assert unraisable and isinstance(unraisable[0].exc_value, ValueError)

    del unraisable[:]
    det.log = lambda level, text: det(FRAME)  # would wait for itself
    assert len(det(FRAME).people) == len(expected.people)
    assert unraisable and "cannot call the detector" in str(unraisable[0].exc_value)


def test_wrong_log_value_is_refused(quick_model):
    with pytest.raises(TypeError, match="log must be None"):
        vostrel.Detector(quick_model, log=42)


def test_init_failure_without_a_visible_reason_says_where_it_went(fixture_dir, monkeypatch, capfd):
    monkeypatch.setenv("VOSTREL_LOG", "off")
    with pytest.raises(vostrel.InitError, match="the library's reason went to VOSTREL_LOG=off"):
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"))
    assert capfd.readouterr() == ("", "")
