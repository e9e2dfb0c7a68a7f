#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Does nothing when all of them are present already.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  nlohmann-json3-dev libfmt-dev libpugixml-dev
  libcairo2-dev libpango1.0-dev libx11-dev libnotify-dev libgtk-4-dev libarchive-dev
  # the windows' CJK font
  fonts-wqy-microhei
  7zip p7zip-full
  # names of display adapters in the diagnosis
  pci.ids
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb strace dbus-daemon liblnk-utils
  # the installer's tests under Xvfb read the clipboard the feedback feature leaves
  xclip
  # the main job's windowed mode under Xvfb: clicks and screenshots
  xdotool imagemagick
  # benchmark peers of the downloader
  curl aria2 nginx-light
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
