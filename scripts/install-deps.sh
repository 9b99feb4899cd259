#!/usr/bin/env bash
# Installs every Debian package Tarvix needs to build, test and run. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev libgl-dev
  libmodbus-dev ser2net libyaml-cpp-dev libxml2-utils
  xvfb xauth x11-apps x11-utils imagemagick time
  at-spi2-core dbus-daemon python3-pyatspi gir1.2-atspi-2.0
  help2man librsvg2-bin desktop-file-utils appstream dpkg-dev libcap2-bin
  gtkwave sigrok-cli
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
