#!/usr/bin/env bash
# Record reads over HTTP with the file key index, at 10 000, 100 000 and 1 000 000 keys (files
# of 10 properties): GET /meta/{hash} against GET /meta/h/title in the same run (goal: at least
# 0.9x its rate), and the time of /api/metadata/list?limit=100, a search that reads every record
# and DELETE /meta/{hash}. The SCAN path's figures on the same key spaces: bench_key_index.
# Both paths are requested through a Lua request function, so wrk spends the same on each;
# BENCH_ROUNDS rounds (default 2) in alternating order, the best of each path. The CPU steal
# (vmstat "st") during the runs and the barriers the index sent per read are printed.
# On a shared machine, pin everything: taskset -c 8-11 bench/key_index_http.sh ...
#
#   bench/key_index_http.sh <ondrel binary> [max-keys]
set -euo pipefail
bin=${1:?usage: bench/key_index_http.sh <ondrel binary> [max-keys]}
max=${2:-1000000}
source "$(dirname "$0")/lib.sh" keyindex
dur=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-2}
echo "cores: $(nproc)"

for keys in 10000 100000 1000000; do
  [ "$keys" -gt "$max" ] && break
  files=$((keys / 10))
  rport=$(freeport)
  redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no \
    --notify-keyspace-events KA --dir "$work" --loglevel warning >/dev/null &
  rpid=$!
  pids+=("$rpid")
  waitport "$rport"
  redis-cli -p "$rport" EVAL "
    local props = {'title','year','genre','director','duration','sizeByte','filePath','poster',
                   'posterPath','tags'}
    for i = 0, tonumber(ARGV[1]) - 1 do
      local id = string.format('f%07d', i)
      for _, p in ipairs(props) do redis.call('SET', 'file:' .. id .. '/' .. p, 'value of ' .. p) end
      redis.call('SADD', 'file:__index__', id)
    end
    redis.call('SET', 'file:h/title', 'The Matrix')
    return 1" 0 "$files" >/dev/null

  mkdir -p "$work/files" "$work/state"
  hport=$(freeport)
  log=$work/ondrel-$keys.log
  REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport FILES_PATH=$work/files ONDREL_PATH=$work/state \
    "$bin" 2>"$log" &
  opid=$!
  pids+=("$opid")
  waitport "$hport"
  for _ in $(seq 600); do grep -q "File key index trusted" "$log" && break; sleep 0.1; done
  # The start-up republish reads every record: measured after it.
  for _ in $(seq 1200); do grep -q "Republished .* metadata events on startup" "$log" && break; sleep 0.1; done
  grep -o "File key index built: .*" "$log" | head -1 || true

  cat > "$work/rec.lua" <<LUA
request = function()
  return wrk.format("GET", string.format("/meta/f%07d", math.random(0, $files - 1)))
end
LUA
  cat > "$work/prop.lua" <<LUA
request = function()
  return wrk.format("GET", "/meta/h/title")
end
LUA
  vmstat 1 >"$work/vmstat" &
  vpid=$!
  pids+=("$vpid")
  best() { python3 -c "import sys; print(max(float(a) for a in sys.argv[1:]))" "$@"; }
  recs=() props=()
  for r in $(seq "$rounds"); do
    one() { wrk -t4 -c64 -d"$dur" -s "$work/$1.lua" "http://127.0.0.1:$hport/" 2>&1 | rps; }
    if [ $((r % 2)) -eq 1 ]; then
      props+=("$(one prop)"); recs+=("$(one rec)")
    else
      recs+=("$(one rec)"); props+=("$(one prop)")
    fi
  done
  kill "$vpid"; wait "$vpid" 2>/dev/null || true
  steal=$(awk 'NR > 3 {s += $17; n++} END {if (n) printf "%.0f", s / n; else print "n/a"}' "$work/vmstat")
  rec=$(best "${recs[@]}")
  prop=$(best "${props[@]}")
  t() { curl -s -o /dev/null -w '%{time_total}' "$@" | python3 -c 'import sys; print(f"{float(sys.stdin.read())*1000:.1f} ms")'; }
  list=$(t "http://127.0.0.1:$hport/api/metadata/list?limit=100")
  search=$(t -X POST -H 'Content-Type: application/json' --data '{"query":"no such text"}' \
    "http://127.0.0.1:$hport/api/metadata/search")
  del=$(t -X DELETE "http://127.0.0.1:$hport/meta/f0000001")
  rss=$(awk '/VmRSS/ {print $2}' /proc/$opid/status)
  echo "keys $keys: GET /meta/{hash} $rec req/s (rounds: ${recs[*]}), GET /meta/h/title" \
    "$prop req/s (rounds: ${props[*]}), ratio $(ratio "$rec" "$prop") (goal >= 0.9), steal ${steal}%;" \
    "list?limit=100 $list; search $search; DELETE /meta/{hash} $del; service RSS $((rss / 1024)) MB"
  kill "$opid"; wait "$opid" 2>/dev/null || true
  grep -o "File key index barriers: .*" "$log" | tail -1 || true
  kill "$rpid"; wait "$rpid" 2>/dev/null || true
done
