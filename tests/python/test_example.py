"""The example program runs on the sample video without a window."""
import os
import subprocess
import sys

import cv2


def test_example_annotates_the_sample_video(default_model, sample_dir, tmp_path):
    examples = os.environ["VOSTREL_TEST_EXAMPLES_DIR"]
    out = tmp_path / "annotated.avi"
    run = subprocess.run(
        [sys.executable, os.path.join(examples, "webcam_or_video.py"), os.path.join(sample_dir, "vtest.avi"),
         "--model", default_model, "--posture", "--track", "--no-window", "--max-frames", "6", "-o", str(out)],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "frames: 6" in run.stderr
    assert "pose decoded detections" not in run.stdout  # the example keeps the library quiet

    source, written = cv2.VideoCapture(os.path.join(sample_dir, "vtest.avi")), cv2.VideoCapture(str(out))
    count, changed = 0, 0
    while True:
        ok, frame = written.read()
        if not ok:
            break
        ok, original = source.read()
        assert ok and frame.shape == original.shape
        count += 1
        changed += int(cv2.absdiff(frame, original).max() > 100)  # drawings, not codec noise
    assert count == 6
    assert changed > 0
