"""A small host of the package with full annotations: type-checked with
mypy --strict against the package's stub (test_types.py), and run.

Usage: typed_usage.py MODEL
"""
import logging
import sys
from typing import Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import vostrel


def boxes(det: vostrel.Detector, frame: npt.NDArray[np.uint8]) -> List[Tuple[int, int, int, int]]:
    return [person.box for person in det(frame).people]


def nose(person: vostrel.Person) -> Optional[Tuple[float, float]]:
    x, y, score = (float(v) for v in person.keypoints[0])
    return (x, y) if score > 0 else None


def main(model: str) -> int:
    info: vostrel.ModelInfo = vostrel.inspect_model(model)
    if not info.usable:
        print("unusable:", info.reason, file=sys.stderr)
        return 1
    shapes: Dict[str, Tuple[int, ...]] = {t.name: t.shape for t in info.outputs}
    lines: List[Tuple[vostrel.LogLevel, str]] = []
    with vostrel.Detector(model, log=lambda level, text: lines.append((level, text)), runtime={"num_threads": 1},
                          enable_tracking=True, det_conf_thresh=0.3) as det:
        det.min_visible_kpts = 3
        frame = np.full((48, 64, 3), 200, np.uint8)
        found = boxes(det, frame)
        nv12 = np.full((72, 64), 128, np.uint8)
        result = det((nv12[:48], nv12[48:]), posture=True, format="NV12")
        posture: Optional[vostrel.Posture] = result.posture
        timeline = vostrel.PostureTimeline(alert_after_s={"head_down_or_lying": 5.0})
        events: List[vostrel.PostureEvent] = timeline.update(result, 0.0) + timeline.finish(1.0)
        kind, reason = det.last_error
        failed = kind != vostrel.ErrorKind.NONE and bool(reason)
        report: Optional[vostrel.RuntimeReport] = det.runtime_report
        threads = report.num_threads if report is not None else 0
        noses = [nose(p) for p in result.people]
        drawn: npt.NDArray[np.uint8] = vostrel.draw(frame, det(frame), timeline, now_s=1.0, line_width=2,
                                                    track_colours=[(255, 0, 0)] * 8, text_colour=(0, 0, 0))
    print("typed usage ok", len(found), len(shapes), posture is not None, len(events), threads, len(noses),
          vostrel.posture_name(vostrel.POSTURE_AWAY), bool(lines), failed, drawn is frame)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
