#!/usr/bin/env bash
# Posters and pages at library size: for 10 000, 100 000 and 1 000 000 records (each with a
# distinct poster identifier and a path), with the image index and the kept hash-id list:
#   - GET /file/{cid} of one 64 KiB poster, wrk -c64, against nginx serving the same file
#     (BENCH_PAIRS alternating pairs, default 5; medians with the spread, p99 of each);
#   - the same GET by 16 clients, each asking for its own poster (rate and p99);
#   - GET /api/metadata/list?offset=<middle>&limit=100: the first page after a change of the
#     index set, then the median of 20 pages of an unchanged one;
#   - the service's resident memory once both indexes hold every record.
# nginx runs as many workers as the CPUs this script may use (nproc follows the affinity mask).
# On a shared machine, pin everything: taskset -c 0-7 bench/posters.sh <ondrel binary>
#
#   bench/posters.sh <ondrel binary> [max-records]   (BENCH_SIZES: the record counts to run)
set -euo pipefail
bin=${1:?usage: bench/posters.sh <ondrel binary> [max-records]}
max=${2:-1000000}
source "$(dirname "$0")/lib.sh" posters
dur=${BENCH_DURATION:-5s}
pairs=${BENCH_PAIRS:-5}
threads=${BENCH_THREADS:-4}
cpus=$(nproc)
echo "cores usable: $cpus (of $(getconf _NPROCESSORS_ONLN) online)"
p99() { awk '$1=="99%" {print $2}'; }
ms() { python3 -c "import sys,re; v=sys.argv[1]; m=re.match(r'([0-9.]+)(us|ms|s)',v); f={'us':0.001,'ms':1,'s':1000}[m.group(2)]; print(f'{float(m.group(1))*f:.3f}')" "$1"; }
med() { python3 -c "import sys,statistics; v=[float(a) for a in sys.argv[1:]]; print(f'{statistics.median(v):.1f} (min {min(v):.1f}, max {max(v):.1f})')" "$@"; }
medv() { python3 -c "import sys,statistics; print(statistics.median(float(a) for a in sys.argv[1:]))" "$@"; }

chmod 755 "$work"
mkdir -p "$work/files/posters"
head -c 65536 /dev/urandom >"$work/files/posters/poster.jpg"
for i in $(seq 0 15); do cp "$work/files/posters/poster.jpg" "$work/files/posters/p$i.jpg"; done

nport=$(freeport)
start_nginx "sendfile on; tcp_nopush on;
  server { listen 127.0.0.1:$nport; location /files/ { alias $work/files/; } }"

for n in ${BENCH_SIZES:-10000 100000 1000000}; do
  [ "$n" -gt "$max" ] && break
  start_redis --notify-keyspace-events KA
  redis-cli -p "$rport" EVAL "
    for i = 0, tonumber(ARGV[1]) - 1 do
      local id = string.format('%064x', i)
      local k = 'file:' .. id .. '/'
      redis.call('SET', k .. 'title', 'Title ' .. i)
      redis.call('SET', k .. 'year', '1999')
      redis.call('SET', k .. 'poster', 'bafkposter' .. i)
      redis.call('SET', k .. 'posterPath', 'posters/p' .. (i % 16) .. '.jpg')
      redis.call('SET', k .. 'backdrop', 'bafkbackdrop' .. i)
      redis.call('SET', k .. 'backdropPath', 'posters/poster.jpg')
      redis.call('SADD', 'file:__index__', id)
    end
    return 1" 0 "$n" >/dev/null
  start_ondrel "$bin"
  for _ in $(seq 1200); do grep -q "Image identifiers read" "$work/ondrel.log" && break; sleep 0.1; done
  for _ in $(seq 1200); do grep -q "Republished .* metadata events on startup" "$work/ondrel.log" && break; sleep 0.1; done
  grep -o "File key index built: .*" "$work/ondrel.log" | head -1 || true
  grep -o "Image identifiers read: .*" "$work/ondrel.log" | head -1 || true

  mid=$((n / 2))
  url="http://127.0.0.1:$hport/file/bafkposter$mid"
  curl -sf -o /dev/null "$url" || { echo "GET $url failed"; tail -5 "$work/ondrel.log"; exit 1; }
  orates=() nrates=() op99s=() np99s=()
  for r in $(seq "$pairs"); do
    one() { wrk -t"$threads" -c64 -d"$dur" --latency "$1" 2>&1; }
    if [ $((r % 2)) -eq 1 ]; then
      o=$(one "$url"); w=$(one "http://127.0.0.1:$nport/files/posters/p$((mid % 16)).jpg")
    else
      w=$(one "http://127.0.0.1:$nport/files/posters/p$((mid % 16)).jpg"); o=$(one "$url")
    fi
    orates+=("$(echo "$o" | rps)"); nrates+=("$(echo "$w" | rps)")
    op99s+=("$(ms "$(echo "$o" | p99)")"); np99s+=("$(ms "$(echo "$w" | p99)")")
  done
  echo "records $n: GET /file/{cid} 64 KiB: ondrel $(med "${orates[@]}") req/s, p99 $(med "${op99s[@]}") ms;" \
    "nginx $(med "${nrates[@]}") req/s, p99 $(med "${np99s[@]}") ms;" \
    "ratio of medians $(ratio "$(medv "${orates[@]}")" "$(medv "${nrates[@]}")") (goal >= 0.8)"

  cat >"$work/sixteen.lua" <<LUA
local n = 0
setup = function(thread) thread:set("k", n); n = n + 1 end
init = function() path = string.format("/file/bafkposter%d", ($n / 16) * k + 7) end
request = function() return wrk.format("GET", path) end
LUA
  s=$(wrk -t16 -c16 -d"$dur" --latency -s "$work/sixteen.lua" "http://127.0.0.1:$hport/" 2>&1)
  echo "records $n: 16 clients, a poster each: $(echo "$s" | rps) req/s, p99 $(echo "$s" | p99)"

  t() { curl -s -o /dev/null -w '%{time_total}' "$@" | python3 -c 'import sys; print(f"{float(sys.stdin.read())*1000:.2f}")'; }
  page="http://127.0.0.1:$hport/api/metadata/list?offset=$mid&limit=100"
  redis-cli -p "$rport" SADD file:__index__ "changed-$n" >/dev/null
  first=$(t "$page") || { echo "list page failed; service log:"; tail -5 "$work/ondrel.log"; }
  pages=()
  for _ in $(seq 20); do pages+=("$(t "$page")"); done
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$opid/status")
  echo "records $n: list page at offset $mid: first after a change $first ms, unchanged $(med "${pages[@]}") ms (goal <= 2 ms);" \
    "service RSS $((rss / 1024)) MB"
  kill "$opid"; wait "$opid" 2>/dev/null || true
  redis-cli -p "$rport" SHUTDOWN NOSAVE >/dev/null 2>&1 || true
done
