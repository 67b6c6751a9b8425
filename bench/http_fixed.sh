#!/usr/bin/env bash
# Requests per second of a tiny fixed answer: ondrel's HTTP server vs nginx, same wrk load.
# Usage: bench/http_fixed.sh <http_fixed binary>
set -euo pipefail
bin=${1:?usage: bench/http_fixed.sh <http_fixed binary>}
work=$(mktemp -d /tmp/ondrel-bench-fixed.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }
dur=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNS:-64}

oport=$(freeport)
"$bin" "$oport" & pids+=($!)
waitport "$oport"

nport=$(freeport)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nport; location / { default_type text/plain; return 200 "ok\n"; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" & pids+=($!)
waitport "$nport"

wrk -t1 -c8 -d1s "http://127.0.0.1:$oport/" >/dev/null
wrk -t1 -c8 -d1s "http://127.0.0.1:$nport/" >/dev/null
o=$(wrk -t"$threads" -c"$conns" -d"$dur" "http://127.0.0.1:$oport/" | rps)
n=$(wrk -t"$threads" -c"$conns" -d"$dur" "http://127.0.0.1:$nport/" | rps)
echo "cores: $(nproc)"
echo "fixed answer, wrk -t$threads -c$conns: ondrel $o req/s, nginx $n req/s, ratio $(python3 -c "print(f'{$o/$n:.2f}')")"
