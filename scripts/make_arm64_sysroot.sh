#!/usr/bin/env bash
# Makes the arm64 sysroot that cross builds compile and link against, and
# that qemu-user runs the arm64 test programs in: Debian's arm64 -dev packages
# of the build unpacked into DIR (never installed, so the build machine's own
# packages are left alone). A sysroot whose stamp matches is reused as it is.
#
# Usage: scripts/make_arm64_sysroot.sh DIR
#   VOSTREL_ARM64_APT_SOURCES  apt sources file to fetch from (default: the
#                              machine's own, so versions match the host's)
#
# Needs mmdebstrap and dpkg-deb (scripts/test_arm64.sh installs them).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$(dirname "$1")"
dir="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

suite=bookworm
packages=(
  libc6-dev libstdc++-12-dev
  libopencv-dev
  libonnx-dev libprotobuf-dev
  nlohmann-json3-dev libcli11-dev libmosquitto-dev
  libgtest-dev libgmock-dev
  python3-dev pybind11-dev python3-numpy
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-tools
)
# The last two are for the GStreamer plugin's tests under qemu: the
# elements its pipelines use, and the package test's gst-inspect-1.0 and
# gst-launch-1.0.

sources="${VOSTREL_ARM64_APT_SOURCES:-}"
if [ -z "$sources" ]; then
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ]; then
      sources="$f"
      break
    fi
  done
fi
[ -n "$sources" ] && [ -s "$sources" ] || { echo "make_arm64_sysroot: no apt sources file found" >&2; exit 1; }

# Everything that decides the content, and the folder itself (the package
# database below records absolute paths).
stamp_text="layout 2
suite $suite
packages ${packages[*]}
sources $(sha256sum "$sources" | cut -d' ' -f1)
dir $dir"

# Emulation only: qemu-user shows arm64 programs the build machine's x86
# /proc/cpuinfo, and ONNX Runtime's processor probe crashes on it. qemu's -L
# root (QEMU_LD_PREFIX) redirects the read to this Arm-style file in ROOT. The
# probe also reads /sys, which is not redirected, so the file lists as many
# processors as this machine has; it is written on every run, since a cached
# sysroot may meet another machine. A real board never sees this tree.
write_cpuinfo() {
  local possible count i
  possible="$(cat /sys/devices/system/cpu/possible)"  # e.g. 0-14
  count=$((${possible##*[-,]} + 1))
  mkdir -p "$1/proc"
  for ((i = 0; i < count; i++)); do
    printf 'processor\t: %d\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics cpuid asimdrdm lrcpc dcpop asimddp\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x3\nCPU part\t: 0xd0c\nCPU revision\t: 1\n\n' "$i"
  done >"$1/proc/cpuinfo.new"
  mv "$1/proc/cpuinfo.new" "$1/proc/cpuinfo"
}

if [ -f "$dir/.vostrel-sysroot" ] && [ "$(cat "$dir/.vostrel-sysroot")" = "$stamp_text" ]; then
  write_cpuinfo "$dir"
  exit 0
fi

# One builder at a time for a given folder.
exec 9>"$dir.lock"
flock 9
if [ -f "$dir/.vostrel-sysroot" ] && [ "$(cat "$dir/.vostrel-sysroot")" = "$stamp_text" ]; then
  write_cpuinfo "$dir"
  exit 0
fi

work="$dir.new"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
echo "make_arm64_sysroot: unpacking ${#packages[@]} packages and their dependencies into $dir"
include="$(IFS=,; echo "${packages[*]}")"
# Extract only: no maintainer script runs, nothing arm64 is executed.
mmdebstrap --quiet --variant=extract --architectures=arm64 --skip=cleanup/apt/cache \
  --include="$include" "$suite" "$work" "$sources"

# Absolute symbolic links (libz.so -> /lib/...) would resolve on the build
# machine; point them inside the tree.
while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$work$target")" "$link"
done < <(find "$work" -type l -lname '/*' -print0)

# Links that the alternatives system makes at install time, which extraction
# skips; OpenCV needs them.
lib="$work/usr/lib/aarch64-linux-gnu"
ln -sfn blas/libblas.so.3 "$lib/libblas.so.3"
ln -sfn lapack/liblapack.so.3 "$lib/liblapack.so.3"

# A package database as if the packages were installed at $dir, so that
# dpkg-shlibdeps (with DPKG_ADMINDIR=$dir/var/lib/dpkg) can tell which
# package and version provides each arm64 library a package links.
admin="$work/var/lib/dpkg"
mkdir -p "$admin/info" "$work/status.d"
echo 1 >"$admin/info/format"  # arch-qualified file names
record_package() {
  local deb="$1" pkg name ctrl f
  pkg="$(dpkg-deb -f "$deb" Package)"
  name="$pkg"
  if [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ]; then
    name="$pkg:$(dpkg-deb -f "$deb" Architecture)"
  fi
  { dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; echo; } >"$work/status.d/$name"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' |
    sed "s|^|$dir|" >"$admin/info/$name.list"
  ctrl="$(mktemp -d)"
  dpkg-deb -e "$deb" "$ctrl"
  for f in shlibs symbols; do
    if [ -f "$ctrl/$f" ]; then
      cp "$ctrl/$f" "$admin/info/$name.$f"
    fi
  done
  rm -rf "$ctrl"
}
export -f record_package
export work admin dir
find "$work/var/cache/apt/archives" -name '*.deb' -print0 |
  xargs -0 -n 1 -P "$(nproc)" bash -c 'record_package "$1"' _
cat "$work"/status.d/* >"$admin/status"
rm -rf "$work/status.d"
rm -f "$work"/var/cache/apt/archives/*.deb

write_cpuinfo "$work"
printf '%s\n' "$stamp_text" >"$work/.vostrel-sysroot"
rm -rf "$dir"
mv "$work" "$dir"
trap - EXIT
echo "make_arm64_sysroot: done ($(du -sh "$dir" | cut -f1))"
