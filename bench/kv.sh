#!/usr/bin/env bash
# Data-command throughput of nuvrakv against Debian's redis-server with its
# append-only file synced every second, side by side in one run:
# redis-benchmark -t set,get,incr,lpush,rpush,sadd,hset,lrange_100,spop,mset,
# 50 clients, without and with a pipeline of 16, where every write of a test
# goes to one key; then SET, GET, INCR, LPUSH, HSET and SADD over 100,000
# keys (RANDOM_KEYS overrides), given as explicit command lines with
# __rand_int__ after both servers were loaded with those keys. nuvrakv is
# measured in database 1 (created here), logged in with the admin secret.
# Run by hand; prints one line per test and mode:
#   <P1|P16> <test> keys=<1|n> nuvrakv=<rps> redis=<rps> ratio=<r>
#   bench/kv.sh [requests]     (NUVRAKV_BINARY overrides the Release build)
# The pipelined runs send ten times as many requests (PIPELINED_REQUESTS
# overrides): redis-benchmark times a run in steps of about a quarter second,
# too coarse for 200,000 pipelined requests.
# Tests whose command nuvrakv does not answer yet are left out, and the run
# stops when logging in is not possible yet.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-200000}
pipelined_requests=${PIPELINED_REQUESTS:-$((requests * 10))}
client_threads=${CLIENT_THREADS:-8}
tests=(set get incr lpush rpush sadd hset lrange_100 spop mset)
random_keys=${RANDOM_KEYS:-100000}
# name and command line of each test over many keys
random_tests=(
  "set|SET key:__rand_int__ abc"
  "get|GET key:__rand_int__"
  "incr|INCR counter:__rand_int__"
  "lpush|LPUSH list:__rand_int__ x"
  "hset|HSET hash:__rand_int__ f:__rand_int__ v"
  "sadd|SADD set:__rand_int__ m:__rand_int__"
)
binary=$("$repo/bench/release_binary.sh")

work=$(mktemp -d /tmp/nuvrakv-kv-bench.XXXXXX)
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

secret=bench-secret
nuvrakv_port=$(free_port)
NUVRAKV_LOG=warn "$binary" --encryption-key bench-key --admin-secret "$secret" -d "$work/data" \
  -s "$work/nuvrakv.sock" -p "$nuvrakv_port" >"$work/nuvrakv.log" 2>&1 &
pids+=($!)
redis_port=$(free_port)
redis-server --port "$redis_port" --unixsocket "$work/redis.sock" --save '' --appendonly yes \
  --appendfsync everysec --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_for_port "$nuvrakv_port"
wait_for_port "$redis_port"

nuvrakv_cli() { redis-cli -p "$nuvrakv_port" --no-auth-warning -a "$secret" "$@" 2>&1; }
db=$(nuvrakv_cli DATABASE.CREATE bench-db-key)
if ! [[ $db =~ ^[0-9]+$ ]]; then
  echo "nuvrakv cannot log in and create a database yet: $db" >&2
  exit 1
fi

# The tests whose command nuvrakv answers (an unknown command is refused by name).
present=()
for t in "${tests[@]}"; do
  command=${t%%_*}  # lrange_100 runs LRANGE
  reply=$(nuvrakv_cli -n "$db" "${command^^}" bench:probe x x)
  if [[ $reply == *"unknown command"* ]]; then
    echo "left out: ${command^^} (not answered yet)" >&2
  else
    present+=("$t")
  fi
done
nuvrakv_cli -n "$db" DEL bench:probe >/dev/null
list=$(IFS=,; echo "${present[*]}")

# "TEST rps" lines of one redis-benchmark run; the arguments after the
# port and pipeline are redis-benchmark's own.
rps_lines() {
  tr '\r' '\n' | grep -E ': [0-9.]+ requests per second' |
    sed -E 's/^(.*): ([0-9.]+) requests per second.*/\1|\2/' |
    awk -F'|' '{ split($1, words, " "); name = tolower(words[1]); if (!seen[name]++) print name "|" $2 }'
}
bench() {
  local port=$1 pipeline=$2 n=$requests extra=()
  shift 2
  [[ $port == "$nuvrakv_port" ]] && extra=(-a "$secret" --dbnum "$db")
  ((pipeline > 1)) && n=$pipelined_requests
  redis-benchmark -p "$port" "${extra[@]}" -c 50 -n "$n" -q -P "$pipeline" --threads "$client_threads" "$@" \
    2>/dev/null | rps_lines
}

# The keys of the many-key tests, on both servers, in pipelines of 1,000.
preload() {
  local port=$1 password=
  [[ $port == "$nuvrakv_port" ]] && password=$secret
  /usr/bin/python3 - "$port" "$password" "$db" "$random_keys" <<'PY'
import sys
import redis
port, password, db, n = int(sys.argv[1]), sys.argv[2] or None, int(sys.argv[3]), int(sys.argv[4])
r = redis.Redis(port=port, password=password, db=db if password else 0)
for start in range(0, n, 1000):
    p = r.pipeline(transaction=False)
    for i in range(start, min(n, start + 1000)):
        k = "%012d" % i
        p.set("key:" + k, "abc").set("counter:" + k, 0).rpush("list:" + k, "x")
        p.hset("hash:" + k, "f:" + k, "v").sadd("set:" + k, "m:" + k)
    p.execute()
PY
}

report() {
  local mode=$1 keys=$2 ours=$3 theirs=$4 name rps peer ratio
  while IFS='|' read -r name rps; do
    peer=$(awk -F'|' -v n="$name" '$1 == n { print $2 }' <<<"$theirs")
    ratio=$(awk -v a="$rps" -v b="${peer:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    echo "$mode $name keys=$keys nuvrakv=$rps redis=${peer:-?} ratio=$ratio"
  done <<<"$ours"
}

echo "redis-benchmark -t $list -c 50 -n $requests (-P 16: $pipelined_requests) --threads $client_threads; redis-server appendonly yes, appendfsync everysec"
for pipeline in 1 16; do
  nuvrakv=$(bench "$nuvrakv_port" "$pipeline" -t "$list")
  redis=$(bench "$redis_port" "$pipeline" -t "$list")
  report "P$pipeline" 1 "$nuvrakv" "$redis"
done

preload "$nuvrakv_port"
preload "$redis_port"
for pipeline in 1 16; do
  for t in "${random_tests[@]}"; do
    name=${t%%|*}
    read -ra line <<<"${t#*|}"
    nuvrakv=$(bench "$nuvrakv_port" "$pipeline" -r "$random_keys" "${line[@]}" | sed "s/^[^|]*|/$name|/")
    redis=$(bench "$redis_port" "$pipeline" -r "$random_keys" "${line[@]}" | sed "s/^[^|]*|/$name|/")
    report "P$pipeline" "$random_keys" "$nuvrakv" "$redis"
  done
done
