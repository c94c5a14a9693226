#!/usr/bin/env bash
# End-to-end tests of the page in Debian's Chromium against the real agent: finds the development
# relay and the browser host in a build folder, builds the page's test dependencies if needed and
# runs the e2e suite. Screenshots and process logs go to frontend/e2e/artifacts.
#
#   frontend/e2e/run.sh                       uses build/debug
#   QELTO_BUILD_DIR=build/mine frontend/e2e/run.sh
#   QELTO_DEVRELAY=... QELTO_BROWSER_HOST=... frontend/e2e/run.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QELTO_BUILD_DIR:-$root/build/debug}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

find_program() { # name, then paths to try under the build folder
  local name="$1"; shift
  for rel in "$@"; do
    if [ -x "$build/$rel" ]; then echo "$build/$rel"; return 0; fi
  done
  local hit
  hit="$(find "$build" -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1)"
  if [ -n "$hit" ]; then echo "$hit"; return 0; fi
  return 1
}

export QELTO_DEVRELAY="${QELTO_DEVRELAY:-$(find_program qelto-devrelay tools/devrelay/qelto-devrelay || true)}"
export QELTO_BROWSER_HOST="${QELTO_BROWSER_HOST:-$(find_program qelto-browserhost src/shell/qelto-browserhost || true)}"
if [ -z "$QELTO_DEVRELAY" ] || [ -z "$QELTO_BROWSER_HOST" ]; then
  echo "e2e: qelto-devrelay or the browser host is missing under $build; build them first" >&2
  echo "e2e: (or point QELTO_DEVRELAY and QELTO_BROWSER_HOST at them)" >&2
  exit 1
fi
if [ ! -x "${QELTO_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "e2e: Chromium not found at ${QELTO_CHROMIUM:-/usr/bin/chromium} (Debian package chromium)" >&2
  exit 1
fi

cd "$here/.."
if [ ! -d node_modules ]; then npm ci --no-audit --no-fund; fi
rm -rf e2e/artifacts
mkdir -p e2e/artifacts
echo "e2e: relay $QELTO_DEVRELAY"
echo "e2e: host  $QELTO_BROWSER_HOST"
npm run e2e
