#!/usr/bin/env bash
# Forwarding benchmark: the agent's forward against `ssh -N -L` through the
# same private sshd, alternating, and the result in bench/RESULTS.md.
#
#   bench/run.sh            full run (1 GiB transfers, 3 rounds; 20-40 minutes)
#   bench/run.sh --quick    smoke run (64 MiB, 1 round), results to stdout only
#
# Extra arguments go to qelto-bench (--rounds N, --bytes N, --out FILE,
# --only throughput,setup,idle, --ciphers C1,C2, --rtts 0,10,40). A run with
# --only, --ciphers or --rtts prints its results without replacing RESULTS.md.
# Needs the packages of scripts/install-deps.sh. Not part of the test run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${QELTO_BENCH_BUILD:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DAGENT_BUILD_TESTS=ON -DAGENT_BUILD_BENCH=ON -DAGENT_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target qelto-bench -j2

args=("$@")
partial=0
for a in "${args[@]+"${args[@]}"}"; do
  case "$a" in --quick|--out|--only|--ciphers|--rtts) partial=1 ;; esac
done
if [ "$partial" = 0 ]; then
  args+=(--out "$here/RESULTS.md")
fi
exec "$build/bench/qelto-bench" "${args[@]}"
