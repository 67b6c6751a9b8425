#!/usr/bin/env bash
# How the service holds up beside slow work and slow clients:
#   p99 of GET /health under wrk while 1 GiB POST /file/cid hashes run back to back, against
#   the same without them; 100 clients that do not read a 32 MiB download (threads and RSS
#   added, bench/http_slow_readers.sh); and threads and RSS before and after 200 000 mixed keep-alive requests.
# Usage: bench/http_load.sh <ondrel binary>
set -euo pipefail
bin=${1:?usage: bench/http_load.sh <ondrel binary>}
source "$(dirname "$0")/lib.sh" load
p99() { awk '$1=="99%" {print $2}'; }
dur=${BENCH_DURATION:-10s}
echo "cores: $(nproc)"

start_redis --notify-keyspace-events KA
start_ondrel "$bin"
status() { awk -v k="$1:" '$1==k {print $2}' /proc/$opid/status; }

redis-cli -p "$rport" SET file:h/title "The Matrix" >/dev/null
for i in $(seq 0 9); do redis-cli -p "$rport" SET "file:rec/prop$i" "value number $i" >/dev/null; done
redis-cli -p "$rport" SADD file:__index__ h rec >/dev/null
S=http://127.0.0.1:$hport

echo
echo "== memory under ordinary load: 200 000 mixed requests, 16 keep-alive clients"
cat > "$work/mixed.lua" <<'LUA'
local paths = {"/meta/h/title", "/meta/rec", "/health", "/urls", "/meta/h"}
local body = '{"prop0":"value number 0","prop1":"value number 1"}'
local n = 0
local limit = 50000
request = function()
  n = n + 1
  if n % 6 == 0 then
    return wrk.format("PUT", "/meta/rec", {["Content-Type"] = "application/json"}, body)
  end
  return wrk.format("GET", paths[n % #paths + 1])
end
response = function()
  limit = limit - 1
  if limit <= 0 then wrk.thread:stop() end
end
LUA
rss0=$(status VmRSS); thr0=$(status Threads)
# Each wrk thread stops after its share; the figure of interest is the memory, not the rate.
wrk -t4 -c16 -d120s -s "$work/mixed.lua" "$S" | grep -E "requests in"
sleep 1
echo "RSS before $((rss0 / 1024)) MiB, after $(( $(status VmRSS) / 1024 )) MiB; threads before $thr0, after $(status Threads)"

echo
echo "== GET /health p99 under wrk -c64 -d$dur, alone and while 1 GiB hashes run"
truncate -s 1G "$work/files/big.bin"
cat "$work/files/big.bin" > /dev/null
alone=$(wrk -t4 -c64 -d"$dur" --latency "$S/health" | p99)
( while true; do curl -s -o /dev/null -X POST --data '{"path":"big.bin"}' "$S/file/cid"; done ) &
hasher=$!
pids+=($hasher)
sleep 0.5
busy=$(wrk -t4 -c64 -d"$dur" --latency "$S/health" | p99)
kill "$hasher" 2>/dev/null || true
echo "p99 alone: $alone; with a 1 GiB hash in flight: $busy (goal: within 1 ms)"

echo
# 100 clients that do not read a 32 MiB download: threads and RSS before and during.
"$(dirname "$0")/http_slow_readers.sh" "$bin"
