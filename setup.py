"""Builds the `vostrel` wheel with the project's own CMake build.

setuptools (Debian's python3-setuptools) is only the frame: one build step
configures and builds the tree with CMake, library only (no tests, tools or
benchmarks), and installs the Python package with the libraries it loads into
the wheel. pyproject.toml names this file's setuptools as the build backend.

Environment: CMAKE_ARGS adds arguments to the configure step (for instance
-DVOSTREL_BUILD_DEFAULT_MODEL=ON to put the default model into the wheel);
VOSTREL_JOBS limits the build to that many jobs; VOSTREL_WHEEL_BUILD_DIR is
the folder of the build (default: build-wheel/ in the source tree), kept
between builds so that the next one is quick.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(Vostrel VERSION (\d+\.\d+\.\d+)", f.read())
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


def copy_package(source, target):
    """Copies the installed package into the wheel's tree, each library once.

    A wheel holds no symbolic links: a library goes in under the name the
    loader asks for (libvostrel.so.2), the file it points to stays out. The
    Debian packages' own documents in share/doc and share/lintian stay out
    too.
    """
    for folder, dirs, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        if rel == "share":
            dirs[:] = [d for d in dirs if d not in ("doc", "lintian")]
        os.makedirs(os.path.join(target, rel), exist_ok=True)
        linked = {os.path.basename(os.path.realpath(os.path.join(folder, f)))
                  for f in files if os.path.islink(os.path.join(folder, f))}
        for f in files:
            if f in linked:
                continue
            shutil.copyfile(os.path.join(folder, f), os.path.join(target, rel, f))
            shutil.copymode(os.path.join(folder, f), os.path.join(target, rel, f))


class CMakePackage(Extension):
    """The compiled part of the package, made by CMake rather than by setuptools."""

    def __init__(self):
        super().__init__("vostrel._vostrel", sources=[])


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        if self.inplace or getattr(self, "editable_mode", False):
            # The extension needs the libraries beside it, which a source
            # tree does not hold; the CMake build tree does.
            raise RuntimeError("editable installs are not supported; for a package that follows the sources, "
                               "build with CMake and use PYTHONPATH=build/python")
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        stage = os.path.join(os.path.abspath(self.build_temp), "stage")
        shutil.rmtree(stage, ignore_errors=True)
        # The package folder of the wheel, with the libraries in lib/ beside
        # it: the CMake install rules give the extension a run path of
        # $ORIGIN/lib and the package the model folder share/vostrel/models.
        package = os.path.join(os.path.abspath(self.build_lib), "vostrel")
        configure = [
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVOSTREL_BUILD_TESTS=OFF", "-DVOSTREL_BUILD_BENCH=OFF", "-DVOSTREL_BUILD_TOOLS=OFF",
            "-DVOSTREL_BUILD_PYTHON=ON",
            "-DVOSTREL_PYTHON=" + sys.executable,
            "-DCMAKE_INSTALL_PREFIX=" + stage,
            "-DVOSTREL_PYTHON_INSTALL_DIR=wheel",
            "-DCMAKE_INSTALL_LIBDIR=wheel/vostrel/lib",
            "-DCMAKE_INSTALL_DATADIR=wheel/vostrel/share",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        jobs = os.environ.get("VOSTREL_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "-j", jobs], check=True)
        for component in ("runtime", "python", "model"):
            subprocess.run(["cmake", "--install", build, "--component", component, "--strip"], check=True)
        for old in ("lib", "share"):  # what an earlier build put there
            shutil.rmtree(os.path.join(package, old), ignore_errors=True)
        copy_package(os.path.join(stage, "wheel", "vostrel"), package)
        # What the bundled libraries and the model carry besides the
        # project's own licence (which the wheel's metadata holds).
        shutil.copyfile(os.path.join(ROOT, "THIRD_PARTY_NOTICES.md"), os.path.join(package, "THIRD_PARTY_NOTICES.md"))
        # setuptools looks for the extension under its own file name.
        built = [f for f in os.listdir(package) if f.startswith("_vostrel.") and f.endswith(".so")]
        if not built:
            raise RuntimeError("CMake installed no _vostrel extension into " + package)
        wanted = self.get_ext_fullpath(ext.name)
        if os.path.abspath(wanted) != os.path.join(package, built[0]):
            os.makedirs(os.path.dirname(wanted), exist_ok=True)
            shutil.copyfile(os.path.join(package, built[0]), wanted)


# Beside the CMake build folders of the scripts, not in build/, which
# scripts/test.sh uses; VOSTREL_WHEEL_BUILD_DIR moves it.
BUILD_BASE = os.path.abspath(os.environ.get("VOSTREL_WHEEL_BUILD_DIR") or os.path.join(ROOT, "build-wheel"))
os.makedirs(BUILD_BASE, exist_ok=True)

setup(
    version=project_version(),
    packages=["vostrel"],
    package_dir={"": "python"},
    ext_modules=[CMakePackage()],
    cmdclass={"build_ext": BuildWithCMake},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
