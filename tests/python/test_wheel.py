"""The package as pip users get it: a wheel built from the source tree
without network, installed into a fresh virtual environment, and
`pip install` of the source tree itself."""
import glob
import os
import subprocess
import sys
import zipfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def offline_env(work):
    """An environment in which any attempt to reach a package index fails."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", http_proxy="http://127.0.0.1:9",
               https_proxy="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               no_proxy="", VOSTREL_WHEEL_BUILD_DIR=os.path.join(work, "build"),
               VOSTREL_JOBS=os.environ.get("VOSTREL_JOBS", "2"))
    return env


def run(cmd, env, cwd):
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, "%s\n%s\n%s" % (" ".join(cmd), done.stdout[-4000:], done.stderr[-4000:])
    return done.stdout


def fresh_venv(path, env):
    run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", path], env, os.path.dirname(path))
    return os.path.join(path, "bin", "python")


@pytest.fixture(scope="module")
def work():
    folder = os.environ.get("VOSTREL_TEST_WHEEL_DIR")
    source = os.environ.get("VOSTREL_TEST_SOURCE_DIR")
    if not folder or not source:
        pytest.skip("VOSTREL_TEST_WHEEL_DIR / VOSTREL_TEST_SOURCE_DIR are not set")
    os.makedirs(folder, exist_ok=True)
    return folder, source


def check_in_venv(python, env, cwd, model):
    """Imports and runs the package the venv holds, from outside the source tree."""
    out = run([python, os.path.join(HERE, "venv_check.py"), model], env, cwd)
    assert out.strip().endswith("venv package ok"), out


def test_wheel_builds_offline_and_installs_into_a_fresh_venv(work, quick_model, tmp_path):
    folder, source = work
    env = offline_env(folder)
    dist = os.path.join(folder, "dist")
    for old in glob.glob(os.path.join(dist, "*.whl")):
        os.remove(old)
    run([SYSTEM_PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, source], env, str(tmp_path))
    wheels = glob.glob(os.path.join(dist, "vostrel-*.whl"))
    assert len(wheels) == 1, wheels

    with zipfile.ZipFile(wheels[0]) as whl:
        names = set(whl.namelist())
        symlinks = [i.filename for i in whl.infolist() if (i.external_attr >> 16) & 0o170000 == 0o120000]
    for name in ("vostrel/__init__.py", "vostrel/__init__.pyi", "vostrel/py.typed", "vostrel/lib/libvostrel.so.2",
                 "vostrel/lib/libmodelinfer.so.2", "vostrel/THIRD_PARTY_NOTICES.md"):
        assert name in names, name
    assert any(n.startswith("vostrel/_vostrel.") and n.endswith(".so") for n in names)
    assert not symlinks
    # Each library once, under the name the loader asks for; nothing of the
    # development files or the Debian packages' documents.
    assert not [n for n in names if n.endswith(".so") and n.startswith("vostrel/lib/")]
    assert not [n for n in names if "/share/doc/" in n or "/include/" in n or "/cmake/" in n or n.endswith(".pc")]

    python = fresh_venv(str(tmp_path / "venv"), env)
    run([python, "-m", "pip", "install", "--no-index", wheels[0]], env, str(tmp_path))
    check_in_venv(python, env, str(tmp_path), quick_model)
    # The shipped stub reaches a type checker run for that environment.
    typed = run([sys.executable, "-m", "mypy", "--strict", "--python-executable", python, "--config-file",
                 os.path.join(HERE, "mypy.ini"), "--cache-dir", str(tmp_path / "mypy-cache"),
                 os.path.join(HERE, "typed_usage.py")], env, str(tmp_path))
    assert "Success" in typed


def test_pip_installs_the_source_tree(work, quick_model, tmp_path):
    folder, source = work
    env = offline_env(folder)
    python = fresh_venv(str(tmp_path / "venv"), env)
    # Debian's setuptools from the system: no isolated build environment to
    # fetch it into.
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source], env, str(tmp_path))
    check_in_venv(python, env, str(tmp_path), quick_model)
    listing = run([python, "-m", "pip", "show", "-f", "vostrel"], env, str(tmp_path))
    assert "Version: " in listing and "vostrel/lib/libvostrel.so.2" in listing
