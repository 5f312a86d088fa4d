#!/usr/bin/env bash
# Load by hand: CONNECTIONS (500) connections for LOAD_SECONDS (60) of mixed reads
# and writes (bench/mixed_load: half GET, half SET of 64-byte values, each
# connection overwriting its 200 keys in turn, 100,000 keys in all) across
# 10 databases, against nuvrakv (Release build; logged in with SAUTH, the
# databases made with DATABASE.CREATE) and then Debian's redis-server under
# the same load (appendonly yes, appendfsync everysec; databases 0-9).
# For each server: throughput, latency percentiles, error replies, wrong
# reads, and every acknowledged write read back at the end, again after a
# clean restart; the server's RSS is sampled every second.
#   bench/load.sh            (NUVRAKV_BINARY overrides the Release build;
#                             CONNECTIONS, LOAD_SECONDS, CLIENT_THREADS the load)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
connections=${CONNECTIONS:-500}
seconds=${LOAD_SECONDS:-60}
client_threads=${CLIENT_THREADS:-8}
build=${NUVRAKV_RELEASE_BUILD:-$repo/build/release-bench}
binary=${NUVRAKV_BINARY:-$build/nuvrakv}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRAKV_BUILD_TESTS=OFF >/dev/null
targets=(nuvrakv_mixed_load)
[[ -z ${NUVRAKV_BINARY:-} ]] && targets+=(nuvrakv)
cmake --build "$build" --target "${targets[@]}" -j"${BUILD_JOBS:-3}" >/dev/null
load=$build/nuvrakv_mixed_load
ulimit -n 4096 2>/dev/null || true

work=$(mktemp -d /tmp/nuvrakv-load.XXXXXX)
pid=""
sampler=""
cleanup() {
  [[ -n $sampler ]] && kill "$sampler" 2>/dev/null || true
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 600); do
    redis-cli -p "$1" PING 2>/dev/null | grep -q PONG && return 0
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  exit 1
}
stop_server() {
  kill -INT "$pid"
  wait "$pid" || true
  pid=""
}
# VmRSS in MiB of $pid, once a second, into $1.
sample_rss() {
  while kill -0 "$pid" 2>/dev/null; do
    awk '/^VmRSS/ { printf "%.0f\n", $2 / 1024 }' "/proc/$pid/status" 2>/dev/null >>"$1" || true
    sleep 1
  done &
  sampler=$!
}
rss_summary() {
  awk '{ v[NR] = $1; if ($1 > max) max = $1 }
       END { if (NR) printf "rss_mib start=%s mid=%s end=%s max=%s", v[1], v[int((NR + 1) / 2)], v[NR], max }' "$1"
}

secret=bench-secret
port=$(free_port)
start_nuvrakv() {
  NUVRAKV_LOG=warn "$binary" --encryption-key bench-key --admin-secret "$secret" -d "$work/nuvrakv-data" \
    -s "$work/nuvrakv.sock" -p "$port" >>"$work/nuvrakv.log" 2>&1 &
  pid=$!
  wait_for_port "$port"
}
start_redis() {
  redis-server --port "$port" --save '' --appendonly yes --appendfsync everysec --maxclients 10000 \
    --dir "$work/redis-data" >>"$work/redis.log" 2>&1 &
  pid=$!
  wait_for_port "$port"
}

# run NAME START LOGIN DBS: the load, the RSS samples, a clean restart and
# the acknowledged writes read back once more.
run() {
  local name=$1 start=$2 login=$3 dbs=$4
  $start
  : >"$work/$name.rss"
  sample_rss "$work/$name.rss"
  local line
  line=$("$load" --port "$port" ${login:+"$login"} --dbs "$dbs" --connections "$connections" --seconds "$seconds" \
    --threads "$client_threads" --state "$work/$name.state") || true
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  stop_server
  $start
  local after
  after=$("$load" --port "$port" ${login:+"$login"} --verify "$work/$name.state") || true
  stop_server
  echo "$name $line"
  echo "$name after restart: $after"
  echo "$name $(rss_summary "$work/$name.rss")"
}

mkdir -p "$work/redis-data"
start_nuvrakv
dbs=""
for i in $(seq 10); do
  db=$(redis-cli -p "$port" --no-auth-warning -a "$secret" DATABASE.CREATE "load-key-$i")
  [[ $db =~ ^[0-9]+$ ]] || { echo "DATABASE.CREATE failed: $db" >&2; exit 1; }
  dbs+=${dbs:+,}$db
done
stop_server

echo "load: $connections connections, ${seconds} s, 50% GET / 50% SET, 64-byte values, 200 keys per connection," \
  "10 databases, $client_threads client threads, one request in flight per connection"
run nuvrakv start_nuvrakv "--secret=$secret" "$dbs"
run redis start_redis "" "0,1,2,3,4,5,6,7,8,9"
