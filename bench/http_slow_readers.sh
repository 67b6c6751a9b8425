#!/usr/bin/env bash
# Slow readers of a 32 MiB file: 100 clients that send GET and then do not read (a 4 KiB
# receive buffer), first on GET /file/{cid}, then on WebDAV GET. Reports the service's thread
# count and resident memory before, the peak while the readers hang (sampled every 50 ms), and
# after they went away. Goal: no thread added, less than 16 MiB of RSS added.
# Usage: bench/http_slow_readers.sh <ondrel binary>   (BENCH_READERS, default 100)
set -euo pipefail
bin=${1:?usage: bench/http_slow_readers.sh <ondrel binary>}
source "$(dirname "$0")/lib.sh" slowreaders
readers=${BENCH_READERS:-100}
echo "cores: $(nproc)"

start_redis
start_ondrel "$bin"
status() { awk -v k="$1:" '$1==k {print $2}' /proc/$opid/status; }
S=http://127.0.0.1:$hport

head -c $((32 * 1024 * 1024)) /dev/urandom > "$work/files/mid.bin"
cid=$(curl -s -X POST --data '{"path":"mid.bin"}' "$S/file/cid" |
      python3 -c 'import sys,json; print(json.load(sys.stdin)["cid"])')
redis-cli -p "$rport" SET file:mid/poster "$cid" >/dev/null
redis-cli -p "$rport" SET file:mid/posterPath mid.bin >/dev/null
redis-cli -p "$rport" SADD file:__index__ mid >/dev/null

# One burst of `readers` clients on `target`; prints before / peak / after.
burst() {
  local target=$1
  curl -s -o /dev/null "$S$target"  # one whole download first: the path is warm
  sleep 1
  local thr0 rss0 thrmax=0 rssmax=0
  thr0=$(status Threads); rss0=$(status VmRSS)
  python3 - "$hport" "$target" "$readers" <<'PY' &
import socket, sys, time
port, target, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    socks.append(s)
time.sleep(5)
PY
  local py=$!
  while kill -0 "$py" 2>/dev/null; do
    t=$(status Threads); r=$(status VmRSS)
    (( t > thrmax )) && thrmax=$t
    (( r > rssmax )) && rssmax=$r
    sleep 0.05
  done
  wait "$py" 2>/dev/null || true
  sleep 1
  echo "$target: threads before $thr0, peak $thrmax (added $((thrmax - thr0))), after $(status Threads);" \
       "RSS before $((rss0 / 1024)) MiB, peak added $(( (rssmax - rss0) / 1024 )) MiB" \
       "(goal: no thread, < 16 MiB)"
}

echo "== $readers clients that do not read a 32 MiB download"
burst "/file/$cid"
burst "/webdav/mid.bin"
