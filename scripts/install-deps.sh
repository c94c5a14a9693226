#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev lld
  libgtest-dev googletest
  libssh-dev libssl-dev
  nlohmann-json3-dev
  openssh-server openssh-client
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth imagemagick librsvg2-bin x11-utils
  libx11-dev libxtst-dev dbus-daemon
  nodejs chromium fonts-wqy-microhei
  procps psmisc iproute2 python3
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
