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
# test run pays wine's start-up once, and then goes away by itself.
#
# Windows, menus and the notification area need an X server: every program of
# the session runs on a private Xvfb that starts with the wineserver and ends
# with it (wine's own explorer, which draws the tray, must stay on the display
# it started on). QELTO_WINE_DISPLAY=:N runs the session on display :N instead.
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
display_file="$WINEPREFIX.display"
(
  flock 9
  if wineserver -p"${WINESERVER_LINGER:-120}" </dev/null >/dev/null 2>&1 9>&-; then
    if [ -n "${QELTO_WINE_DISPLAY:-}" ]; then
      echo "$QELTO_WINE_DISPLAY" >"$display_file"
    elif command -v Xvfb >/dev/null; then
      number_file=$(mktemp)
      Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" \
        </dev/null >/dev/null 2>&1 9>&- &
      xvfb_pid=$!
      for _ in $(seq 1 100); do
        [ -s "$number_file" ] && break
        sleep 0.1
      done
      echo ":$(tr -d '[:space:]' <"$number_file")" >"$display_file"
      rm -f "$number_file"
      # The display ends with the session.
      (wineserver -w; kill "$xvfb_pid") </dev/null >/dev/null 2>&1 9>&- &
    else
      : >"$display_file"
    fi
    DISPLAY=$(cat "$display_file") wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
display=$(cat "$display_file" 2>/dev/null || true)
if [ -n "$display" ]; then
  export DISPLAY="$display"
else
  unset DISPLAY
fi
exec wine "$@"
