#!/usr/bin/env python3
"""The C and Python examples of examples/gstreamer read the same results and
posture events of a scripted stream: posture.onnx on red frames shows one
person with no finding, stable ("none") after 2 s of the 3 s.

    examples_test.py EXAMPLES_DIR PLUGIN_DIR POSTURE_MODEL
"""
import atexit
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

EXAMPLES, PLUGIN_DIR, MODEL = (os.path.abspath(a) for a in sys.argv[1:4])

PIPELINE = ("videotestsrc pattern=red num-buffers=30 ! video/x-raw,format=BGR,width=128,height=96,framerate=10/1 ! "
            "vostrelpose model=%s posture=true tracking=true ! appsink name=sink" % MODEL)
EXPECTED = [
    "buffer 0: analysed, 1 people, posture none",
    "  person 0: box 24,8 65x81 score 1.00 track 0 nose 56.0,30.0",
    "event started none from 0 ms",
    "buffer 20: analysed, 1 people, posture none, stable none since 0.0 s",
    "event ended none from 0 ms, 2900 ms",
]


def main():
    work = tempfile.mkdtemp(prefix="vostrel_gst_examples_")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    env = dict(os.environ, GST_PLUGIN_PATH=PLUGIN_DIR, GST_REGISTRY=os.path.join(work, "registry.bin"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gstreamer-app-1.0", "gstreamer-video-1.0"],
                           check=True, capture_output=True, text=True).stdout
    program = os.path.join(work, "read_results")
    subprocess.run([os.environ.get("CC", "cc"), "-Wall", "-Wextra", "-Werror", os.path.join(EXAMPLES, "read_results.c"),
                    "-o", program] + shlex.split(flags), check=True)
    outputs = {}
    for name, command in (("C", [program]), ("Python", ["/usr/bin/python3", os.path.join(EXAMPLES, "read_results.py")])):
        run = subprocess.run(command + [PIPELINE], env=env, capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            print("%s example failed (%d): %s" % (name, run.returncode, run.stderr), file=sys.stderr)
            return 1
        outputs[name] = run.stdout.splitlines()
    # Bus and buffers are read in turn: where an event line falls among the
    # buffer lines depends on how far the stream ran ahead.
    def split(lines):
        return [l for l in lines if not l.startswith("event ")], [l for l in lines if l.startswith("event ")]

    if split(outputs["C"]) != split(outputs["Python"]):
        print("the examples disagree:\n%s\n---\n%s" % ("\n".join(outputs["C"]), "\n".join(outputs["Python"])),
              file=sys.stderr)
        return 1
    missing = [line for line in EXPECTED if line not in outputs["C"]]
    if missing or sum(line.startswith("buffer ") for line in outputs["C"]) != 30:
        print("missing lines %s in:\n%s" % (missing, "\n".join(outputs["C"])), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
