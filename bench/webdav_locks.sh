#!/usr/bin/env bash
# WebDAV lock table: the time to take N exclusive depth-0 locks (default 200 000, one file each,
# from 4 keep-alive clients) and the resident memory they hold, then the cost of lock requests
# against the full table (LOCK and UNLOCK of one more file, repeated) and the answer once the
# table is full.
# Usage: bench/webdav_locks.sh <ondrel binary> [N]   (BENCH_CLIENTS: clients, default 4)
set -euo pipefail
bin=${1:?usage: bench/webdav_locks.sh <ondrel binary> [N]}
n=${2:-200000}
clients=${BENCH_CLIENTS:-4}
source "$(dirname "$0")/lib.sh" webdav-locks
echo "cores: $(nproc), locks: $n, clients: $clients"

start_redis
start_ondrel "$bin"
base="http://127.0.0.1:$hport/webdav"

# The files exist beforehand: the figure is the lock's, not the file creation's.
python3 - "$work/files/locks" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%d" % (i % 200))
    if i < 200: os.makedirs(d)
    open(os.path.join(d, "f%d" % i), "w").close()
PY
cat > "$work/lock.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:bench@example.org</D:href></D:owner></D:lockinfo>
XML
for c in $(seq 0 $((clients - 1))); do
  awk -v n="$n" -v c="$c" -v k="$clients" -v b="$base" \
    'BEGIN { for (i = c; i < n; i += k) printf "url = \"%s/locks/d%d/f%d\"\noutput = \"/dev/null\"\n", b, i % 200, i }' \
    > "$work/urls.$c"
done
rss() { awk '/VmRSS/ {print $2}' "/proc/$opid/status"; }
lock() {  # lock <curl config> <output>
  curl -s -X LOCK -H 'Depth: 0' -H 'Timeout: Second-86400' --data-binary @"$work/lock.xml" \
    -w '%{http_code}\n' -K "$1" > "$2"
}
# One request first, so that the pools and buffers the requests need are already there.
touch "$work/files/warm"
printf 'url = "%s/warm"\noutput = "/dev/null"\n' "$base" > "$work/warm"
lock "$work/warm" "$work/warm.out"
rss0=$(rss)
t0=$(date +%s.%N)
cl=()
for c in $(seq 0 $((clients - 1))); do
  lock "$work/urls.$c" "$work/out.$c" &
  cl+=($!)
done
wait "${cl[@]}"
t1=$(date +%s.%N)
sleep 1
rss1=$(rss)
echo "statuses:" $(cat "$work"/out.* | sort | uniq -c | tr '\n' ' ')
python3 -c "
import sys
t = float(sys.argv[2]) - float(sys.argv[1]); n = int(sys.argv[3])
kb = int(sys.argv[5]) - int(sys.argv[4])
print(f'create: {t:.2f} s, {n / t:.0f} locks/s')
print(f'memory: RSS {int(sys.argv[4]) // 1024} -> {int(sys.argv[5]) // 1024} MiB, '
      f'{kb / 1024:.1f} MiB held, {kb * 1024 / n:.0f} bytes a lock')" "$t0" "$t1" "$n" "$rss0" "$rss1"

# Against the full table: one more file, locked and unlocked 1000 times on one connection.
touch "$work/files/locks/extra"
t0=$(date +%s.%N)
for _ in $(seq 1000); do printf 'url = "%s/locks/extra"\noutput = "/dev/null"\n' "$base"; done \
  > "$work/extra"
lock "$work/extra" "$work/extra.out"
t1=$(date +%s.%N)
echo "1000 more LOCKs of one file with $n held: $(python3 -c "print(f'{(float($t1) - float($t0)):.3f}')") ms each, statuses:" \
  $(sort "$work/extra.out" | uniq -c | tr '\n' ' ')
