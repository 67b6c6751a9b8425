#!/usr/bin/env bash
# HTTP figures of the service side by side with its peers on one private Redis:
#   one property GET vs webdis, a no-Redis answer vs nginx's fixed answer, whole-record GET/PUT,
#   a 1 GiB download vs nginx (with the service's resident-memory growth), and the content
#   identifier of a 1 GiB file vs `openssl dgst -sha256`.
# Usage: bench/http.sh <ondrel binary>   (BENCH_FILE_RUNS: runs of the 1 GiB GET, default 15)
set -euo pipefail
bin=${1:?usage: bench/http.sh <ondrel binary>}
source "$(dirname "$0")/lib.sh" http
p99() { awk '$1=="99%" {print $2}'; }
ms() { python3 -c "import sys,re; v=sys.argv[1]; m=re.match(r'([0-9.]+)(us|ms|s)',v); f={'us':0.001,'ms':1,'s':1000}[m.group(2)]; print(f'{float(m.group(1))*f:.2f}')" "$1"; }

dur=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-4}
echo "cores: $(nproc)"
steal_mark

start_redis --notify-keyspace-events KA

mkdir -p "$work/files" "$work/state"
chmod 755 "$work"  # nginx workers read the files as an unprivileged user
start_ondrel "$bin"

wport=$(freeport)
cat > "$work/webdis.json" <<JSON
{"redis_host":"127.0.0.1","redis_port":$rport,"http_host":"127.0.0.1","http_port":$wport,
 "threads":$(nproc),"pool_size":10,"daemonize":false,"database":0,"verbosity":0,
 "logfile":"$work/webdis.log"}
JSON
webdis "$work/webdis.json" &
pids+=($!)
waitport "$wport"

nport=$(freeport)
start_nginx "sendfile on; tcp_nopush on;
  server {
    listen 127.0.0.1:$nport;
    location = /fixed { default_type application/json; return 200 '{\"ok\":true}\n'; }
    location /files/ { alias $work/files/; }
  }"

redis-cli -p "$rport" SET file:h/title "The Matrix" >/dev/null
redis-cli -p "$rport" SET bench:title "The Matrix" >/dev/null
for i in $(seq 0 9); do redis-cli -p "$rport" SET "file:rec/prop$i" "value number $i" >/dev/null; done
redis-cli -p "$rport" SADD file:__index__ h rec >/dev/null

run() { wrk -t"$threads" -c64 -d"$dur" --latency "$@" 2>&1; }

echo
echo "== one property, wrk -c64 -d$dur, ${BENCH_RUNS:-3} runs (the goal holds in each)"
for _ in $(seq "${BENCH_RUNS:-3}"); do
  o=$(run "http://127.0.0.1:$hport/meta/h/title"); orps=$(echo "$o" | rps); op99=$(echo "$o" | p99)
  w=$(run "http://127.0.0.1:$wport/GET/bench:title"); wrps=$(echo "$w" | rps); wp99=$(echo "$w" | p99)
  echo "ondrel GET /meta/h/title: $orps req/s, p99 $op99"
  echo "webdis GET /GET/key:      $wrps req/s, p99 $wp99"
  echo "ratio (goal >= 1.5): $(ratio "$orps" "$wrps"); p99 ondrel/webdis (goal <= 1): $(ratio "$(ms "$op99")" "$(ms "$wp99")")"
done

echo
echo "== answer without Redis, wrk -c64 -d$dur"
o=$(run "http://127.0.0.1:$hport/urls"); orps=$(echo "$o" | rps)
n=$(run "http://127.0.0.1:$nport/fixed"); nrps=$(echo "$n" | rps)
echo "ondrel GET /urls:  $orps req/s"
echo "nginx fixed answer: $nrps req/s"
echo "ratio (goal >= 0.8): $(ratio "$orps" "$nrps")"

echo
echo "== whole record of 10 properties, wrk -c64 -d$dur"
o=$(run "http://127.0.0.1:$hport/meta/rec"); grps=$(echo "$o" | rps)
body='{"prop0":"value number 0","prop1":"value number 1","prop2":"value number 2","prop3":"value number 3","prop4":"value number 4","prop5":"value number 5","prop6":"value number 6","prop7":"value number 7","prop8":"value number 8","prop9":"value number 9"}'
cat > "$work/put.lua" <<LUA
wrk.method = "PUT"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
o=$(run -s "$work/put.lua" "http://127.0.0.1:$hport/meta/rec"); prps=$(echo "$o" | rps)
echo "ondrel GET /meta/rec: $grps req/s"
echo "ondrel PUT /meta/rec: $prps req/s   (compare with the storage floor of bench_storage)"

echo
echo "== 1 GiB file on one connection"
big=$work/files/big.jpg
head -c $((1024*1024*1024)) /dev/urandom > "$big" 2>/dev/null || dd if=/dev/urandom of="$big" bs=1M count=1024 status=none
cid=$(curl -s -X POST --data "{\"path\":\"big.jpg\"}" "http://127.0.0.1:$hport/file/cid" | python3 -c 'import sys,json; print(json.load(sys.stdin)["cid"])')
redis-cli -p "$rport" SET file:big/poster "$cid" >/dev/null
redis-cli -p "$rport" SET file:big/posterPath big.jpg >/dev/null
redis-cli -p "$rport" SADD file:__index__ big >/dev/null
cat "$big" > /dev/null  # warm the page cache for both servers
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$opid/status)
# The peak since now, not that of the request loads above.
echo 5 > "/proc/$opid/clear_refs" 2>/dev/null || true
so=""; sn=""
for _ in $(seq "${BENCH_FILE_RUNS:-15}"); do
  so+=" $(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$hport/file/$cid")"
  sn+=" $(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nport/files/big.jpg")"
done
hwm=$(awk '/VmHWM/ {print $2}' /proc/$opid/status)
echo "GET /file/{cid} against nginx's static file, ${BENCH_FILE_RUNS:-15} runs each:"
speedstats "$so" "$sn" 0.95
echo "service peak RSS growth: $(( (hwm - rss_before) / 1024 )) MiB (goal < 32; VmHWM $hwm kB, RSS before $rss_before kB)"

echo
echo "== content identifier of the 1 GiB file"
t_o=$( { /usr/bin/time -f '%e' curl -s -o /dev/null -X POST --data '{"path":"big.jpg"}' "http://127.0.0.1:$hport/file/cid"; } 2>&1 )
t_s=$( { /usr/bin/time -f '%e' openssl dgst -sha256 "$big" >/dev/null; } 2>&1 )
echo "ondrel POST /file/cid: ${t_o}s"
echo "openssl dgst -sha256:  ${t_s}s"
echo "ratio (goal <= 1.1): $(ratio "$t_o" "$t_s")"
echo
echo "CPU steal during the runs: $(steal_since)"
