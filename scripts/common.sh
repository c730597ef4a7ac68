# Helpers shared by the scripts in this folder; sourced, never run.

# vostrel_download_dir [DIR]: prints the download cache folder: DIR, else
# $VOSTREL_DOWNLOAD_DIR, else third_party/downloads; a relative folder is
# taken from the repository root.
vostrel_download_dir() {
  local dir="${1:-${VOSTREL_DOWNLOAD_DIR:-third_party/downloads}}"
  case "$dir" in
    /*) ;;
    *) dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$dir" ;;
  esac
  printf '%s\n' "$dir"
}

# vostrel_install_packages WHO NAME...: installs the Debian packages among
# NAME... that are not installed yet (apt-get update first), as root or
# through sudo; WHO prefixes what it prints. Quiet when nothing is missing.
vostrel_install_packages() {
  local who="$1" p sudo=""
  shift
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -ne 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "$who: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "$who: done"
}
