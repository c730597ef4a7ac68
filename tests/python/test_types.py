"""The package's types: its stub matches the module, and mypy --strict
accepts typed hosts (the example, typed_usage.py) and rejects wrong uses."""
import os
import re
import subprocess
import sys

import pytest

import vostrel

HERE = os.path.dirname(os.path.abspath(__file__))


def run_mypy(tmp_path, *files):
    """mypy --strict with Debian's mypy, the package found where Python imports it from."""
    package_root = os.path.dirname(os.path.dirname(vostrel.__file__))
    env = dict(os.environ, MYPYPATH=package_root)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", os.path.join(HERE, "mypy.ini"),
                           "--cache-dir", str(tmp_path / "mypy-cache"), "--no-error-summary", *files],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path))


def test_stub_matches_the_module():
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vostrel", "--allowlist",
                          os.path.join(HERE, "stubtest_allowlist.txt")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    package = os.path.dirname(vostrel.__file__)
    assert os.path.isfile(os.path.join(package, "__init__.pyi")) and os.path.isfile(os.path.join(package, "py.typed"))


def test_strict_accepts_the_example_and_a_typed_host(tmp_path, quick_model):
    example = os.path.join(os.environ["VOSTREL_TEST_EXAMPLES_DIR"], "webcam_or_video.py")
    typed = os.path.join(HERE, "typed_usage.py")
    run = run_mypy(tmp_path, example, typed)
    assert run.returncode == 0, run.stdout + run.stderr
    # What is type-checked also runs.
    done = subprocess.run([sys.executable, typed, quick_model], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.startswith("typed usage ok"), done.stdout + done.stderr


def test_strict_rejects_wrong_uses(tmp_path):
    misuse = os.path.join(HERE, "typed_misuse.py")
    expected = set()
    with open(misuse) as f:
        for number, line in enumerate(f, 1):
            found = re.search(r"# expect: ([a-z-]+)$", line.rstrip())
            if found:
                expected.add((number, found.group(1)))
    assert len(expected) >= 10
    run = run_mypy(tmp_path, misuse)
    reported = {(int(m.group(1)), m.group(2))
                for m in re.finditer(r"^[^:\n]+:(\d+): error: .*\[([a-z-]+)\]$", run.stdout, re.M)}
    assert reported == expected, run.stdout
