#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine: the build's test
# emulator (CMAKE_CROSSCOMPILING_EMULATOR), also handy by hand.
#
#   scripts/wine-run.sh --prefix DIR program.exe [args...]
#
# DIR is the wine prefix, kept in the build tree; it is made on first use
# (headless, without Mono and Gecko, their download addresses pointed at
# 127.0.0.1 so wine never reaches the network, and no browser of the host
# for the web addresses that programs open). One wineserver stays up for
# WINESERVER_LINGER seconds (default 120) after the last program ends, so a
# test run pays wine's start-up once, and then goes away by itself.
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

# Wine hands web addresses that a program opens (ShellExecute) to a browser of
# the host; tests open the page and never want one. Once per prefix, also for
# prefixes made before this step existed.
if [ ! -f "$WINEPREFIX/.qelto-no-host-browser" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qelto-no-host-browser" ]; then
      wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d none /f </dev/null >/dev/null 2>&1 9>&-
      touch "$WINEPREFIX/.qelto-no-host-browser"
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
exec wine "$@"
