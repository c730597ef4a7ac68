#!/usr/bin/env bash
# Makes the Debian packages of a build folder (cpack) and tests them the way
# a board meets them: lintian on each (no errors allowed), their fields and
# file layout, then all of them unpacked into a scratch root, where a host
# program is built through find_package and through pkg-config and run, and
# the packaged vostrel-pose runs the packaged default model on a picture, and
# the packaged Python module runs it through a default detector.
# A cross build (arm64) is recognised from its cache: its programs run under
# qemu-user with the build's sysroot.
#
# Usage: scripts/test_packages.sh BUILD_DIR
#   The build must be configured with -DCMAKE_INSTALL_PREFIX=/usr and
#   -DCMAKE_INSTALL_LIBDIR=lib/<multiarch> (scripts/test.sh and
#   scripts/test_arm64.sh do) and built, samples included.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
repo_root="$(pwd)"
build="$(cd "$1" && pwd)"

fail() {
  echo "test_packages: $*" >&2
  exit 1
}

# dpkg-shlibdeps (dpkg-dev) and file for cpack, lintian for the check.
source scripts/common.sh
vostrel_install_packages test_packages dpkg-dev file lintian

cache_value() {
  sed -n "s|^$1:[A-Z]*=||p" "$build/CMakeCache.txt"
}
prefix="$(cache_value CMAKE_INSTALL_PREFIX)"
libdir="$(cache_value CMAKE_INSTALL_LIBDIR)"
# The compiler the build used (a toolchain file sets it outside the cache).
cxx="$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)"
[ -n "$cxx" ] || fail "no C++ compiler recorded in $build"
toolchain="$(cache_value CMAKE_TOOLCHAIN_FILE)"
sysroot="$(cache_value VOSTREL_SYSROOT)"
[ "$prefix" = /usr ] && [[ "$libdir" == lib/*-linux-gnu ]] ||
  fail "$build is laid out as $prefix/$libdir; packages need /usr and lib/<multiarch>"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
with_python="$(cache_value VOSTREL_BUILD_PYTHON)"

# How programs of the build's architecture run here, and how hosts compile.
run_target=()
cross_cmake=()
cross_cxx=()
if [ -n "$toolchain" ]; then
  run_target=(qemu-aarch64-static -L "$sysroot")
  cross_cmake=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVOSTREL_SYSROOT="$sysroot")
  cross_cxx=(--sysroot="$sysroot")
fi

# --- build the packages --------------------------------------------------------
rm -rf "$build/packages"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log" >&2
  fail "cpack failed"
fi
runtime_deb=("$build"/packages/libvostrel2_"$version"_*.deb)
dev_deb=("$build"/packages/libvostrel-dev_"$version"_*.deb)
tools_deb=("$build"/packages/vostrel-tools_"$version"_*.deb)
model_deb=("$build"/packages/vostrel-model-default_"$version"_all.deb)
debs=("${runtime_deb[0]}" "${dev_deb[0]}" "${tools_deb[0]}" "${model_deb[0]}")
if [ "$with_python" = ON ]; then
  python_deb=("$build"/packages/python3-vostrel_"$version"_*.deb)
  debs+=("${python_deb[0]}")
fi
# The GStreamer plugin's package, when the build made the plugin.
gst_deb=()
if [ "$(cache_value VOSTREL_BUILD_GSTREAMER)" = ON ]; then
  gst_deb=("$build"/packages/gstreamer1.0-vostrel_"$version"_*.deb)
  debs+=("${gst_deb[0]}")
fi
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
done
arch="$(dpkg-deb -f "${runtime_deb[0]}" Architecture)"
multiarch="${libdir#lib/}"

# --- fields and layout -----------------------------------------------------------
field_has() {  # DEB FIELD TEXT
  local value
  value="$(dpkg-deb -f "$1" "$2")"
  [[ "$value" == *"$3"* ]] || fail "$(basename "$1"): $2 is '$value', expected it to hold '$3'"
}
field_has "${runtime_deb[0]}" Depends "libc6"
field_has "${runtime_deb[0]}" Depends "libopencv-core406"
field_has "${runtime_deb[0]}" Depends "libopencv-dnn406"
field_has "${dev_deb[0]}" Depends "libvostrel2 (= $version)"
field_has "${tools_deb[0]}" Depends "libvostrel2 (= $version)"
field_has "${tools_deb[0]}" Depends "libopencv-videoio406"
field_has "${tools_deb[0]}" Recommends "vostrel-model-default"
field_has "${tools_deb[0]}" Depends "libmosquitto1"
field_has "${tools_deb[0]}" Architecture "$arch"
field_has "${model_deb[0]}" Architecture "all"
if [ "$with_python" = ON ]; then
  field_has "${python_deb[0]}" Depends "libvostrel2 (= $version)"
  field_has "${python_deb[0]}" Depends "python3-numpy"
  field_has "${python_deb[0]}" Depends "python3 (>= 3."
  field_has "${python_deb[0]}" Recommends "vostrel-model-default"
  field_has "${python_deb[0]}" Architecture "$arch"
fi
if [ ${#gst_deb[@]} -ne 0 ]; then
  field_has "${gst_deb[0]}" Depends "libvostrel2 (= $version)"
  field_has "${gst_deb[0]}" Depends "libgstreamer1.0-0"
  field_has "${gst_deb[0]}" Depends "libgstreamer-plugins-base1.0-0"
  field_has "${gst_deb[0]}" Recommends "vostrel-model-default"
  field_has "${gst_deb[0]}" Architecture "$arch"
fi

contents_have() {  # DEB PATH...
  local deb="$1" listing path
  shift
  listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for path in "$@"; do
    grep -qxF "./$path" <<<"$listing" || fail "$(basename "$deb") lacks /$path"
  done
}
contents_have "${runtime_deb[0]}" "usr/lib/$multiarch/libvostrel.so.2" "usr/lib/$multiarch/libmodelinfer.so.2" \
  "usr/lib/$multiarch/libonnxruntime.so.1" "usr/lib/$multiarch/onnxruntime/LICENSE" \
  usr/share/doc/libvostrel2/copyright usr/share/doc/libvostrel2/changelog.gz
contents_have "${dev_deb[0]}" usr/include/vostrel/vostrel.h "usr/lib/$multiarch/libvostrel.so" \
  "usr/lib/$multiarch/cmake/Vostrel/VostrelConfig.cmake" "usr/lib/$multiarch/pkgconfig/vostrel.pc" \
  usr/share/doc/libvostrel-dev/copyright
contents_have "${tools_deb[0]}" usr/bin/vostrel-pose usr/bin/vostrel-report usr/share/doc/vostrel-tools/copyright \
  usr/share/doc/vostrel-tools/vostrel-report.md "lib/systemd/system/vostrel-pose@.service" \
  usr/share/doc/vostrel-tools/fleet.md usr/share/doc/vostrel-tools/examples/camera.conf
contents_have "${model_deb[0]}" usr/share/vostrel/models/default.onnx usr/share/vostrel/models/default_float.onnx \
  usr/share/vostrel/models/crowd.onnx usr/share/vostrel/models/crowd_float.onnx \
  usr/share/doc/vostrel-model-default/copyright
if [ "$with_python" = ON ]; then
  pydir=usr/lib/python3/dist-packages/vostrel
  contents_have "${python_deb[0]}" "$pydir/__init__.py" "$pydir/__init__.pyi" "$pydir/py.typed" \
    usr/share/doc/python3-vostrel/copyright
  # The extension is named for the target's interpreter ABI.
  grep -q "/$pydir/_vostrel\.cpython-3[0-9]*-$multiarch\.so$" <<<"$(dpkg-deb -c "${python_deb[0]}")" ||
    fail "$(basename "${python_deb[0]}") has no _vostrel extension for $multiarch"
fi
if [ ${#gst_deb[@]} -ne 0 ]; then
  contents_have "${gst_deb[0]}" "usr/lib/$multiarch/gstreamer-1.0/libgstvostrel.so" \
    usr/share/doc/gstreamer1.0-vostrel/copyright usr/share/doc/gstreamer1.0-vostrel/gstreamer.md
fi
# Dependencies come from the binaries of the package's own architecture.
dpkg-deb -I "${runtime_deb[0]}" shlibs | grep -q "^libvostrel 2 libvostrel2 (>= $version)" ||
  fail "libvostrel2 has no shlibs entry for libvostrel"

# --- lintian ---------------------------------------------------------------------
# Errors fail the run; the warnings that stay are listed in README.md.
if ! lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$build/lintian.log" 2>&1; then
  cat "$build/lintian.log" >&2
  fail "lintian found errors"
fi
sed 's/^/test_packages: lintian: /' "$build/lintian.log"

# --- from a tree of group-writable files -------------------------------------------
# A release tarball made with git archive unpacks as 0664; the control files
# of packages made from it must still have Debian's modes.
loose="$build/packages/loose"
rm -rf "$loose"
mkdir -p "$loose"
install -m 0664 cmake/debian/triggers "$loose/triggers"
if ! (cd "$build" && cpack -G DEB -B "$loose" -D CPACK_COMPONENTS_ALL=runtime \
  -D CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA="$loose/triggers" >"$loose/cpack.log" 2>&1); then
  cat "$loose/cpack.log" >&2
  fail "cpack of a group-writable tree failed"
fi
loose_deb=("$loose"/libvostrel2_"$version"_*.deb)
[ -f "${loose_deb[0]}" ] || fail "cpack of a group-writable tree made no libvostrel2 package"
modes="$(dpkg-deb --ctrl-tarfile "${loose_deb[0]}" | tar -tvf - | awk '$1 !~ /^d/ {print $1, $NF}')"
while read -r mode file; do
  case "$file" in
    ./postinst | ./postrm | ./preinst | ./prerm) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "a group-writable tree gives control file $file the mode $mode, not $want"
done <<<"$modes"
grep -q ' ./triggers$' <<<"$modes" || fail "the runtime package from a group-writable tree has no triggers file"
lintian --fail-on error --tags control-file-has-bad-permissions "${loose_deb[0]}" >"$loose/lintian.log" 2>&1 ||
  { cat "$loose/lintian.log" >&2; fail "lintian: bad control file permissions from a group-writable tree"; }
rm -rf "$loose"

# --- unpacked, used by hosts -----------------------------------------------------
root="$build/packages/root"
work="$build/packages/work"
rm -rf "$root" "$work"
mkdir -p "$root" "$work"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
done

if [ -n "$toolchain" ]; then
  # Cross: the unpacked tree is a second root beside the sysroot.
  find_args=(-DCMAKE_FIND_ROOT_PATH="$root" -DCMAKE_PREFIX_PATH=/usr)
else
  find_args=(-DCMAKE_PREFIX_PATH="$root/usr")
fi
cmake -S tests/package/host -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" "${cross_cmake[@]}" "${find_args[@]}" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package host: configure failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package host: build failed"; }
out="$(env -u LD_LIBRARY_PATH "${run_target[@]}" "$work/cmake/host" "$work/no-such-model.onnx")"
grep -qx "host ok" <<<"$out" || fail "find_package host printed: $out"

read -r -a pc_flags <<<"$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR \
  PKG_CONFIG_LIBDIR="$root/usr/$libdir/pkgconfig" pkg-config --cflags --libs vostrel)"
[[ " ${pc_flags[*]} " != *rpath* ]] || fail "pkg-config gives hosts a run path into the system folder: ${pc_flags[*]}"
"$cxx" "${cross_cxx[@]}" -std=c++17 tests/package/host/host.cpp -o "$work/host-pc" "${pc_flags[@]}"
# Installed on a board, the library is in a folder the loader searches anyway;
# unpacked here, it is not.
out="$(env LD_LIBRARY_PATH="$root/usr/$libdir" "${run_target[@]}" "$work/host-pc" "$work/no-such-model.onnx")"
grep -qx "host ok" <<<"$out" || fail "pkg-config host printed: $out"

# The packaged program with the packaged model on a picture with people, on
# each backend (OpenCV DNN runs the int8 default's float twin beside it).
for backend in opencv onnxruntime; do
  json="$(env -u LD_LIBRARY_PATH MODELINFER_BACKEND=$backend "${run_target[@]}" "$root/usr/bin/vostrel-pose" --quiet \
    --model "$root/usr/share/vostrel/models/default.onnx" "$build/samples/basketball1.png")"
  [[ "$json" == *'"code":0'* && "$json" == *'"box":['* ]] || fail "packaged vostrel-pose ($backend) printed: $json"
done
# ... and the packaged report on what it wrote.
page="$(env -u LD_LIBRARY_PATH "${run_target[@]}" "$root/usr/bin/vostrel-report" <<<"$json")"
[[ "$page" == '<!DOCTYPE html>'* && "$page" == *'basketball1.png'* ]] || fail "packaged vostrel-report printed: $page"

# The packaged Python module with the packaged model, run by the target's
# own interpreter (the sysroot's under qemu for arm64).
if [ "$with_python" = ON ]; then
  python_target=/usr/bin/python3
  [ -z "$toolchain" ] || python_target="$sysroot/usr/bin/python3"
  /usr/bin/python3 -c 'import sys, cv2, numpy; numpy.save(sys.argv[2], cv2.imread(sys.argv[1]))' \
    "$build/samples/basketball1.png" "$work/basketball1.npy"
  out="$(env -u LD_LIBRARY_PATH -u PYTHONHOME PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
    "${run_target[@]}" "$python_target" "$repo_root/tests/package/python_check.py" "$root" "$work/basketball1.npy" 2>&1)" ||
    fail "packaged Python module failed: $out"
  grep -q "^python package ok" <<<"$out" || fail "packaged Python module printed: $out"
  echo "test_packages: $(grep "^python package ok" <<<"$out")"
fi

# The packaged plugin, found through GST_PLUGIN_PATH, with the packaged
# default model found by name from the plugin's folder. A cross build runs
# the sysroot's GStreamer, scanning its plugins in process.
if [ ${#gst_deb[@]} -ne 0 ]; then
  gst_env=(GST_PLUGIN_PATH="$root/usr/lib/$multiarch/gstreamer-1.0" GST_REGISTRY="$work/gst-registry.bin")
  gst_bin=/usr/bin
  if [ -n "$toolchain" ]; then
    gst_env+=(GST_REGISTRY_FORK=no GST_PLUGIN_SYSTEM_PATH_1_0="$sysroot/usr/lib/$multiarch/gstreamer-1.0")
    gst_bin="$sysroot/usr/bin"
  fi
  inspect="$(env -u LD_LIBRARY_PATH "${gst_env[@]}" "${run_target[@]}" "$gst_bin/gst-inspect-1.0" vostrel 2>&1)" ||
    fail "gst-inspect-1.0 vostrel failed: $inspect"
  [[ "$inspect" == *vostrelpose* && "$inspect" == *vostreloverlay* ]] || fail "gst-inspect-1.0 vostrel printed: $inspect"
  launch="$(env -u LD_LIBRARY_PATH "${gst_env[@]}" "${run_target[@]}" "$gst_bin/gst-launch-1.0" -q videotestsrc \
    num-buffers=3 ! video/x-raw,format=NV12,width=320,height=240 ! vostrelpose posture=true ! vostreloverlay ! \
    fakesink 2>&1)" || fail "the packaged plugin did not run: $launch"
fi

echo "test_packages: $arch packages pass: $(cd "$build/packages" && echo *.deb)"
