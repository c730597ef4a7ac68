"""Run inside a moved install tree: checks that the package, the library it
loads and the default model all come from that tree.

Usage: installed_check.py PREFIX LIBDIR DATADIR
"""
import os
import sys

import numpy as np

prefix, libdir, datadir = (os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3])

import vostrel  # noqa: E402

assert os.path.realpath(vostrel.__file__).startswith(prefix + os.sep), vostrel.__file__
want_model = os.path.join(prefix, datadir, "vostrel", "models", "default.onnx")
assert os.path.realpath(vostrel.default_model_path()) == want_model, vostrel.default_model_path()

det = vostrel.Detector()
result = det(np.full((48, 64, 3), 200, np.uint8))
assert result.code == 0 and result.people, result

with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libvostrel.so" in line}
want_lib = os.path.join(prefix, libdir)
assert loaded and all(os.path.realpath(p).startswith(want_lib + os.sep) for p in loaded), loaded
print("installed package ok")
