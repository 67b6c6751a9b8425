#!/usr/bin/env bash
# The cost of counting for GET /metrics, and the scrape itself:
#   GET /meta/h/title and GET /urls on the service against a build without the counting (the
#   second argument), in alternating runs, first on all cores, then with both services pinned
#   to 2 cores (wrk and Redis on other cores); then the time of one scrape with every family
#   present (requests on many routes, a watcher that scanned files, a mount).
# Both services log their request lines to /dev/null, so that the log costs the same in both.
# Usage: bench/metrics.sh <ondrel binary> [<baseline binary>]
#   BENCH_RUNS (alternating runs, default 7), BENCH_DURATION (wrk time a run, default 5s),
#   BENCH_PATHS (default "/meta/h/title /urls"), BENCH_PHASES (default "all pinned scrape";
#   "log" adds the request log written to a file against REQUEST_LOG_EVERY=0, on 2 pinned cores)
set -euo pipefail
bin=${1:?usage: bench/metrics.sh <ondrel binary> [<baseline binary>]}
base=${2:-}
source "$(dirname "$0")/lib.sh" metrics
runs=${BENCH_RUNS:-7}
dur=${BENCH_DURATION:-5s}
paths=${BENCH_PATHS:-/meta/h/title /urls}
phases=${BENCH_PHASES:-all pinned scrape}
cores=$(nproc)
echo "cores: $cores (the machine may be shared: compare medians, with the spread beside them)"
steal_mark

# Redis on the last core when pinning; the services on cores 0-1, wrk on 2-5.
start_redis --notify-keyspace-events KA
[ "$cores" -ge 7 ] && taskset -pc "$((cores - 1))" "${pids[-1]}" >/dev/null
redis-cli -p "$rport" SET file:h/title "The Matrix" >/dev/null
redis-cli -p "$rport" SADD file:__index__ h >/dev/null

# start <name> <binary> [taskset cpus] [REQUEST_LOG_EVERY]: the service on a free port of its own
# ($port_<name>); with a REQUEST_LOG_EVERY its log goes to $work/<name>.log, else to /dev/null.
start() {
  local name=$1 binary=$2 cpus=${3:-} every=${4:-}
  mkdir -p "$work/$name/files/watch" "$work/$name/state"
  local port
  port=$(freeport)
  local pre=()
  [ -n "$cpus" ] && pre=(taskset -c "$cpus")
  local log=/dev/null env=()
  if [ -n "$every" ]; then
    log=$work/$name.log
    env=(REQUEST_LOG_EVERY="$every")
  fi
  env "${env[@]}" REDIS_PORT=$rport ONDREL_HTTP_PORT=$port FILES_PATH=$work/$name/files \
    ONDREL_PATH=$work/$name/state SERVICE_NAME=bench-$name "${pre[@]}" "$binary" 2>"$log" &
  pids+=($!)
  eval "pid_$name=$!"
  eval "port_$name=$port"
  waitport "$port"
}
stop() {
  local pid
  pid=$(eval echo "\$pid_$1")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# One wrk run on `path` against the service <name> ($1), wrk on cpus $3 (if any): its requests
# per second and the service's CPU time per request in microseconds (user and system, from
# /proc: less disturbed by a shared machine than the rate).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run_wrk() {
  local name=$1 path=$2 pre=()
  [ -n "${3:-}" ] && pre=(taskset -c "$3")
  local port pid
  port=$(eval echo "\$port_$name")
  pid=$(eval echo "\$pid_$name")
  local t0 out t1
  t0=$(cpu_ticks "$pid")
  out=$("${pre[@]}" wrk -t4 -c64 -d"$dur" "http://127.0.0.1:$port$path")
  t1=$(cpu_ticks "$pid")
  local rate n
  rate=$(echo "$out" | rps)
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  python3 -c "import os,sys; print(sys.argv[1], (int(sys.argv[3]) - int(sys.argv[2])) * 1e6 / os.sysconf('SC_CLK_TCK') / max(int(sys.argv[4]), 1))" \
    "$rate" "$t0" "$t1" "$n"
}

