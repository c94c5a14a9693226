#!/usr/bin/env bash
# Builds the libssh that every Linux build links: Debian's own libssh source
# package (its version and patches, so its security fixes), the project's
# patches in scripts/libssh-patches/ on top, static (position-independent) on
# OpenSSL 3, with Debian's hardening flags. Installed into the user's cache
# folder
#   ${XDG_CACHE_HOME:-~/.cache}/qeltodesktop/linux/libssh-<key>/
#   (lib/libssh.a, include/libssh/; VERSION names the Debian version)
# where <key> changes with the patches and the build settings, and linked into
# the checkout as .cache/linux/libssh, where CMake looks for it. A second run,
# also from a fresh clone, finds the installed library and only makes the link.
#
# Why a build of our own: libssh 0.10 reads its socket 4 KiB per poll step,
# which doubles the CPU per byte a download costs (see the patch's header).
#
# Only the source of exactly the installed libssh-dev's version is built: an
# older source package would lack the security fixes the system's library
# has. When the mirror does not have that source (a security pocket's newest
# sources are not always there), nothing is built, the checkout's link is
# removed and the builds link the system's libssh (slower downloads, every
# fix kept); the next run tries again.
# Why static: the agent is the library's only user, so a private shared copy
# would add a run path and a second libssh beside the system's for nothing;
# either way a Debian security update of libssh reaches the agent through a
# rebuild. The key includes the installed libssh-dev's version, so after an
# update of it the next run fetches and builds the new source package.
#
#   scripts/build-libssh.sh           build when missing, print the prefix
#   QELTO_LIBSSH_CACHE=DIR ...        cache folder (default above)
# Needs the packages of scripts/install-deps.sh (cmake, ninja, libssl-dev,
# dpkg-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE="${QELTO_LIBSSH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qeltodesktop/linux}"
mkdir -p "$CACHE"
CACHE="$(cd "$CACHE" && pwd)"
STAMP="$CACHE/libssh.done"

# The build settings; a change here or in a patch makes a new build.
CMAKE_OPTS=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
            -DBUILD_SHARED_LIBS=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_PCAP=OFF
            -DWITH_EXAMPLES=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF
            -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF)
patches=(scripts/libssh-patches/*.patch)
installed=$(dpkg-query -W -f '${Version}' libssh-dev 2>/dev/null || true)
key=$( { echo "$installed"; printf '%s\n' "${CMAKE_OPTS[@]}"; cat "${patches[@]}"; } |
       sha256sum | cut -c1-12)

link_into_checkout() {
  local here="$PWD/.cache/linux"
  mkdir -p "$here"
  rm -rf "$here/libssh"
  ln -s "$1" "$here/libssh"
}

built() {
  [ -f "$STAMP" ] && [ "$(basename "$(cat "$STAMP")")" = "libssh-$key" ] && [ -f "$(cat "$STAMP")/lib/libssh.a" ] &&
    [ "$(cat "$(cat "$STAMP")/VERSION" 2>/dev/null)" = "$installed" ]
}
if [ -z "$installed" ]; then
  echo "libssh: libssh-dev is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if built; then
  link_into_checkout "$(cat "$STAMP")"
  cat "$STAMP"
  exit 0
fi
# One build at a time per cache folder (several checkouts may share it).
exec 9>"$CACHE/lock"
flock 9
if built; then
  link_into_checkout "$(cat "$STAMP")"
  cat "$STAMP"
  exit 0
fi

started=$(date +%s)
. scripts/libssh-source.sh
if ! fetch_libssh_source "$CACHE" "$installed"; then
  rm -rf "$PWD/.cache/linux/libssh"
  echo "libssh: WARNING: the source of the installed libssh-dev $installed cannot be fetched;" \
       "the builds link the system's libssh (Debian's fixes kept, without the project's patches)" >&2
  exit 0
fi
for p in "${patches[@]}"; do
  echo "== libssh: applying $(basename "$p")" >&2
  patch -d "$LIBSSH_SRCDIR" -p1 --forward --quiet < "$p" >&2
done

PREFIX="$CACHE/libssh-$key"
echo "== libssh $LIBSSH_VERSION: building (static, OpenSSL)" >&2
rm -rf "$CACHE/build" "$PREFIX"
# Debian's own compiler flags (hardening), as its package is built.
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  cmake -S "$LIBSSH_SRCDIR" -B "$CACHE/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DCMAKE_INSTALL_LIBDIR=lib "${CMAKE_OPTS[@]}" -Wno-dev >&2
nice -n 10 cmake --build "$CACHE/build" -j "${JOBS:-2}" >&2
cmake --install "$CACHE/build" >&2
rm -rf "$CACHE/build" "$CACHE/src"
echo "$LIBSSH_VERSION" > "$PREFIX/VERSION"
for p in "${patches[@]}"; do basename "$p"; done > "$PREFIX/PATCHES"
echo "$PREFIX" > "$STAMP"
link_into_checkout "$PREFIX"
echo "== libssh $LIBSSH_VERSION: done in $(( $(date +%s) - started )) s" >&2
echo "$PREFIX"
