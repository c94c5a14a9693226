#!/usr/bin/env bash
# Builds libssh for the Windows cross build: Debian's own libssh source package,
# static, on libgcrypt (Debian's mingw-w64 packages), installed into the
# user's cache folder
#   ${XDG_CACHE_HOME:-~/.cache}/qeltodesktop/mingw-w64/libssh-<build>/
#   (lib/libssh.a, include/libssh/; its path in libssh-<build>.done)
# and linked into the checkout as .cache/mingw-w64/libssh, where the windows
# preset looks for it. A second run, also from a fresh clone, finds the
# installed library and only makes the link. .gitignore keeps .cache/ out of git.
#
# The source comes as scripts/libssh-source.sh fetches it. Needs the packages
# of scripts/install-deps.sh --windows.
#
#   scripts/build-libssh-mingw.sh          build when missing, print the prefix
#   QELTO_MINGW_CACHE=DIR ...               cache folder (default above)
set -euo pipefail
cd "$(dirname "$0")/.."

# Names the build's options: raise it when they change, so that a cached
# build made with other options is not taken (it stays for older checkouts).
# 2: with the server API, whose ssh_send_keepalive the relay client sends.
BUILD=2
CACHE="${QELTO_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qeltodesktop/mingw-w64}"
mkdir -p "$CACHE"
CACHE="$(cd "$CACHE" && pwd)"
STAMP="$CACHE/libssh-$BUILD.done"

# The preset's fixed place in the checkout points at the cached prefix.
link_into_checkout() {
  local here="$PWD/.cache/mingw-w64"
  mkdir -p "$here"
  if [ "$(cd "$here" && pwd)" = "$CACHE" ]; then return; fi
  rm -rf "$here/libssh"
  ln -s "$1" "$here/libssh"
}

if [ -f "$STAMP" ] && [ -f "$(cat "$STAMP")/lib/libssh.a" ]; then
  link_into_checkout "$(cat "$STAMP")"
  cat "$STAMP"
  exit 0
fi

started=$(date +%s)
# Debian's source package, its patches applied (scripts/libssh-source.sh).
. scripts/libssh-source.sh
fetch_libssh_source "$CACHE"
SRCDIR="$LIBSSH_SRCDIR"
version="${LIBSSH_VERSION%%-*}"
PREFIX="$CACHE/libssh-$BUILD"

echo "== libssh $version for mingw-w64: building (static, libgcrypt)" >&2
BUILDDIR="$CACHE/build-$BUILD"
rm -rf "$BUILDDIR" "$PREFIX"
cmake -S "$SRCDIR" -B "$BUILDDIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DWITH_GCRYPT=ON -DWITH_GSSAPI=OFF -DWITH_NACL=OFF -DWITH_EXAMPLES=OFF -DWITH_PCAP=OFF \
  -DWITH_SERVER=ON -DBUILD_SHARED_LIBS=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF >&2
cmake --build "$BUILDDIR" -j "${JOBS:-2}" >&2
cmake --install "$BUILDDIR" >&2
rm -rf "$BUILDDIR"
echo "$PREFIX" > "$STAMP"
echo "$version" > "$PREFIX/VERSION"
link_into_checkout "$PREFIX"
echo "== libssh $version for mingw-w64: done in $(( $(date +%s) - started )) s" >&2
echo "$PREFIX"
