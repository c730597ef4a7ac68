#!/usr/bin/env python3
"""The gst-launch-1.0 lines of docs/gstreamer.md run as written, on the
built plugin, with only what the test machine has not got replaced: the
file they read is a short clip made here, the camera a test source, the
network camera a local RTSP server and the screen a fakesink (after checking
that the elements they replace exist).

    docs_lines_test.py DOC PLUGIN_DIR MODEL_DIR
"""
import atexit
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

DOC, PLUGIN_DIR, MODEL_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def doc_lines():
    with open(DOC) as f:
        return [m.group(1) for m in re.finditer(r"^    (gst-launch-1\.0 .*)$", f.read(), re.M)]


def element_exists(name, env):
    return subprocess.run(["gst-inspect-1.0", "--exists", name], env=env).returncode == 0


def run(line, env, cwd, timeout=180, stop_after=None):
    """Runs a gst-launch-1.0 line; with stop_after, interrupts it then (as Ctrl-C does)."""
    process = subprocess.Popen(shlex.split(line), env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        out, err = process.communicate(timeout=stop_after or timeout)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    return process.returncode, out, err


def analysed_frames(err):
    # One "pose decoded detections" line per analysed frame at GST_DEBUG=vostrel:5.
    return err.count("pose decoded detections")


def documented_properties():
    """The property names in the first column of the doc's table of vostrelpose's properties."""
    with open(DOC) as f:
        text = f.read()
    section = text[text.index("## Properties"):text.index("`vostreloverlay` has")]
    names = []
    for row in re.findall(r"^\| ([^|]+) \|", section, re.M):
        names += re.findall(r"`([a-z-]+)`", row)
    return names


def main():
    # The built plugin loads on its own and has every property the doc lists.
    env = dict(os.environ, GST_PLUGIN_PATH=PLUGIN_DIR)
    inspect = subprocess.run(["gst-inspect-1.0", "vostrelpose"], env=env, capture_output=True, text=True)
    check(inspect.returncode == 0, "gst-inspect-1.0 vostrelpose: " + inspect.stderr)
    names = documented_properties()
    check(len(names) >= 14, "the property table lists the properties (%s)" % names)
    for name in names:
        check(re.search(r"^  %s +: \S" % re.escape(name), inspect.stdout, re.M) is not None,
              "gst-inspect-1.0 vostrelpose documents %s" % name)

    lines = doc_lines()
    by_source = {name: [l for l in lines if (" " + name + " ") in l] for name in ("filesrc", "v4l2src", "rtspsrc")}
    for name, found in by_source.items():
        check(len(found) == 1, "docs/gstreamer.md has one gst-launch-1.0 line with %s (found %d)" % (name, len(found)))
    if failures:
        return 1
    work = tempfile.mkdtemp(prefix="vostrel_gst_docs_")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    env = dict(os.environ, GST_PLUGIN_PATH=PLUGIN_DIR, GST_REGISTRY=os.path.join(work, "registry.bin"),
               GST_DEBUG="vostrel:5", GST_DEBUG_NO_COLOR="1")
    # The shipped model by name from the build tree: the lines name no model.
    check(os.path.isfile(os.path.join(MODEL_DIR, "default.onnx")), "the default model is built")

    # A file: a clip of 20 frames in place of desk.avi.
    made = subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=20", "!",
                           "video/x-raw,width=320,height=240,framerate=10/1", "!", "jpegenc", "!", "avimux", "!",
                           "filesink", "location=desk.avi"], env=env, cwd=work)
    check(made.returncode == 0, "the test clip is made")
    rc, out, err = run(by_source["filesrc"][0], env, work)
    check(rc == 0, "the file line exits 0 (%d): %s" % (rc, err[-2000:]))
    check(analysed_frames(err) == 20, "the file line analyses the clip's 20 frames (%d)" % analysed_frames(err))
    annotated = os.path.join(work, "annotated.avi")
    check(os.path.isfile(annotated) and os.path.getsize(annotated) > 0, "the file line writes annotated.avi")
    rc, _, err = run("gst-launch-1.0 -q filesrc location=annotated.avi ! avidemux ! jpegdec ! fakesink", env, work)
    check(rc == 0, "annotated.avi decodes: " + err[-2000:])

    # A camera: a test source of 3 s at the line's 15 fps in place of the
    # camera; every third frame analysed, and the timeline's first episode
    # on the bus.
    camera = by_source["v4l2src"][0]
    check(element_exists("v4l2src", env), "v4l2src exists")
    line = camera.replace("v4l2src device=/dev/video0", "videotestsrc num-buffers=45")
    check(line != camera, "the camera line reads /dev/video0")
    rc, out, err = run(line, env, work)
    check(rc == 0, "the camera line exits 0 (%d): %s" % (rc, err[-2000:]))
    check(analysed_frames(err) == 15, "the camera line analyses every third of 45 frames (%d)" % analysed_frames(err))
    check("vostrel-posture-event, event=(string)started" in out, "the camera line prints a posture episode: " + out[-2000:])

    # A network camera: a local RTSP server, for 8 s.
    rtsp = by_source["rtspsrc"][0]
    check(element_exists("autovideosink", env), "autovideosink exists")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "rtsp_test_server.py")], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = server.stdout.readline().strip()
        check(port.isdigit(), "the RTSP server started")
        line = rtsp.replace("camera.local:8554", "127.0.0.1:" + port).replace("autovideosink", "fakesink")
        check(line.count("127.0.0.1") == 1 and "fakesink" in line, "the RTSP line names camera.local:8554 and a screen")
        rc, out, err = run(line, env, work, stop_after=8)
        check("ERROR" not in out and "ERROR" not in err.replace("GST_DEBUG", ""),
              "the RTSP line runs without an error: " + (out + err)[-2000:])
        check(analysed_frames(err) >= 3, "the RTSP line analyses frames (%d)" % analysed_frames(err))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
