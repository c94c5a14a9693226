#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run again: apt-get skips what is already there.
#
#   scripts/install-deps.sh             the Linux build, and the patched static
#                                       libssh it links (built once, cached in
#                                       ~/.cache/qeltodesktop, see build-libssh.sh)
#   scripts/install-deps.sh --windows   also the Windows cross build: mingw-w64,
#                                       wine, and libssh built for it (cached in
#                                       ~/.cache/qeltodesktop, see build-libssh-mingw.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

WINDOWS=0
for arg in "$@"; do
  case "$arg" in
    --windows) WINDOWS=1 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev lld
  libgtest-dev googletest
  libssh-dev libssl-dev  # libssh-dev: its version picks the source that build-libssh.sh builds
  nlohmann-json3-dev
  openssh-server openssh-client
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth imagemagick librsvg2-bin xdotool x11-utils
  libx11-dev libxtst-dev dbus-daemon
  nodejs chromium fonts-wqy-microhei fonts-noto-cjk
  procps psmisc iproute2 python3
  dpkg-dev lintian desktop-file-utils dbus-daemon man-db
)
# The Windows cross build: compiler (posix threads), libgcrypt and zlib for
# libssh, wine to run the tests, dpkg-dev to unpack libssh's source package.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev libz-mingw-w64-dev
  wine wine64 dpkg-dev
)
if [ "$WINDOWS" = 1 ]; then PACKAGES+=("${WINDOWS_PACKAGES[@]}"); fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"

scripts/build-libssh.sh >/dev/null
if [ "$WINDOWS" = 1 ]; then
  scripts/build-libssh-mingw.sh >/dev/null
fi
