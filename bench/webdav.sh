#!/usr/bin/env bash
# WebDAV figures of the service side by side with nginx's dav module on the same machine:
#   GET and PUT of a 1 GiB file on one connection (with the service's resident-memory growth
#   during each), PUT of 1000 small files, and PROPFIND Depth 1 of their directory (the service
#   alone: nginx has no PROPFIND).
# Usage: bench/webdav.sh <ondrel binary>   (BENCH_RUNS: runs of each 1 GiB transfer, default 7)
set -euo pipefail
bin=${1:?usage: bench/webdav.sh <ondrel binary>}
source "$(dirname "$0")/lib.sh" webdav

dur=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-4}
echo "cores: $(nproc)"

start_redis

mkdir -p "$work/files" "$work/state" "$work/nginx" "$work/nginx-tmp"
chmod 777 "$work" "$work/nginx" "$work/nginx-tmp"
start_ondrel "$bin"

nport=$(freeport)
start_nginx "sendfile on; tcp_nopush on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nport;
    location /dav/ {
      alias $work/nginx/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      create_full_put_path on;
    }
  }"

# Peak resident memory of the service since the last reset, in kB.
resetpeak() { echo 5 > "/proc/$opid/clear_refs" 2>/dev/null || true; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$opid/status"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$opid/status"; }

echo
echo "== 1 GiB file on one connection"
big=$work/big.bin
head -c $((1024*1024*1024)) /dev/urandom > "$big"
cp "$big" "$work/files/big.bin"
ln "$work/files/big.bin" "$work/nginx/big.bin"  # one file, the same cached pages for both
cat "$work/files/big.bin" > /dev/null  # page cache warm
# Runs alternate between the two servers (speedstats in lib.sh).
runs=${BENCH_RUNS:-7}

before=$(rss); resetpeak
so=""; sn=""
for _ in $(seq "$runs"); do
  so+=" $(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$hport/webdav/big.bin")"
  sn+=" $(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nport/dav/big.bin")"
done
peak=$(hwm)
echo "GET of the 1 GiB file, $runs runs each:"
speedstats "$so" "$sn" 0.95
echo "service RSS growth during GET: $(( (peak - before) / 1024 )) MiB (goal < 32)"

before=$(rss); resetpeak
so=""; sn=""
for i in $(seq "$runs"); do
  so+=" $(curl -s -o /dev/null -w '%{speed_upload}' -T "$big" "http://127.0.0.1:$hport/webdav/up$i.bin")"
  sn+=" $(curl -s -o /dev/null -w '%{speed_upload}' -T "$big" "http://127.0.0.1:$nport/dav/up$i.bin")"
  rm -f "$work/files/up$i.bin" "$work/nginx/up$i.bin"
done
peak=$(hwm)
echo "PUT of the 1 GiB file, $runs runs each:"
speedstats "$so" "$sn" 1.0
echo "service RSS growth during PUT: $(( (peak - before) / 1024 )) MiB (goal < 32)"
rm -f "$big" "$work/files/big.bin" "$work/nginx/big.bin"

echo
echo "== 1000 small files (1 KiB), wrk -c16 -d$dur"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/small"
# PUTs that go round 1000 names below `prefix`.
putlua() {
  cat > "$2" <<LUA
local f = io.open("$work/small", "rb")
local body = f:read("*a")
f:close()
local n = 0
request = function()
  n = n + 1
  return wrk.format("PUT", "$1" .. "f" .. (n % 1000), nil, body)
end
LUA
}
run() { wrk -t"$threads" -c16 -d"$dur" "$@" 2>&1; }
putlua /webdav/small/ "$work/put-o.lua"
putlua /dav/small/ "$work/put-n.lua"
curl -s -X MKCOL "http://127.0.0.1:$hport/webdav/small/" >/dev/null
curl -s -X MKCOL "http://127.0.0.1:$nport/dav/small/" >/dev/null
orps=$(run -s "$work/put-o.lua" "http://127.0.0.1:$hport" | rps)
nrps=$(run -s "$work/put-n.lua" "http://127.0.0.1:$nport" | rps)
echo "files: ondrel $(ls "$work/files/small" | wc -l), nginx $(ls "$work/nginx/small" | wc -l)"
echo "ondrel PUT small file: $orps req/s"
echo "nginx dav PUT:         $nrps req/s"
echo "ratio: $(ratio "$orps" "$nrps")"
cat > "$work/propfind.lua" <<LUA
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
LUA
p=$(run -s "$work/propfind.lua" "http://127.0.0.1:$hport/webdav/small/")
prps=$(echo "$p" | rps)
size=$(curl -s -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$hport/webdav/small/" | wc -c)
echo "ondrel PROPFIND Depth 1 of the 1000-file directory ($size bytes): $prps req/s (no peer)"
