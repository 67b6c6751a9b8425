#!/usr/bin/env bash
# File-watching figures (bench_watcher) on a private Redis, redis-benchmark's pipelined XADD on
# the same server, and the service's own peak RSS and event rate during a first scan of
# 100 000 small files. Usage: bench/watcher.sh <build-dir>
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh" watcher
rport=$(freeport)
redis-server --port "$rport" --save '' --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
pids+=($!)
waitport "$rport"

"$build/bench/bench_watcher" "$rport" "$work" diff hash produce events

xadd=$(redis-benchmark -p "$rport" -P 16 -n 500000 -q XADD bench:xadd '*' type add path d/f size 10 timestamp 1 \
  | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -1)
echo "redis-benchmark -P 16 XADD: ${xadd} requests/s"
redis-cli -p "$rport" DEL bench:xadd file:events >/dev/null

# The service: the small tree as its default watcher; events per second from the stream ids.
files="$work/files"; state="$work/state"
mkdir -p "$files" "$state"
rm -rf "$files/watch"; mv "$work/small" "$files/watch"
hport=$(freeport)
REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport ONDREL_PATH=$state FILES_PATH=$files "$build/ondrel" \
  2>"$work/ondrel.log" &
opid=$!
pids+=($opid)
for _ in $(seq 1200); do
  n=$(redis-cli -p "$rport" XLEN file:events)
  [ "$n" -ge 100001 ] && break
  sleep 0.1
done
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$opid/status")
ids() { grep -E '^[0-9]+-[0-9]+$' | cut -d- -f1; }
first=$(redis-cli -p "$rport" XRANGE file:events - + COUNT 2 | ids | sed -n 2p)
last=$(redis-cli -p "$rport" XREVRANGE file:events + - COUNT 1 | ids | head -1)
rate=$(python3 -c "import sys; a,b=int(sys.argv[1]),int(sys.argv[2]); print(f'{100000*1000/max(b-a,1):.0f}')" "$first" "$last")
echo "service, first scan of 100000 small files: ${n} entries, ${rate} events/s (from entry ids), peak RSS $((hwm / 1024)) MiB"
echo "events/s ratio service / redis-benchmark -P 16: $(ratio "$rate" "$xadd")"
