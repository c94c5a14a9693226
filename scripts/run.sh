#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds QeLTO Desktop and starts it.
#
#   scripts/run.sh           build the release preset (build/release) and start
#                            the program against the edition's relay
#   scripts/run.sh --demo    build the debug preset (build/debug, a development
#                            build), start the development relay with its
#                            sample account, and start the program against it
#                            with the sample key already saved: it logs in by
#                            itself and shows the sample devices
#
#   SKIP_DEPS=1 scripts/run.sh ...   skip scripts/install-deps.sh
#   BUILD_DIR=dir scripts/run.sh ... build there instead
#
# The demo runs the program with a temporary home folder (its own
# configuration, removed afterwards), so your own configuration is not
# touched. One instance runs per user: quit a running QeLTO Desktop first.
# Ctrl-C ends the demo (the program, the relay and the sample web page).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }

demo=0
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "${SKIP_DEPS:-0}" != "1" ]; then
  scripts/install-deps.sh
fi

# The release build is what the package ships (the development overrides are
# off in it); the demo needs them, and the development relay.
if [ "$demo" = 1 ]; then
  preset=debug
  targets=(qeltodesktop qelto-devrelay)
else
  preset=release
  targets=(qeltodesktop)
fi
build="$(realpath -m "${BUILD_DIR:-$root/build/$preset}")"
cmake --preset "$preset" -B "$build"
cmake --build "$build" --target "${targets[@]}" -j 2
program="$build/src/shell/qeltodesktop"
if [ "$demo" = 0 ]; then
  for edition in CN GLOBAL; do
    if ! grep -q "^QELTO_RELAY_HOSTKEY_$edition:[A-Z]*=." "$build/CMakeCache.txt"; then
      echo "run.sh: this build has no relay host key for the ${edition,,} edition and accepts no relay;" \
           "set QELTO_RELAY_HOSTKEY_$edition (README.md, Build settings)" >&2
    fi
  done
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY / WAYLAND_DISPLAY); start it from a desktop session," \
       "or under Xvfb: xvfb-run -a scripts/run.sh $*" >&2
fi

if [ "$demo" = 0 ]; then
  exec "$program"
fi

# --- demo -------------------------------------------------------------------

state="$(mktemp -d "${TMPDIR:-/tmp}/qeltodesktop-demo.XXXXXX")"
ready="$build/devrelay-demo/ready.json"
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The relay with the sample account and the small web page behind the device
# "demo-web"; port 0 lets the relay pick a free one.
rm -f "$ready"
DEMO_PORT="${DEMO_PORT:-0}" tools/devrelay/demo.sh "$build" >"$state/demo.log" 2>&1 &
demo_pid=$!
for _ in $(seq 1 300); do
  [ -s "$ready" ] && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "run.sh: the development relay did not start:" >&2
    cat "$state/demo.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$ready" ]; then
  echo "run.sh: the development relay did not report ready" >&2
  exit 1
fi

read_json() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }
addr="$(read_json "$ready" addr)"
hostkey="$(read_json "$ready" hostkey)"
seed="$(python3 -c 'import json,re,sys; t=re.sub(r"^\s*//.*$", "", open(sys.argv[1]).read(), flags=re.M); print(json.loads(t)["accounts"][0]["key_seed"])' tools/devrelay/demo-accounts.json)"

# The sample key saved as by an earlier login. The program keeps the seed
# protected in its file; it reads a plain one (as older files hold) and
# protects it at its next save.
home="$state/home"
mkdir -p "$home/.config/qeltodesktop"
chmod 700 "$home" "$home/.config" "$home/.config/qeltodesktop"
python3 - "$home/.config/qeltodesktop/config.json" "$seed" <<'PY'
import json, os, sys
path, seed = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump({"keySeed": seed, "serverAddr": "", "username": "", "rules": []}, f, indent=2)
PY

cat <<MSG

QeLTO Desktop demo
  development relay  $addr (sample account "demo", key saved)
  device demo-web    forwards to a small web page on 127.0.0.1:18080
The program logs in by itself and lists the sample devices. Add a rule from a
free local port (for example 18081) to demo-web port 80, start it, and open
http://127.0.0.1:18081/ in a browser. Ctrl-C here ends the demo.

MSG

status=0
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  HOME="$home" QELTO_DEV_RELAY_ADDR="$addr" QELTO_DEV_RELAY_HOSTKEY="$hostkey" \
  "$program" || status=$?
exit "$status"
