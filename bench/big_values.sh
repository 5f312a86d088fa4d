#!/usr/bin/env bash
# Memory and disk cost of one big value: for each size, a fresh server and
# data directory; one SET of that many MiB of text into a created database,
# then COMPACT, then a GET that must return the value unchanged. Run by hand;
# prints one line per size:
#   value_mb=<v> peak_rss_growth_mb=<p> rss_after_mb=<a> file_mb=<f> file_len_mb=<l>
# peak_rss_growth_mb: the server's peak resident memory during the SET above
# its resident memory just before it; rss_after_mb: resident memory above
# that start once the reply has arrived; file_mb: the disk space the
# database file takes after COMPACT; file_len_mb: its length.
#   bench/big_values.sh [size_mb ...]   (default 128 16; NUVRAKV_BINARY
#                                        overrides the Release build)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
((${#sizes[@]})) || sizes=(128 16)
binary=$("$repo/bench/release_binary.sh")

work=$(mktemp -d /tmp/nuvrakv-big-values.XXXXXX)
pid=
stop_server() {
  if [[ -n $pid ]]; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

secret=bench-secret
for size in "${sizes[@]}"; do
  rm -rf "$work/data"
  port=$(free_port)
  NUVRAKV_LOG=warn "$binary" --encryption-key bench-key --admin-secret "$secret" -d "$work/data" \
    -s "$work/nuvrakv.sock" -p "$port" >"$work/nuvrakv.log" 2>&1 &
  pid=$!
  /usr/bin/python3 - "$pid" "$port" "$secret" "$size" "$work/data" <<'EOF'
import os, random, string, sys, time
import redis

pid, port, secret, size_mb, data_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
MB = 1 << 20

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

for _ in range(200):
    try:
        admin = redis.Redis(port=port, password=secret, socket_timeout=600)
        admin.ping()
        break
    except redis.exceptions.ConnectionError:
        time.sleep(0.05)
else:
    sys.exit("server did not start")
db = admin.execute_command("DATABASE.CREATE", "bench-db-key")
client = redis.Redis(port=port, password=secret, db=int(db), socket_timeout=600)
client.set("warm", "x" * 1000)
client.get("warm")

piece = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(MB))
value = (piece * size_mb).encode()
time.sleep(0.5)
start = status("VmRSS")
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")  # the peak restarts from the resident size of now
client.set("big", value)
time.sleep(0.2)
after = status("VmRSS")
peak = status("VmHWM")
reply = client.execute_command("COMPACT")
path = os.path.join(data_dir, f"db{int(db)}.zelk")
st = os.stat(path)
if client.get("big") != value:
    sys.exit(f"the value read back differs ({reply})")
print(f"value_mb={size_mb} peak_rss_growth_mb={(peak - start) / MB:.0f} rss_after_mb={(after - start) / MB:.0f} "
      f"file_mb={st.st_blocks * 512 / MB:.0f} file_len_mb={st.st_size / MB:.0f}")
EOF
  stop_server
done
