# Shared by the benchmark scripts: a work directory and the processes started, both removed on
# exit, free loopback ports and the figures of wrk. Usage: source bench/lib.sh <work-prefix>
work=$(mktemp -d "/tmp/ondrel-bench-${1:-run}.XXXXXX")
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
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
# CPU time stolen by the host since `steal_mark` (virtual machines: figures taken while the
# host takes a large share are not comparable between runs).
steal_mark() { steal0=$(awk '/^cpu / {print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat); }
steal_since() {
  awk -v a="$steal0" '/^cpu / {split(a, s, " "); t=$2+$3+$4+$5+$6+$7+$8+$9;
    d = t - s[2]; printf "%.1f %%\n", (d > 0 ? 100 * ($9 - s[1]) / d : 0)}' /proc/stat
}
# Transfer rates (bytes/s, space-separated) of the service and its peer from alternating runs,
# and the goal: medians, best runs and both ratios. On a shared machine single runs scatter by
# 20 % and more, so the ratio of medians is the figure; the best runs are shown beside it.
# Usage: speedstats "<service rates>" "<peer rates>" <goal> [peer name]
speedstats() { python3 -c '
import sys, statistics
o = [float(x) for x in sys.argv[1].split()]; n = [float(x) for x in sys.argv[2].split()]
g = lambda v: f"{v/1e9:.2f}"
print(f"ondrel median {g(statistics.median(o))} GB/s, best {g(max(o))}; "
      f"{sys.argv[4]} median {g(statistics.median(n))}, best {g(max(n))}")
print(f"ratio of medians {statistics.median(o)/statistics.median(n):.2f}, "
      f"of bests {max(o)/max(n):.2f} (goal >= {sys.argv[3]})")' "$1" "$2" "$3" "${4:-nginx}"; }
# A private redis-server on a free port ($rport), with further arguments; ended on exit.
start_redis() {
  rport=$(freeport)
  redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --loglevel warning "$@" >/dev/null &
  pids+=($!)
  waitport "$rport"
}
# The service binary $1 on a free port ($hport, process $opid) against $rport, with its files
# and state directories in $work and its log in $work/ondrel.log; ended on exit.
start_ondrel() {
  mkdir -p "$work/files" "$work/state"
  hport=$(freeport)
  REDIS_PORT=$rport ONDREL_HTTP_PORT=$hport FILES_PATH=$work/files ONDREL_PATH=$work/state \
    "$1" 2>"$work/ondrel.log" &
  opid=$!
  pids+=($opid)
  waitport "$hport"
}
# nginx as the peer: a free port ($nport, chosen before the call so that `$1` can name it), and
# `$1` as the rest of its http block. It runs as many workers as the cores this script may use:
# its own "auto" counts the online CPUs, not the affinity mask, and under taskset would start a
# worker for every core of the machine. Ended on exit.
start_nginx() {
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"  # the workers read (and write) the work directory
  cat >"$work/nginx.conf" <<CONF
$user
worker_processes $(nproc);
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  $1
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  waitport "$nport"
}
