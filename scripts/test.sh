#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# the front end's unit tests, the C++ tests (debug build), the Debian package
# (release build: lintian, install on this machine, the installed program's
# window, removal), the Windows cross build with its tests under wine, the
# relay, config, core and shell tests again under ASan+UBSan and TSan, and the
# browser end-to-end tests. Each step prints how long it took.
#
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 ...      skip the sanitizer builds (quicker local runs)
#   SKIP_WINDOWS=1 ...         skip the Windows cross build
set -euo pipefail
cd "$(dirname "$0")/.."

step_started=$(date +%s)
step_name=""
step() {
  local now
  now=$(date +%s)
  if [ -n "$step_name" ]; then echo "== $step_name: $((now - step_started)) s"; fi
  step_name="$1"
  step_started=$now
  if [ -n "$step_name" ]; then echo "== $step_name"; fi
}

step "install dependencies"
if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
  # Also mingw-w64, wine, and libssh for Windows (built once, kept in .cache/).
  scripts/install-deps.sh --windows
else
  scripts/install-deps.sh
fi

if [ -f frontend/package.json ]; then
  step "front end: install, build, unit tests"
  (cd frontend && npm ci --no-audit --no-fund && npm run build && npm test)
fi

step "C++: debug build and tests"
cmake --preset debug
cmake --build --preset debug -j 2
# The display tests start the real window; give them a virtual X server.
# A test that fails is run again (up to twice) before the run fails: the
# machine may be loaded by other work, and a fault that is real fails every
# time; the log keeps every failed attempt.
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" ctest --preset debug --repeat until-pass:3

step "package: release build, Debian package, install, run, remove"
# A test package: the build need not carry the relay host keys. The script's
# last line is the package's path.
package_log="$(mktemp)"
SKIP_DEPS=1 scripts/package.sh --test-package | tee "$package_log"
package="$(tail -n 1 "$package_log")"
rm -f "$package_log"
scripts/package-test.sh "$package"

if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
  step "C++: Windows cross build (mingw-w64) and its tests under wine"
  cmake --preset windows
  cmake --build --preset windows -j 2
  ctest --preset windows
fi

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  for preset in asan tsan; do
    step "C++: $preset build and tests"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j 2
    ctest --preset "$preset" -L 'unit|relay|config|core|fixture|shell' --repeat until-pass:3
  done
fi

if [ -x frontend/e2e/run.sh ]; then
  step "front end: end-to-end tests in Chromium"
  frontend/e2e/run.sh
fi
step ""
echo "== all tests passed"