summary() {  # <label> "<new rate cpu pairs>" "<base rate cpu pairs>" [<new name> <base name>]
  python3 -c '
import sys, statistics as st
def split(t):
  v = [float(x) for x in t.split()]
  return v[0::2], v[1::2]
def f(v, unit, d):
  m = st.median(v)
  return f"median {m:.{d}f} {unit} (runs {min(v):.{d}f} to {max(v):.{d}f}, spread {100*(max(v)-min(v))/m:.1f} %)"
label = sys.argv[1]
ar, ac = split(sys.argv[2])
br, bc = split(sys.argv[3]) if sys.argv[3].strip() else ([], [])
rate, cpu = "req/s", "us/req"
na, nb = sys.argv[4], sys.argv[5]
w = max(len(na), len(nb))
print(f"{label}: {na:{w}} {f(ar, rate, 0)}; CPU {f(ac, cpu, 2)}")
if br:
  print(f"{label}: {nb:{w}} {f(br, rate, 0)}; CPU {f(bc, cpu, 2)}")
  print(f"{label}: ratio of medians: rate {st.median(ar)/st.median(br):.3f}, "
        f"CPU per request {st.median(ac)/st.median(bc):.3f}")' "$1" "$2" "$3" \
    "${4:-with metrics}" "${5:-before}"
}

phase() {  # <label> <service cpus> <wrk cpus>
  local label=$1 scpus=$2 wcpus=$3
  start new "$bin" "$scpus"
  [ -n "$base" ] && start base "$base" "$scpus"
  for path in $paths; do
    local a="" b=""
    run_wrk new "$path" "$wcpus" >/dev/null  # warm-up
    [ -n "$base" ] && run_wrk base "$path" "$wcpus" >/dev/null
    for i in $(seq "$runs"); do
      # Alternating, the order swapped every other run.
      if [ -n "$base" ] && [ $((i % 2)) -eq 0 ]; then
        b="$b $(run_wrk base "$path" "$wcpus")"
        a="$a $(run_wrk new "$path" "$wcpus")"
      else
        a="$a $(run_wrk new "$path" "$wcpus")"
        [ -n "$base" ] && b="$b $(run_wrk base "$path" "$wcpus")"
      fi
    done
    summary "$label GET $path" "$a" "$b"
  done
  stop new
  [ -n "$base" ] && stop base
  return 0
}

case " $phases " in *" all "*) phase "all cores" "" "" ;; esac
case " $phases " in
  *" pinned "*)
    if [ "$cores" -ge 7 ]; then
      phase "2 pinned cores" "0,1" "2-5"
    else
      echo "2 pinned cores: skipped (needs 7 cores: 2 for the services, 4 for wrk, 1 for Redis)"
    fi
    ;;
esac
case " $phases " in
  *" log "*)
    if [ "$cores" -ge 7 ]; then
      start new "$bin" 0,1 1
      start base "$bin" 0,1 0
      for path in $paths; do
        a="" b=""
        for i in $(seq "$runs"); do
          a="$a $(run_wrk new "$path" 2-5)"
          b="$b $(run_wrk base "$path" 2-5)"
        done
        summary "request log GET $path" "$a" "$b" "log to a file" "REQUEST_LOG_EVERY=0"
      done
      echo "request log: $(stat -c %s "$work/new.log") bytes, $(wc -l <"$work/new.log") lines"
      stop new
      stop base
    fi
    ;;
esac
case " $phases " in *" scrape "*) ;; *) exit 0 ;; esac

# The scrape with every family present.
start scrape "$bin"
for i in $(seq 20); do echo "file $i" > "$work/scrape/files/watch/f$i.bin"; done
curl -s -X POST "http://127.0.0.1:$port_scrape/api/watchers/scan-all" >/dev/null
curl -s -X POST "http://127.0.0.1:$port_scrape/api/mounts" \
  -d '{"name":"m","type":"rclone","rcloneRemote":"alpha","pollingIntervalMs":5000}' >/dev/null
for path in /meta/h/title /urls /health /status /meta/h /api/kv/info /webdav/ /nothing; do
  wrk -t2 -c8 -d1s "http://127.0.0.1:$port_scrape$path" >/dev/null
done
python3 - "$port_scrape" <<'PY'
import http.client, statistics, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
times, body = [], b""
for i in range(300):
    t = time.perf_counter()
    c.request("GET", "/metrics")
    body = c.getresponse().read()
    times.append((time.perf_counter() - t) * 1000)
times = times[20:]
times.sort()
lines = body.count(b"\n")
families = body.count(b"# TYPE ")
print(f"scrape: {len(body)} bytes, {lines} lines, {families} families; "
      f"median {statistics.median(times):.2f} ms, p99 {times[int(len(times) * 0.99)]:.2f} ms, "
      f"max {times[-1]:.2f} ms over {len(times)} scrapes (goal < 5 ms)")
PY
echo "host steal: $(steal_since)"
