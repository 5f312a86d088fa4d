#!/usr/bin/env bash
# PING throughput of nuvrakv against Debian's redis-server, both on TCP on
# this machine: redis-benchmark -t ping_mbulk, 50 clients, without and with a
# pipeline of 16. Run by hand; prints requests per second and the ratio.
#   bench/ping.sh [requests]     (NUVRAKV_BINARY overrides the Release build)
# redis-benchmark first asks CONFIG GET, logged in with -a; a server that
# refuses that (no login yet) is measured, like Redis beside it, with the
# equivalent load of bench/ping_load instead, and the table says so.
# Both loads run on CLIENT_THREADS client threads (default 8): one client
# thread saturates near 100k requests per second here, before either server.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-1000000}
client_threads=${CLIENT_THREADS:-8}
build=${NUVRAKV_RELEASE_BUILD:-$repo/build/release-bench}
binary=${NUVRAKV_BINARY:-}
if [[ -z $binary ]]; then
  binary=$build/nuvrakv
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRAKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target nuvrakv nuvrakv_ping_load -j"${BUILD_JOBS:-6}" >/dev/null
ping_load=$build/nuvrakv_ping_load

work=$(mktemp -d /tmp/nuvrakv-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 200); do
    redis-cli -p "$1" PING 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  exit 1
}

nuvrakv_port=$(free_port)
NUVRAKV_LOG=warn "$binary" --encryption-key bench-key --admin-secret bench-secret -d "$work/data" \
  -s "$work/nuvrakv.sock" -p "$nuvrakv_port" >"$work/nuvrakv.log" 2>&1 &
pids+=($!)
redis_port=$(free_port)
redis-server --port "$redis_port" --unixsocket "$work/redis.sock" --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_for_port "$nuvrakv_port"
wait_for_port "$redis_port"

# Requests per second of redis-benchmark, or nothing when it gave up. Only
# nuvrakv needs the login (-a sends AUTH once per connection).
benchmark_rps() {
  local login=()
  [[ $1 == "$nuvrakv_port" ]] && login=(-a bench-secret)
  redis-benchmark -p "$1" "${login[@]}" -t ping_mbulk -c 50 -n "${3:-$requests}" -q -P "$2" \
    --threads "$client_threads" 2>/dev/null |
    tr '\r' '\n' | grep -oE 'PING_MBULK: [0-9.]+' | tail -1 | awk '{print $2}' || true
}

tool=redis-benchmark
[[ -n $(benchmark_rps "$nuvrakv_port" 1 1000) ]] || tool=ping_load
rps() {
  if [[ $tool == redis-benchmark ]]; then
    benchmark_rps "$1" "$2"
  else
    "$ping_load" "$1" 50 "$requests" "$2" "$client_threads"
  fi
}

echo "load: $tool, PING as a multi-bulk request (ping_mbulk), 50 clients on $client_threads threads, $requests requests"
printf '%-14s %14s %14s %8s\n' mode nuvrakv redis ratio
for pipeline in 1 16; do
  nuvrakv_rps=$(rps "$nuvrakv_port" "$pipeline")
  redis_rps=$(rps "$redis_port" "$pipeline")
  ratio=$(awk -v a="$nuvrakv_rps" -v b="$redis_rps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-14s %14s %14s %7sx\n' "-P $pipeline" "$nuvrakv_rps" "$redis_rps" "$ratio"
done
