#!/usr/bin/env bash
# The vector commands over RESP, driving the client in bench/vector_load/: the
# latent data of the index benchmark (bench/vector_vs_hnswlib) loaded through
# VECTOR.ADDBATCH, VECTOR.BUILD timed, then VSEARCH (k 10, the index's
# EF_SEARCH) from 1 and from 8 connections with recall@10 against brute force.
# Run by hand; prints
#   vbuild seconds=<s>
#   vsearch connections=<n> qps=<q> recall=<r>
#   churn rounds=<n> replaced=<fraction> recall=<r> fresh_recall=<r> unfindable=<n> fresh_unfindable=<n>
#   bench/vector_load.sh [n=100000] [queries=1000] [metric=euclidean] [ef_search=50] [rounds=5] [churn_n=20000]
# (NUVRAKV_BINARY overrides the Release build). The churn line: rounds of new
# vectors for a tenth of churn_n items, each followed by a build, beside a
# fresh build (see bench/vector_load). Compare recall with the
# index benchmark's line for the same data, metric and ef:
#   <build>/bench/vector_vs_hnswlib/bench_vector_vs_hnswlib --part compare --dataset latent --metric euclidean
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${NUVRAKV_RELEASE_BUILD:-$repo/build/release-bench}
binary=${NUVRAKV_BINARY:-$build/nuvrakv}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRAKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target nuvrakv nuvrakv_vector_load -j"${BUILD_JOBS:-4}" >/dev/null

work=$(mktemp -d /tmp/nuvrakv-vector-bench.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
NUVRAKV_LOG=warn "$binary" --encryption-key bench-key --admin-secret bench-secret -d "$work/data" \
  -s "$work/nuvrakv.sock" -p "$port" >"$work/nuvrakv.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  redis-cli -p "$port" PING 2>/dev/null | grep -q . && break
  sleep 0.05
done

"$build/nuvrakv_vector_load" "$port" bench-secret "$@"
