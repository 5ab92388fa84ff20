#!/usr/bin/env bash
# Installs what the build needs and is missing. Sourced by run.sh and test.sh;
# quick when everything is already there.
set -euo pipefail

# Debian packages the build and the test suites need.
NEMBROSA_APT_PACKAGES=(
  build-essential cmake pkg-config
  libfmt-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtest-dev googletest
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libxdo-dev libxtst-dev libx11-dev libayatana-appindicator3-1
  # the meeting detector reads window titles through xcb; its tests run openbox on Xvfb
  libxcb1-dev xvfb openbox
  libarchive-dev minisign xclip openssl python3-dbus python3-gi x11-utils
  libasound2-dev libsndfile1-dev ffmpeg
  # media links: the downloader itself, run from the data folder in the end-to-end suite
  yt-dlp
  # recording tests: a private sound server reached through ALSA's pulse plugin, soxi
  pulseaudio libasound2-plugins sox
  # the web view plays local media through our GStreamer source of asset addresses
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the API keys live in the Secret Service; its tests run a private keyring on a private bus
  libsecret-1-dev gnome-keyring
)

nembrosa_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

nembrosa_missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      printf '%s\n' "$pkg"
    fi
  done
}

nembrosa_install_packages() {
  local missing
  mapfile -t missing < <(nembrosa_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! nembrosa_as_root apt-get install -y --no-install-recommends "${missing[@]}"; then
    nembrosa_as_root apt-get update
    nembrosa_as_root apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

nembrosa_check_node() {
  local major
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "setup: Node.js 20 or newer with npm is needed to build the interface" >&2
    return 1
  fi
  major="$(node -p 'process.versions.node.split(".")[0]')"
  if [ "$major" -lt 20 ]; then
    echo "setup: Node.js $(node --version) is too old; the interface needs 20 or newer" >&2
    return 1
  fi
}

nembrosa_setup() {
  nembrosa_install_packages "${NEMBROSA_APT_PACKAGES[@]}"
  nembrosa_check_node
  # Each program brings its own set-up step (packages, pinned npm sources).
  local step
  for step in "$NEMBROSA_ROOT"/scripts/setup.d/*.sh; do
    [ -e "$step" ] || continue
    # shellcheck source=/dev/null
    source "$step"
  done
}

NEMBROSA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NEMBROSA_JOBS="$(nproc 2>/dev/null || echo 4)"
export NEMBROSA_ROOT NEMBROSA_JOBS
