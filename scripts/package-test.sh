#!/usr/bin/env bash
# Tests a Debian package of QeLTO Desktop on this machine, as a user would
# meet it: lintian, install (apt), what it put where, the installed
# program's --help and its window under a private Xvfb (private home), then
# removal (purge), after which nothing of the package may be left but the
# user's own files. Needs root or sudo; refuses to run when the package is
# installed already (it would be removed). Removes the package on every way
# out, failures included.
#
#   scripts/package-test.sh build/release/qeltodesktop_<version>_<arch>.deb
#
# The window's screenshot goes to artifacts/package/ (or $QELTO_TEST_ARTIFACTS).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: scripts/package-test.sh PACKAGE.deb" >&2
  exit 2
fi
deb="$(realpath "$1")"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
artifacts="${QELTO_TEST_ARTIFACTS:-$(pwd)/artifacts}/package"
mkdir -p "$artifacts"

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
step() { echo "== package: $*"; }

pkg="$(dpkg-deb -f "$deb" Package)"
version="$(dpkg-deb -f "$deb" Version)"
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' installed$'; then
  fail "$pkg is installed on this machine already; this test would remove it"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qelto-package-test.XXXXXX")"
installed=0
program_pid=""
xvfb_pid=""
cleanup() {
  local status=$?
  if [ -n "$program_pid" ]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then
    echo "package-test: removing $pkg after a failure" >&2
    $SUDO dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ */  depends: /'

step "lintian"
lintian_status=0
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v 'root privileges' "$work/lintian.txt" || true
[ "$lintian_status" = 0 ] || fail "lintian"

step "install"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-remove \
  -o DPkg::Lock::Timeout=600 "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
installed=1
dpkg-query -W -f='${Status} ${Version}\n' "$pkg" | grep -qx "install ok installed $version" ||
  fail "dpkg does not list $pkg $version as installed"
dpkg -L "$pkg" >"$work/files.txt"

step "files"
for f in /usr/bin/qeltodesktop \
         /usr/share/applications/qeltodesktop.desktop \
         /usr/share/icons/hicolor/48x48/apps/qeltodesktop.png \
         /usr/share/icons/hicolor/256x256/apps/qeltodesktop.png \
         /usr/share/icons/hicolor/scalable/apps/qeltodesktop.svg \
         /usr/share/man/man1/qeltodesktop.1.gz \
         /usr/share/doc/qeltodesktop/copyright \
         /usr/share/doc/qeltodesktop/changelog.gz; do
  grep -qx "$f" "$work/files.txt" || fail "$f is not in the package"
  [ -f "$f" ] || fail "$f is not installed"
done
[ -x /usr/bin/qeltodesktop ] || fail "/usr/bin/qeltodesktop is not executable"
desktop-file-validate /usr/share/applications/qeltodesktop.desktop || fail "desktop entry"
man -w qeltodesktop >/dev/null || fail "man cannot find qeltodesktop(1)"
# Every library the program needs is found (the declared dependencies are there).
if ldd /usr/bin/qeltodesktop | grep -q 'not found'; then
  ldd /usr/bin/qeltodesktop >&2
  fail "unresolved libraries"
fi
LANG=C.UTF-8 /usr/bin/qeltodesktop --help >"$work/help.txt" || fail "--help exits with $?"
grep -q -- '--hidden' "$work/help.txt" || fail "--help does not mention --hidden"

step "run the installed program under Xvfb"
home="$work/home"
mkdir -m 700 "$home"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
display=":$(head -n 1 "$work/display")"
(cd "$home" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home" LANG=C.UTF-8 \
  DISPLAY="$display" /usr/bin/qeltodesktop) >"$work/program.out" 2>"$work/program.err" &
program_pid=$!
title=""
for _ in $(seq 1 900); do
  kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.err" >&2; fail "the program ended"; }
  title="$(sed -n 's/^.* 窗口标题已设置: //p' "$work/program.err" | head -n 1)"
  if [ -n "$title" ] &&
     xwininfo -display "$display" -name "$title" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    break
  fi
  title=""
  sleep 0.1
done
[ -n "$title" ] || { cat "$work/program.err" >&2; fail "no window came up"; }
info="$(xwininfo -display "$display" -name "$title")"
echo "$info" | grep -q 'Width: 400' && echo "$info" | grep -q 'Height: 600' ||
  { echo "$info" >&2; fail "the window is not 400x600"; }
# The page drew: the connect view has text, a field and a button, so the
# window holds many colours (an empty or failed view has one or two).
window_id="$(echo "$info" | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')"
colours=0
for _ in $(seq 1 300); do
  import -display "$display" -window "$window_id" "$artifacts/installed-window.png" 2>/dev/null || true
  colours="$(convert "$artifacts/installed-window.png" -format %k info: 2>/dev/null || echo 0)"
  [ "$colours" -ge 32 ] && break
  sleep 0.2
done
[ "$colours" -ge 32 ] || fail "the window shows no page ($colours colours)"
echo "  window \"$title\" 400x600, $colours colours, $artifacts/installed-window.png"
[ -f "$home/.config/qeltodesktop/config.json" ] || fail "the program wrote no configuration"
kill -TERM "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

step "remove"
$SUDO dpkg --purge "$pkg" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg --purge"; }
installed=0
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
  fail "dpkg still lists $pkg"
fi
# Nothing the package brought stays, unless another package owns it too (the
# shared folders /usr, /usr/bin, ...).
left=()
while IFS= read -r f; do
  [ "$f" = "/." ] && continue
  if [ -e "$f" ] || [ -L "$f" ]; then
    dpkg -S "$f" >/dev/null 2>&1 || left+=("$f")
  fi
done <"$work/files.txt"
[ "${#left[@]}" -eq 0 ] || fail "left behind: ${left[*]}"
# The user's own files stay.
[ -f "$home/.config/qeltodesktop/config.json" ] || fail "the user's configuration was removed"
step "ok: $pkg $version installed, ran and removed"
