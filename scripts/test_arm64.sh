#!/usr/bin/env bash
# Cross-builds the tree for 64-bit Arm Linux and runs the whole test suite on
# the build machine under qemu-user. Correctness only: emulated programs run
# 100 to 260 times slower than native ones, so no figure from here says
# anything about speed on a board.
#
#   1. installs the cross compiler and the emulator (apt-get),
#   2. makes or reuses the arm64 sysroot (scripts/make_arm64_sysroot.sh) in
#      $VOSTREL_ARM64_SYSROOT, default <download cache>/arm64-sysroot,
#   3. cross-builds into build-arm64/ (no benchmarks; the Python package
#      for the sysroot's interpreter, tested with the packages),
#   4. registers qemu for arm64 programs with the kernel, so that tests which
#      start arm64 programs themselves work, and removes exactly that
#      registration again when it ends, however it ends,
#   5. runs ctest there, then makes and tests the arm64 Debian packages
#      (scripts/test_packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo_root="$(pwd)"

bash scripts/setup.sh
jobs="${VOSTREL_JOBS:-$(nproc)}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# binfmt-support is left out on purpose: installing it registers every qemu
# format with the kernel for good. This script registers only its own entry.
source scripts/common.sh
vostrel_install_packages test_arm64 g++-aarch64-linux-gnu qemu-user-static mmdebstrap

sysroot="${VOSTREL_ARM64_SYSROOT:-$(vostrel_download_dir)/arm64-sysroot}"
bash scripts/make_arm64_sysroot.sh "$sysroot"
sysroot="$(cd "$sysroot" && pwd)"

build=build-arm64
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchains/aarch64-linux-gnu.cmake" -DVOSTREL_SYSROOT="$sysroot" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu \
  -DVOSTREL_BUILD_BENCH=OFF -DVOSTREL_BUILD_PYTHON=ON -DVOSTREL_WERROR=ON
cmake --build "$build" -j"$jobs"
bash scripts/fetch_samples.sh "$build/samples"

# --- kernel registration of qemu for arm64 programs ---------------------------
# The entry matches 64-bit little-endian Arm ELF files only (the magic and
# mask that qemu-user-static ships), so programs of the build machine run as
# before. Each run adds an entry of its own name and removes it at the end;
# binfmt_misc is mounted only when it is not, and unmounted again by the last
# run to leave once no entry is left (a marker beside the lock says that one
# of these runs mounted it, as runs may overlap).
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_name="vostrel-qemu-aarch64-$$"
binfmt_lock=/run/lock/vostrel-binfmt.lock
binfmt_marker=/run/lock/vostrel-binfmt.mounted

register_binfmt() {
  local conf=/usr/share/binfmts/qemu-aarch64 magic mask interpreter flags=""
  magic="$(sed -n 's/^magic //p' "$conf")"
  mask="$(sed -n 's/^mask //p' "$conf")"
  interpreter="$(sed -n 's/^interpreter //p' "$conf")"
  [ "$(sed -n 's/^fix_binary //p' "$conf")" = yes ] && flags+=F
  [ "$(sed -n 's/^preserve //p' "$conf")" = yes ] && flags+=P
  [ "$(sed -n 's/^credentials //p' "$conf")" = yes ] && flags+=C
  [ -n "$magic" ] && [ -x "$interpreter" ] || { echo "test_arm64: unusable $conf" >&2; return 1; }
  $SUDO mkdir -p "$(dirname "$binfmt_lock")"
  exec 8>"$binfmt_lock"
  flock 8
  if [ ! -e "$binfmt_dir/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$binfmt_dir"
    $SUDO touch "$binfmt_marker"
  fi
  printf ':%s:M::%s:%s:%s:%s' "$binfmt_name" "$magic" "$mask" "$interpreter" "$flags" |
    $SUDO tee "$binfmt_dir/register" >/dev/null
  flock -u 8
}

unregister_binfmt() {
  [ -e /proc/self/fd/8 ] || return 0
  flock 8
  if [ -e "$binfmt_dir/$binfmt_name" ]; then
    echo -1 | $SUDO tee "$binfmt_dir/$binfmt_name" >/dev/null
  fi
  if [ -e "$binfmt_marker" ] &&
    [ -z "$(find "$binfmt_dir" -mindepth 1 -maxdepth 1 ! -name register ! -name status)" ]; then
    $SUDO umount "$binfmt_dir"
    $SUDO rm -f "$binfmt_marker"
  fi
  flock -u 8
}

trap unregister_binfmt EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
register_binfmt

# Programs started through the kernel registration (the command-line tests
# start vostrel-pose, the install checks run arm64 hosts) find their loader
# and libraries in the sysroot through QEMU_LD_PREFIX. Tests that give a
# program they start a time limit stretch it by VOSTREL_TEST_TIME_SCALE.
# The sysroot's GStreamer plugins are there for the GStreamer plugin's own
# tests, which name their folder themselves; every other program finds none,
# so that vostrel-pose's pipeline tests skip as they always have here (under
# emulation a pipeline opens more slowly than their stream timeouts allow).
QEMU_LD_PREFIX="$sysroot" VOSTREL_TEST_TIME_SCALE=4 GST_PLUGIN_SYSTEM_PATH_1_0="$build/no-gstreamer-plugins" \
  ctest --test-dir "$build" -j"$jobs" --output-on-failure

# The arm64 packages, their dependencies read from the sysroot.
bash scripts/test_packages.sh "$build"
