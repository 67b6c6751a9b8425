#!/usr/bin/env bash
# The event stream under load, against a private Redis and the release service:
#  1. 1 000 subscribers and a burst of 100 000 metadata changes (SETs, each one meta:events
#     entry): last XADD to last delivery, delivery rate against the XADD rate, p99 latency from
#     XADD to delivery, RSS growth; with the service on all cores, then pinned to 2 cores;
#  2. 10 000 idle subscribers: RSS and threads they add.
# Each run starts a fresh service; RUNS runs of each (the machine may be shared: compare
# medians). The client (bench/event_stream.cc) holds every subscriber in 8 epoll threads.
#
#   bench/event_stream.sh [ondrel-binary [bench_event_stream-binary]]
#
# Env: RUNS (default 3), SUBS (1000), SETS (100000), IDLE (10000), PIN (cores of the pinned
# runs, default "0,1"; the client and Redis then run on the others).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/ondrel}
client=${2:-build/release/bench/bench_event_stream}
if [ ! -x "$bin" ] || [ ! -x "$client" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF \
    -DONDREL_BENCH=ON >/dev/null
  cmake --build build/release -j 4 --target ondrel bench_event_stream
  bin=build/release/ondrel
  client=build/release/bench/bench_event_stream
fi
source "$(dirname "$0")/lib.sh" event-stream
ulimit -n 30000 2>/dev/null || true
runs=${RUNS:-3}
pin=${PIN:-0,1}
others=$(python3 -c "import os,sys; p={int(c) for c in sys.argv[1].split(',')}; \
print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in p))" "$pin")
echo "cores: $(nproc); shared machine: figures of single runs scatter"
start_redis --notify-keyspace-events KA
run() {  # $1: taskset prefix of the service ("" for all cores); the rest: client arguments
  local prefix=$1
  shift
  redis-cli -p "$rport" FLUSHALL >/dev/null
  mkdir -p "$work/files" "$work/state"
  hport=$(freeport)
  REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport FILES_PATH=$work/files ONDREL_PATH=$work/state \
    ENABLE_FILE_WATCHER=false $prefix "$bin" 2>"$work/ondrel.log" &
  opid=$!
  waitport "$hport"
  sleep 1
  local cprefix=""
  [ -n "$prefix" ] && cprefix="taskset -c $others"
  $cprefix "$client" --port "$hport" --redis-port "$rport" --pid "$opid" "$@" || true
  kill "$opid"
  wait "$opid" 2>/dev/null || true
}
for i in $(seq "$runs"); do
  echo "== burst, all cores, run $i"
  run "" --subs "${SUBS:-1000}" --sets "${SETS:-100000}"
done
for i in $(seq "$runs"); do
  echo "== burst, service pinned to cores $pin, run $i"
  run "taskset -c $pin" --subs "${SUBS:-1000}" --sets "${SETS:-100000}"
done
for i in $(seq "$runs"); do
  echo "== idle subscribers, run $i"
  run "" --subs "${IDLE:-10000}"
done
