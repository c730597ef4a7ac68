"""Run by a virtual environment's interpreter that holds the installed
package (test_wheel.py): the package, its libraries and the runtime all come
from that environment, and the package works there.

Usage: venv_check.py MODEL
"""
import os
import sys

import numpy as np

import vostrel

venv = os.path.realpath(sys.prefix)
package = os.path.dirname(os.path.realpath(vostrel.__file__))
assert package.startswith(venv + os.sep), (package, venv)

det = vostrel.Detector(sys.argv[1], log="off")
result = det(np.full((48, 64, 3), 200, np.uint8))
assert result.code == 0 and result.people, result
info = vostrel.inspect_model(sys.argv[1])
assert info.usable and info.layout == "raw", info

with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line and "/vostrel" in line}
ours = [p for p in loaded if os.path.basename(p).startswith(("libvostrel.so", "libmodelinfer.so", "libonnxruntime"))]
assert ours and all(os.path.realpath(p).startswith(os.path.join(package, "lib") + os.sep) for p in ours), ours
if os.path.exists(os.path.join(package, "lib", "libonnxruntime.so.1")):
    # The wheel's own ONNX Runtime, not one of the system or the build tree.
    assert det.runtime_report.backend == "onnxruntime", det.runtime_report
    assert det.runtime_report.setting("onnxruntime_library").value.startswith(os.path.join(package, "lib")), \
        det.runtime_report.setting("onnxruntime_library")
print("venv package ok")
