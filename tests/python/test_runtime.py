"""Runtime settings given to a detector, and the report of what its model runs on."""
import numpy as np
import pytest

import vostrel

FRAME = np.full((48, 64, 3), 200, np.uint8)


def test_settings_reach_the_runtime_and_the_report_tells_them(quick_model):
    det = vostrel.Detector(quick_model, log="off", runtime={"num_threads": 2, "fuse_silu": False})
    report = det.runtime_report
    assert report.num_threads == 2
    assert report.setting("num_threads") == vostrel.RuntimeSetting("num_threads", "2", "option", True)
    assert report.setting("fuse_silu")[1:3] == ("0", "option")
    assert report.setting("max_file_bytes").source in ("default", "environment")
    assert report.backend in ("onnxruntime", "opencv") and report.backend_version
    assert repr(report).startswith("RuntimeReport(backend=%r" % report.backend)
    assert (report.model_file, report.precision) == (quick_model, "float32")
    assert det.runtime == {"num_threads": 2, "fuse_silu": False}
    assert det(FRAME).people


def test_backend_can_be_chosen(quick_model):
    det = vostrel.Detector(quick_model, log="off", runtime={"backend": "opencv"})
    report = det.runtime_report
    assert (report.backend, report.requested_backend, report.fallback_reason) == ("opencv", "opencv", None)
    assert det(FRAME).people


@pytest.mark.parametrize("runtime, error, message", [
    ({"num_threads": 0}, ValueError, "^invalid runtime option: num_threads=0$"),
    ({"backend": "gpu"}, ValueError, "^invalid runtime option: backend=gpu$"),
    ({"no_such_setting": 1}, ValueError, "^invalid runtime option: no_such_setting=1$"),
    ({3: 1}, TypeError, "runtime option names are str"),
    ({"num_threads": [2]}, TypeError, "must be a str, int, float or bool"),
    ({"backend": "opencv\0x"}, ValueError, "null byte"),
])
def test_refused_settings_raise_the_librarys_reason(quick_model, runtime, error, message):
    with pytest.raises(error, match=message):
        vostrel.Detector(quick_model, log="off", runtime=runtime)


def test_no_report_once_closed(quick_model):
    det = vostrel.Detector(quick_model, log="off")
    assert det.runtime_report is not None
    det.close()
    assert det.runtime_report is None
