"""Failures raise exceptions that carry the library's own reason."""
import os
import pathlib

import numpy as np
import pytest

import vostrel


@pytest.mark.parametrize("model, reason", [
    ("", "people pose engine path is empty"),
    ("no-such-model.onnx", "people pose init failed: "),
    ("two_outputs.onnx", "pose engine requires 1 input and 3 outputs, actual input=1, output=2"),
])
def test_init_failure_raises_the_librarys_reason(fixture_dir, capfd, model, reason):
    path = os.path.join(fixture_dir, model) if model else ""
    with pytest.raises(vostrel.InitError) as caught:
        vostrel.Detector(path, log="default")
    assert str(caught.value).startswith(reason)
    assert caught.value.reason == str(caught.value)
    assert caught.value.model == path
    # The library's line still reaches standard error on its own route.
    assert str(caught.value) + "\n" in capfd.readouterr().err


def test_bad_normalisation_variable_raises_value_error(quick_model, monkeypatch):
    monkeypatch.setenv("VOSTREL_MEAN", "1,,2")
    with pytest.raises(ValueError, match="VOSTREL_MEAN and VOSTREL_STD must be comma-separated numbers"):
        vostrel.Detector(quick_model)


def test_no_default_model_raises_file_not_found(monkeypatch):
    monkeypatch.setattr(vostrel, "default_model_path", lambda: None)
    with pytest.raises(FileNotFoundError, match="no default model installed"):
        vostrel.Detector()


def test_model_may_be_a_path_object(quick_model):
    assert vostrel.Detector(pathlib.Path(quick_model)).model == quick_model
    assert vostrel.Detector(os.fsencode(quick_model)).model == quick_model


def test_path_with_a_null_byte_is_refused_not_cut(quick_model):
    with pytest.raises(ValueError, match="null byte"):
        vostrel.Detector(quick_model + "\0.txt")


def test_closed_detector_refuses_frames(quick_model):
    frame = np.zeros((8, 8, 3), np.uint8)
    with vostrel.Detector(quick_model) as det:
        assert det(frame).code == 0
    assert repr(det).endswith(", closed)")
    with pytest.raises(RuntimeError, match="the detector is closed"):
        det(frame)
    det.close()  # twice is harmless


@pytest.mark.parametrize("model, kind", [
    ("", vostrel.ErrorKind.INVALID_ARGUMENT),
    ("no-such-model.onnx", vostrel.ErrorKind.MODEL_LOAD),
    ("two_outputs.onnx", vostrel.ErrorKind.UNSUPPORTED_MODEL),
])
def test_init_error_names_what_failed(fixture_dir, model, kind):
    with pytest.raises(vostrel.InitError) as caught:
        vostrel.Detector(os.path.join(fixture_dir, model) if model else "", log="off")
    assert caught.value.kind == kind
    assert caught.value.reason and str(caught.value) == caught.value.reason


def test_reason_survives_a_log_that_drops_it(fixture_dir, monkeypatch, capfd):
    monkeypatch.setenv("VOSTREL_LOG", "off")
    with pytest.raises(vostrel.InitError) as caught:
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"))
    assert caught.value.reason.startswith("pose engine requires 1 input and 3 outputs, actual input=1, output=2")
    assert str(caught.value).startswith(caught.value.reason)
    assert capfd.readouterr() == ("", "")


def test_last_error_tells_a_frames_failures_apart(default_model):
    det = vostrel.Detector(default_model, log="off")
    assert det.last_error == (vostrel.ErrorKind.NONE, "")
    empty = np.zeros((64, 64, 3), np.uint8)
    assert det(empty, posture=True).code == -2
    assert det.last_error == (vostrel.ErrorKind.NO_USABLE_PERSON, "姿态检测失败！")
    assert det(empty).code == 0
    assert det.last_error == (vostrel.ErrorKind.NONE, "")
    det.close()
    assert det.last_error == (vostrel.ErrorKind.NONE, "")


def test_init_error_says_what_to_do_where_the_library_can(fixture_dir):
    with pytest.raises(vostrel.InitError) as caught:
        vostrel.Detector(os.path.join(fixture_dir, "two_outputs.onnx"), log="off")
    assert caught.value.hint == ("pose model layouts accepted: raw (3 outputs), dense (1 output), "
                                 "suppressed (1 output), heads (6 outputs)")
    assert caught.value.hint not in str(caught.value)  # the message stays the reason
    with pytest.raises(vostrel.InitError) as caught:
        vostrel.Detector(os.path.join(fixture_dir, "symbolic_height.onnx"), log="off")
    assert caught.value.hint is None
    assert 'invalid model data or metadata (input images: dimension 2 is symbolic ("height"); ' in caught.value.reason
