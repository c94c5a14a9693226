#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine: the build's test
# emulator (CMAKE_CROSSCOMPILING_EMULATOR), also handy by hand.
#
#   scripts/wine-run.sh --prefix DIR program.exe [args...]
#
# DIR is the wine prefix, kept in the build tree; it is made on first use
# (headless, without Mono and Gecko, their download addresses pointed at
# 127.0.0.1 so wine never reaches the network). One wineserver stays up for
# WINESERVER_LINGER seconds (default 120) after the last program ends, so a
# test run pays wine's start-up once, and then goes away by itself. The exit
# status is the program's.
set -euo pipefail

if [ "${1:-}" = "--prefix" ]; then
  export WINEPREFIX="$2"
  shift 2
fi
: "${WINEPREFIX:?scripts/wine-run.sh: give --prefix DIR or set WINEPREFIX}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64

if [ ! -f "$WINEPREFIX/.qelto-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qelto-ready" ]; then
      echo "wine-run: making the wine prefix $WINEPREFIX" >&2
      wineboot -u </dev/null >/dev/null 2>&1 9>&- || true
      wine reg add 'HKCU\Software\Wine\MSHTML' /v GeckoUrl /t REG_SZ /d http://127.0.0.1/ /f >/dev/null 2>&1 9>&-
      wine reg add 'HKCU\Software\Wine\Dotnet' /v MonoUrl /t REG_SZ /d http://127.0.0.1/ /f >/dev/null 2>&1 9>&-
      wineserver -w 9>&-
      touch "$WINEPREFIX/.qelto-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# Start the lingering server, and wine's own background programs (services,
# devices, explorer) with it, before wine would start them for the program,
# one caller at a time; a second server for the prefix refuses to start (status
# 2), which is fine. Their standard streams go nowhere: a background program
# holding the caller's pipes would keep ctest waiting for the test's output to
# end, and one holding the lock's descriptor would keep every later caller
# waiting.
(
  flock 9
  if wineserver -p"${WINESERVER_LINGER:-120}" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

# The program's standard streams go through files that are copied out as
# they grow. Wine starts some helpers on demand (the desktop process, once a
# program touches user32 - libgcrypt's entropy gathering does; device driver
# hosts) with the standard streams of the program that asked for them, and
# they live until the prefix's last program ends: on a pipe they would keep a
# caller that waits for the end of the output (ctest) waiting that long.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/out"
: >"$tmp/err"
wine "$@" <&0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null' TERM INT HUP
tail -q -s 0.1 --pid="$pid" -c +1 -f "$tmp/out" &
outCopy=$!
tail -q -s 0.1 --pid="$pid" -c +1 -f "$tmp/err" >&2 &
errCopy=$!
status=0
wait "$pid" || status=$?
# A signal ends the first wait early: wait for the program itself.
while kill -0 "$pid" 2>/dev/null; do wait "$pid" || status=$?; done
wait "$outCopy" "$errCopy" || true
exit "$status"
