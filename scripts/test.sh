#!/usr/bin/env bash
# Sets up the machine, builds everything (models included), runs every test,
# then makes and tests the Debian packages of the build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs="${VOSTREL_JOBS:-$(nproc)}"
# Laid out as a Debian package is (/usr, lib/<multiarch>), so that the install
# tests cover that layout.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVOSTREL_WERROR=ON
cmake --build build -j"$jobs"
bash scripts/fetch_samples.sh build/samples
ctest --test-dir build -j"$jobs" --output-on-failure
bash scripts/test_packages.sh build
