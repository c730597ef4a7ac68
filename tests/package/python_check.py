"""Run by the package test (scripts/test_packages.sh) with the packages
unpacked into a scratch root: the packaged Python module, the library it
loads and the default model all come from that root, and a default detector
finds the people of a picture there.

Usage: python_check.py ROOT FRAME.npy   (FRAME: a BGR picture saved by numpy)
"""
import os
import sys

import numpy as np

root = os.path.realpath(sys.argv[1])

import vostrel  # noqa: E402

package = os.path.dirname(os.path.realpath(vostrel.__file__))
assert package == os.path.join(root, "usr", "lib", "python3", "dist-packages", "vostrel"), package
for name in ("__init__.pyi", "py.typed"):
    assert os.path.isfile(os.path.join(package, name)), name
model = vostrel.default_model_path()
assert model and os.path.realpath(model) == os.path.join(root, "usr", "share", "vostrel", "models", "default.onnx"), model

det = vostrel.Detector()
result = det(np.load(sys.argv[2]), posture=True)
assert result.code == 0 and result.people and result.posture is not None, result

with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libvostrel.so" in line}
assert loaded and all(os.path.realpath(p).startswith(os.path.join(root, "usr", "lib") + os.sep) for p in loaded), loaded
print("python package ok: %d people" % len(result.people))
