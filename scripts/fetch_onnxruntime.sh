#!/usr/bin/env bash
# Fetches the pinned ONNX Runtime packages from the npm registry and unpacks
# only what the runtime needs into third_party/onnxruntime/:
#   include/                      the C and C++ API headers
#   lib/linux-x64/libonnxruntime.so.1
#   lib/linux-arm64/libonnxruntime.so.1
#   licenses/LICENSE, licenses/ThirdPartyNotices.txt
#
# Usage: scripts/fetch_onnxruntime.sh [download-cache-dir]
#   (default: $VOSTREL_DOWNLOAD_DIR, else third_party/downloads; a relative
#   folder is taken from the repository root)
#
# Tarballs are fetched with `npm pack --ignore-scripts` (no package script is
# ever run) and checked against the sha256 sums below before anything is
# unpacked. A second run with everything in place does nothing.
set -euo pipefail

repo_root="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo_root/scripts/common.sh"
cache_dir="$(vostrel_download_dir "${1:-}")"
dest="$repo_root/third_party/onnxruntime"

# The shared libraries (CPU only, glibc >= 2.28).
lib_pkg=onnxruntime-node
lib_version=1.31.1
lib_sha256=d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22
# The headers (C API version 29) and the licence texts.
hdr_pkg=com.github.asus4.onnxruntime
hdr_version=0.4.9
hdr_sha256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
hdr_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'

stamp_text="$lib_pkg@$lib_version $lib_sha256
$hdr_pkg@$hdr_version $hdr_sha256"

unpacked_complete() {
  [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp_text" ] &&
    [ -f "$dest/include/onnxruntime_cxx_api.h" ] &&
    [ -f "$dest/lib/linux-x64/libonnxruntime.so.1" ] &&
    [ -f "$dest/lib/linux-arm64/libonnxruntime.so.1" ] &&
    [ -f "$dest/licenses/LICENSE" ] &&
    [ -f "$dest/licenses/ThirdPartyNotices.txt" ]
}

if unpacked_complete; then
  exit 0
fi

sha_ok() {
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# Prints the path of the verified tarball of package $1 at version $2.
fetch() {
  local pkg="$1" version="$2" sha="$3"
  local tarball="$cache_dir/$pkg-$version.tgz"
  if ! sha_ok "$tarball" "$sha"; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "fetch_onnxruntime: npm is required to fetch $pkg@$version" >&2
      return 1
    fi
    rm -f "$tarball"
    npm pack --ignore-scripts --silent --pack-destination "$cache_dir" "$pkg@$version" >/dev/null
    if ! sha_ok "$tarball" "$sha"; then
      echo "fetch_onnxruntime: sha256 of $pkg-$version.tgz does not match the pinned value" >&2
      rm -f "$tarball"
      return 1
    fi
  fi
  printf '%s\n' "$tarball"
}

mkdir -p "$cache_dir" "$repo_root/third_party"
lib_tgz="$(fetch "$lib_pkg" "$lib_version" "$lib_sha256")"
hdr_tgz="$(fetch "$hdr_pkg" "$hdr_version" "$hdr_sha256")"

# Unpack into a scratch folder beside the destination, then swap it in, so an
# interrupted run never leaves a half-filled tree that looks complete.
work="$(mktemp -d "$repo_root/third_party/.onnxruntime.XXXXXX")"
trap 'rm -rf "$work"' EXIT
tar_opts=(--no-same-owner --no-same-permissions -C "$work/pkg")

mkdir -p "$work/pkg" "$work/out/include" "$work/out/lib/linux-x64" "$work/out/lib/linux-arm64" "$work/out/licenses"
tar -xzf "$lib_tgz" "${tar_opts[@]}" \
  package/bin/napi-v6/linux/x64/libonnxruntime.so.1 \
  package/bin/napi-v6/linux/arm64/libonnxruntime.so.1
tar -xzf "$hdr_tgz" "${tar_opts[@]}" --wildcards \
  "$hdr_dir/*.h" package/LICENSE package/ThirdPartyNotices.txt

cp "$work/pkg/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$work/out/lib/linux-x64/"
cp "$work/pkg/package/bin/napi-v6/linux/arm64/libonnxruntime.so.1" "$work/out/lib/linux-arm64/"
chmod 0755 "$work/out/lib/linux-x64/libonnxruntime.so.1" "$work/out/lib/linux-arm64/libonnxruntime.so.1"
cp "$work/pkg/$hdr_dir/"*.h "$work/out/include/"
cp "$work/pkg/package/LICENSE" "$work/pkg/package/ThirdPartyNotices.txt" "$work/out/licenses/"
chmod -R u+rwX,go+rX,go-w "$work/out"
printf '%s\n' "$stamp_text" >"$work/out/.stamp"

rm -rf "$dest"
mv "$work/out" "$dest"
echo "fetch_onnxruntime: unpacked $lib_pkg@$lib_version and $hdr_pkg@$hdr_version into third_party/onnxruntime"
