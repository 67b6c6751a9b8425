#!/usr/bin/env bash
# Requests per second of a tiny fixed answer: ondrel's HTTP server vs nginx, same wrk load.
# Usage: bench/http_fixed.sh <http_fixed binary>
set -euo pipefail
bin=${1:?usage: bench/http_fixed.sh <http_fixed binary>}
source "$(dirname "$0")/lib.sh" fixed
dur=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNS:-64}

oport=$(freeport)
"$bin" "$oport" & pids+=($!)
waitport "$oport"

nport=$(freeport)
start_nginx "client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nport; location / { default_type text/plain; return 200 \"ok\\n\"; } }"

wrk -t1 -c8 -d1s "http://127.0.0.1:$oport/" >/dev/null
wrk -t1 -c8 -d1s "http://127.0.0.1:$nport/" >/dev/null
o=$(wrk -t"$threads" -c"$conns" -d"$dur" "http://127.0.0.1:$oport/" | rps)
n=$(wrk -t"$threads" -c"$conns" -d"$dur" "http://127.0.0.1:$nport/" | rps)
echo "cores: $(nproc)"
echo "fixed answer, wrk -t$threads -c$conns: ondrel $o req/s, nginx $n req/s, ratio $(ratio "$o" "$n")"
