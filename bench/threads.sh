#!/usr/bin/env bash
# Threads of the service at idle and under a hash burst: BENCH_BURST (default 1400) clients
# send POST /file/cid of a file of BENCH_FILE_MIB MiB (default 16) at once (each digest runs on
# the blocking pool; from 64 MiB on the digests last long enough for the pool to reach its
# bound). Reports the thread count 3 s after the start, its peak during the burst (sampled
# every 20 ms) and 3 s after it. With a CPU list the service runs under `taskset -c <list>`,
# and the pools are sized from those cores.
# Usage: bench/threads.sh <ondrel binary> [cpu list]
set -euo pipefail
bin=${1:?usage: bench/threads.sh <ondrel binary> [cpu list]}
cpus=${2:-}
source "$(dirname "$0")/lib.sh" threads
burst=${BENCH_BURST:-1400}
ulimit -n "$(ulimit -Hn)"  # the burst holds one descriptor per client on both sides

start_redis
mkdir -p "$work/files" "$work/state"
hport=$(freeport)
wrap=()
[ -n "$cpus" ] && wrap=(taskset -c "$cpus")
REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport FILES_PATH=$work/files ONDREL_PATH=$work/state \
  "${wrap[@]}" "$bin" 2>"$work/ondrel.log" &
opid=$!
pids+=($opid)
waitport "$hport"
threads() { awk '$1=="Threads:" {print $2}' /proc/$opid/status; }

head -c $((${BENCH_FILE_MIB:-16} * 1024 * 1024)) /dev/urandom >"$work/files/big.bin"
sleep 3
idle=$(threads)
python3 - "$hport" "$burst" "$opid" <<'PY'
import socket, sys, threading, time
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = b'{"path":"big.bin"}'
req = (b"POST /file/cid HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
       % len(body)) + body
peak, done = 0, False
def sample():
    global peak
    while not done:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    peak = max(peak, int(line.split()[1]))
        time.sleep(0.02)
t = threading.Thread(target=sample); t.start()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); socks.append(s)
codes = {}
for s in socks:
    s.settimeout(120)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    code = data.split(b" ", 2)[1].decode() if data else "none"
    codes[code] = codes.get(code, 0) + 1
    s.close()
done = True; t.join()
print(f"burst: {n} requests, answers {dict(sorted(codes.items()))}, peak threads {peak}")
PY
sleep 3
echo "cpus: ${cpus:-all ($(nproc))}; threads idle $idle, 3 s after the burst $(threads)"
