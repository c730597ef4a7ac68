"""Where the library's diagnostic lines go, per detector."""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

import vostrel

FRAME = np.full((48, 64, 3), 200, np.uint8)


def test_default_route_prints_as_the_library_always_does(quick_model, capfd):
    det = vostrel.Detector(quick_model, log="default")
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
    det.log = "default"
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


@pytest.mark.parametrize("log", [None, "default"])
def test_init_failure_without_a_visible_reason_says_where_it_went(fixture_dir, monkeypatch, capfd, log):
    monkeypatch.setenv("VOSTREL_LOG", "off")
    with pytest.raises(vostrel.InitError, match="the library's reason went to VOSTREL_LOG=off"):
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"), log=log)
    assert capfd.readouterr() == ("", "")


def test_by_default_lines_are_records_of_the_vostrel_logger(fixture_dir, quick_model, caplog, capfd):
    """Banners and per-frame lines at DEBUG, a failure the call goes on after at WARNING, the others at
    ERROR; nothing on standard output."""
    with caplog.at_level(logging.DEBUG, logger="vostrel"):
        det = vostrel.Detector(quick_model)
        for _ in range(10):
            det(FRAME)
        det.min_visible_kpts = 100
        assert det(FRAME, posture=True).code == -2  # nobody usable for posture
        with pytest.raises(vostrel.InitError) as refused:
            vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"))
        vostrel.Detector(os.path.join(os.path.dirname(fixture_dir), "layouts", "dense_one_keypoint.onnx"))
    assert capfd.readouterr().out == ""
    assert {r.name for r in caplog.records} == {"vostrel"}
    by_level = {level: [r.getMessage() for r in caplog.records if r.levelno == level]
                for level in (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)}
    assert "Vostrel SDK Version: v_2.4-people-pose" in by_level[logging.DEBUG]  # without the banner's blank lines
    assert len([m for m in by_level[logging.DEBUG] if m.startswith("pose decoded detections: ")]) == 11
    assert by_level[logging.INFO] == []
    assert by_level[logging.WARNING] == [
        "\u59ff\u6001\u68c0\u6d4b\u5931\u8d25\uff01",
        "warning: pose model has 1 keypoints, not the 17 COCO keypoints: posture classification is refused"]
    assert by_level[logging.ERROR] == [refused.value.reason]


def test_a_plain_script_prints_only_failures_and_nothing_on_stdout(quick_model):
    """Without any logging set-up, Python prints WARNING and above on standard error; with one, the
    records follow it."""
    script = """
import logging, sys
import numpy as np
import vostrel
if sys.argv[2] == "configured":
    logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(name)s %(message)s")
det = vostrel.Detector(sys.argv[1])
frame = np.full((48, 64, 3), 200, np.uint8)
for _ in range(10):
    det(frame)
det.min_visible_kpts = 100
det(frame, posture=True)
det.close()
"""
    env = {k: v for k, v in os.environ.items() if k != "VOSTREL_LOG"}
    plain = subprocess.run([sys.executable, "-c", script, quick_model, "plain"], capture_output=True, text=True,
                           env=env)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout == ""
    assert plain.stderr == "\u59ff\u6001\u68c0\u6d4b\u5931\u8d25\uff01\n"
    configured = subprocess.run([sys.executable, "-c", script, quick_model, "configured"], capture_output=True,
                                text=True, env=env)
    assert configured.returncode == 0 and configured.stdout == ""
    lines = configured.stderr.splitlines()
    assert "DEBUG vostrel Vostrel SDK Version: v_2.4-people-pose" in lines
    assert len([line for line in lines if line.startswith("DEBUG vostrel pose decoded detections: ")]) == 11
    assert "WARNING vostrel \u59ff\u6001\u68c0\u6d4b\u5931\u8d25\uff01" in lines
    assert "DEBUG vostrel Vostrel SDK uninit success" in lines


@pytest.mark.parametrize("setting, stream", [("stderr", "err"), ("default", "out")])
def test_vostrel_log_set_in_the_environment_keeps_its_route(quick_model, monkeypatch, capfd, caplog, setting,
                                                            stream):
    monkeypatch.setenv("VOSTREL_LOG", setting)
    with caplog.at_level(logging.DEBUG, logger="vostrel"):
        det = vostrel.Detector(quick_model)
        det(FRAME)
    assert "pose decoded detections: " in getattr(capfd.readouterr(), stream)
    assert caplog.records == []
    assert det.log is None
