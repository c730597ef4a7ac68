"""vostrel.inspect_model: what the library makes of a model file, as attributes."""
import os
import subprocess

import pytest

import vostrel


def fixture(fixture_dir, name):
    return os.path.join(fixture_dir, name + ".onnx")


def test_default_model_is_described_as_the_detector_runs_it(default_model, capfd):
    info = vostrel.inspect_model(default_model)
    assert (info.model, info.loaded, info.usable, info.reason) == (default_model, True, True, None)
    assert info.layout == "heads" and info.keypoints == 17 and info.posture
    assert (info.input_width, info.input_height, info.input_planar, info.input_float) == (320, 256, True, True)
    assert (info.suppression, info.nms_iou, info.nms_iou_from_model) == (False, None, False)
    assert info.inputs == [vostrel.TensorInfo("image", (1, 3, 256, 320), "float32", False, 1.0, 0)]
    assert [t.name for t in info.outputs] == ["center", "box_scale", "box_offset", "kpt_heatmap", "kpt_regress",
                                              "kpt_offset"]
    assert info.outputs[3].shape == (1, 17, 64, 80)
    assert info.warnings == []
    report = vostrel.Detector(default_model, log="off").runtime_report
    assert (info.runtime.backend, info.runtime.num_threads) == (report.backend, report.num_threads)
    assert capfd.readouterr() == ("", "")  # prints nothing


def test_text_is_what_the_command_line_program_prints(fixture_dir):
    cli = os.environ.get("VOSTREL_TEST_POSE_CLI")
    if not cli:
        pytest.skip("the build has no vostrel-pose")
    for name in ("pose_quantised", "two_outputs", "unknown_operator"):
        path = fixture(fixture_dir, name)
        run = subprocess.run([cli, "--inspect-model", "--model", path], capture_output=True, text=True)
        printed = "".join(line for line in run.stdout.splitlines(True) if not line.startswith("runtime: "))
        assert str(vostrel.inspect_model(path)) == printed, name


@pytest.mark.parametrize("name, fields", [
    ("pose_quantised", dict(usable=True, layout="raw", input_width=32, input_height=32, input_float=True)),
    ("pose_nhwc_uint8", dict(usable=True, layout="raw", input_width=64, input_height=32, input_planar=False,
                             input_float=False)),
    ("with_metadata", dict(usable=True, suppression=True, nms_iou=0.45, nms_iou_from_model=True)),
])
def test_usable_fixtures(fixture_dir, name, fields):
    info = vostrel.inspect_model(fixture(fixture_dir, name))
    assert {key: getattr(info, key) for key in fields} == fields
    assert info.reason is None and info.runtime is not None


def test_quantised_outputs_carry_their_parameters(fixture_dir):
    info = vostrel.inspect_model(fixture(fixture_dir, "pose_quantised"))
    assert info.outputs == [
        vostrel.TensorInfo("box_raw", (1, 4, 21), "int8", True, 0.5, -3),
        vostrel.TensorInfo("cls_raw", (1, 1, 21), "uint8", True, 0.25, 128),
        vostrel.TensorInfo("kpt_raw", (1, 51, 21), "float32", False, 1.0, 0),
    ]


@pytest.mark.parametrize("name, loaded, reason", [
    ("two_outputs", True, "pose engine requires 1 input and 3 outputs, actual input=1, output=2"),
    ("unknown_operator", False, "the runtime refuses the model: "),
    ("int64_output", False, "the runtime refuses the model: "),
    ("no_such_model", False, "the runtime refuses the model: "),
])
def test_unusable_models_say_why(fixture_dir, capfd, name, loaded, reason):
    info = vostrel.inspect_model(fixture(fixture_dir, name))
    assert (info.usable, info.loaded) == (False, loaded)
    assert info.reason.startswith(reason)
    assert str(info).endswith("usable: no: %s\n" % info.reason)
    assert repr(info).startswith("ModelInfo(model=")
    # The runtime report comes from a model the runtime loads; the others have none.
    assert (info.runtime is not None) == loaded
    if not loaded:
        assert info.inputs == [] and info.outputs == [] and info.layout is None
    assert capfd.readouterr() == ("", "")


def test_text_and_report_give_the_file_the_runtime_runs(fixture_dir, monkeypatch):
    # OpenCV DNN has no integer kernels: it runs the float twin an int8 model names.
    monkeypatch.setenv("MODELINFER_BACKEND", "opencv")
    info = vostrel.inspect_model(fixture(fixture_dir, "twin_int8"))
    twin = fixture(fixture_dir, "twin_float")
    assert "\nprecision: float32 (the runtime's backend runs the model's float twin %s)\nlayout: " % twin in str(info)
    assert (info.runtime.model_file, info.runtime.precision) == (twin, "float32")


def test_runtime_settings_change_only_the_report(fixture_dir):
    path = fixture(fixture_dir, "pose_quantised")
    info = vostrel.inspect_model(path, runtime={"backend": "opencv"})
    assert info.runtime.backend == "opencv" and info.runtime.requested_backend == "opencv"
    assert info.usable and info.layout == "raw"
    with pytest.raises(ValueError, match="num_threads"):
        vostrel.inspect_model(path, runtime={"num_threads": 0})


def test_paths_are_checked_like_the_detector_checks_them(fixture_dir):
    path = fixture(fixture_dir, "pose_quantised")
    import pathlib
    assert vostrel.inspect_model(pathlib.Path(path)).usable
    assert vostrel.inspect_model(os.fsencode(path)).model == path
    with pytest.raises(ValueError, match="null byte"):
        vostrel.inspect_model(path + "\0x")
    with pytest.raises(TypeError):
        vostrel.inspect_model(42)
    assert vostrel.inspect_model("").reason == "the model path is empty"
