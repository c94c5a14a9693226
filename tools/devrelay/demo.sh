#!/usr/bin/env bash
# Starts the development relay with the sample account and a small web page
# behind the device "demo-web". Development builds only.
#
#   tools/devrelay/demo.sh [build-dir]     (default: build/debug)
#
# Environment: DEMO_PORT (relay port, default 64422), DEMO_WEB_PORT (must match
# demo-accounts.json, default 18080). Stop with Ctrl-C.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/debug}"
relay="$build/tools/devrelay/qelto-devrelay"
port="${DEMO_PORT:-64422}"
web_port="${DEMO_WEB_PORT:-18080}"

if [ ! -x "$relay" ]; then
  echo "building qelto-devrelay in $build" >&2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >&2
  fi
  cmake --build "$build" --target qelto-devrelay -j2 >&2
fi

state="$build/devrelay-demo"
mkdir -p "$state/www"
cat > "$state/www/index.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>demo-web</title></head>
<body><h1>Hello from demo-web</h1>
<p>This page reached you through a forwarding rule of the agent and the development relay.</p>
</body></html>
HTML

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$state/www" >"$state/web.log" 2>&1 &
pids+=($!)

# The host key lives in the build directory, so QELTO_DEV_RELAY_HOSTKEY stays
# the same from one demo run to the next.
"$relay" --accounts "$here/demo-accounts.json" --port "$port" \
  --hostkey-file "$state/hostkey" --control "$state/control.sock" >"$state/ready.json" &
pids+=($!)

for _ in $(seq 1 100); do
  [ -s "$state/ready.json" ] && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "the relay did not start" >&2; exit 1; }
  sleep 0.1
done
hostkey="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["hostkey"])' "$state/ready.json")"
addr="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$state/ready.json")"
seed="$(python3 -c 'import json,re,sys; t=re.sub(r"^\s*//.*$", "", open(sys.argv[1]).read(), flags=re.M); print(json.loads(t)["accounts"][0]["key_seed"])' "$here/demo-accounts.json")"

cat <<MSG

Development relay on $addr, web page of "demo-web" on 127.0.0.1:$web_port.
Start a development build of the agent with:

  export QELTO_DEV_RELAY_ADDR=$addr
  export QELTO_DEV_RELAY_HOSTKEY='$hostkey'

log in with the agent key

  $seed

add a rule from a free local port (e.g. 18081) to demo-web port 80, start it,
and open http://127.0.0.1:18081/ in a browser. Ctrl-C stops the demo.

MSG
wait "${pids[1]}"
