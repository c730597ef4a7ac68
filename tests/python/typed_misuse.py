"""Wrong uses of the package that mypy must reject through its stub
(test_types.py): each line that ends in an "expect" comment is one error of
that code. Never run."""
import numpy as np

import vostrel

det = vostrel.Detector(log=5)  # expect: arg-type
det.min_visible_kpts = "3"  # expect: assignment
det.enable_tracking = 1.0  # expect: assignment
result = det(b"\0" * 12)  # expect: arg-type
det(np.zeros((6, 8), np.uint8), format="YUYV")  # expect: arg-type
box = result.people[0].box[4]  # expect: misc
vostrel.Detector(det_conf=0.2)  # expect: call-arg
code: str = vostrel.posture_code("none")  # expect: assignment
info = vostrel.inspect_model(3)  # expect: arg-type
layout: str = info.layout  # expect: assignment
vostrel.PostureTimeline(stable_after=2.0)  # expect: call-arg
vostrel.draw(np.zeros((6, 8, 3), np.uint8), result, line_width="2")  # expect: arg-type
vostrel.draw(np.zeros((6, 8, 3), np.uint8), result, colour=(1, 2, 3))  # expect: call-arg
vostrel.draw(np.zeros((6, 8, 3), np.uint8), info)  # expect: arg-type
