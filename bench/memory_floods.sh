#!/usr/bin/env bash
# Resident memory of the service before, during and after two floods: (1) idle connections
# (BENCH_CONNS, default 19000), each with half a request sent, held a while and then closed;
# (2) a burst of concurrent hashes (BENCH_HASHES, default 1400 POST /file/cid on 64 files of
# 4 MiB). For each flood: RSS at idle before it, its peak, and 60 s after it ended (goal:
# within 2x of the idle figure). The allocator options are compared in one run: the binary as
# built, glibc with MALLOC_ARENA_MAX=2, and jemalloc and mimalloc preloaded.
# Usage: bench/memory_floods.sh <ondrel release binary> [option...]
#   options: built arena2 jemalloc mimalloc (default: all)
set -euo pipefail
bin=${1:?usage: bench/memory_floods.sh <ondrel binary> [option...]}
shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(built arena2 jemalloc mimalloc)
source "$(dirname "$0")/lib.sh" floods
conns=${BENCH_CONNS:-19000}
hashes=${BENCH_HASHES:-1400}
after=${BENCH_AFTER:-60}
echo "cores: $(nproc); connections $conns, hashes $hashes, RSS $after s after each flood"
start_redis
mkdir -p "$work/files"
for i in $(seq 1 64); do head -c $((4 << 20)) /dev/urandom > "$work/files/h$i.bin"; done

rss() { awk '$1=="VmRSS:" {print int($2/1024)}' /proc/$opid/status; }
# Peak RSS (MiB) while the command runs, sampled every 100 ms.
peak_while() {
  "$@" &
  local job=$! max=0 v
  while kill -0 "$job" 2>/dev/null; do
    v=$(rss); [ "$v" -gt "$max" ] && max=$v
    sleep 0.1
  done
  wait "$job"
  echo "$max"
}

connflood() {
  python3 - "$hport" "$conns" <<'PY'
import resource, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
socks = []
for i in range(n):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Half: " + b"h" * 200)
    socks.append(s)
time.sleep(3)
for s in socks:
    s.close()
PY
}

hashburst() {
  python3 - "$hport" "$hashes" <<'PY'
import socket, sys, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
def one(i):
    body = ('{"path":"h%d.bin"}' % (i % 64 + 1)).encode()
    s = socket.socket()
    s.settimeout(120)
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST /file/cid HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    while s.recv(65536):
        pass
    s.close()
ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join()
PY
}

for opt in "${options[@]}"; do
  pre=() envs=()
  case $opt in
    built) ;;
    arena2) envs=(MALLOC_ARENA_MAX=2) ;;
    jemalloc) pre=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2) ;;
    mimalloc) pre=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2) ;;
    *) echo "unknown option $opt"; exit 1 ;;
  esac
  rm -rf "$work/state"
  mkdir -p "$work/state"
  hport=$(freeport)
  env "${pre[@]}" "${envs[@]}" REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport FILES_PATH=$work/files \
    ONDREL_PATH=$work/state "$bin" 2>"$work/ondrel-$opt.log" &
  opid=$!
  pids+=($opid)
  waitport "$hport"
  sleep 2
  curl -s -o /dev/null "http://127.0.0.1:$hport/health"
  idle=$(rss)
  cpeak=$(peak_while connflood)
  sleep "$after"
  cafter=$(rss)
  idle2=$cafter
  hpeak=$(peak_while hashburst)
  sleep "$after"
  hafter=$(rss)
  printf '%-9s connections: idle %4d MiB, peak %4d, after %4d (%.1fx idle) | hashes: before %4d, peak %4d, after %4d (%.1fx idle)\n' \
    "$opt" "$idle" "$cpeak" "$cafter" "$(echo "$cafter / $idle" | bc -l)" "$idle2" "$hpeak" \
    "$hafter" "$(echo "$hafter / $idle" | bc -l)"
  kill -TERM "$opid"
  wait "$opid" 2>/dev/null || true
done
