#!/usr/bin/env bash
# Puts OpenCV's sample pictures and video (basketball1.png, messi5.jpg,
# vtest.avi, ...) into DIR, taken from Debian's opencv-doc package without
# installing it. Run again, it does nothing when DIR is already filled. The
# package stays in the download cache ($VOSTREL_DOWNLOAD_DIR, default
# third_party/downloads), so that another build folder does not fetch it again.
#
# Usage: scripts/fetch_samples.sh [DIR]   (default: build/samples in the repository)
set -euo pipefail

repo_root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$repo_root/build/samples}"
source "$repo_root/scripts/common.sh"
cache_dir="$(vostrel_download_dir)"
# Files the tests rely on; their presence marks a finished extraction.
required=(basketball1.png messi5.jpg vtest.avi)

complete() {
  local f
  for f in "${required[@]}"; do
    [ -s "$dest/$f" ] || return 1
  done
}

if complete; then
  exit 0
fi

command -v apt-get >/dev/null || { echo "fetch_samples: apt-get not found" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "fetch_samples: dpkg-deb not found" >&2; exit 1; }

mkdir -p "$dest" "$cache_dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cached=("$cache_dir"/opencv-doc_*.deb)
if [ ! -f "${cached[0]}" ]; then
  # apt-get download writes into the current directory and checks the
  # package against the archive's signed index.
  if ! (cd "$work" && apt-get download -q opencv-doc >/dev/null 2>"$work/apt.log"); then
    # A machine that never ran apt-get update has no package lists yet.
    if [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq >/dev/null
    else
      sudo apt-get update -qq >/dev/null
    fi
    (cd "$work" && apt-get download -q opencv-doc >/dev/null) || {
      cat "$work/apt.log" >&2
      echo "fetch_samples: apt-get download opencv-doc failed" >&2
      exit 1
    }
  fi
  downloaded=("$work"/opencv-doc_*.deb)
  [ -f "${downloaded[0]}" ] || { echo "fetch_samples: no opencv-doc package downloaded" >&2; exit 1; }
  mv "${downloaded[0]}" "$cache_dir/"
  cached=("$cache_dir"/opencv-doc_*.deb)
fi
deb="${cached[-1]}"
dpkg-deb -x "$deb" "$work/root"

src="$work/root/usr/share/doc/opencv-doc/examples/data"
[ -d "$src" ] || { echo "fetch_samples: $src missing from the package" >&2; exit 1; }

cp -R "$src"/. "$dest"/

if ! complete; then
  echo "fetch_samples: ${required[*]} not all found in opencv-doc" >&2
  exit 1
fi
echo "fetch_samples: samples in $dest"
