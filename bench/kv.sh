#!/usr/bin/env bash
# Key browser over a large key space, side by side with the floor of a full pass of SCAN over the
# same key space and pattern: bench/kv_floor.cc (hiredis, the same COUNT as the endpoint) and,
# for reference, `redis-cli --scan --pattern` (which pages with the server's default COUNT).
#
#   bench/kv.sh [ondrel-binary]     (default build/release/ondrel, built when missing)
#
# Env: KEYS_TOTAL (default 1000000), ROUNDS (default 5; the median is reported).
# Starts its own redis-server and ondrel on free loopback ports and stops both at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=${1:-${ONDREL_BIN:-build/release/ondrel}}
if [ ! -x "$bin" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target ondrel
  bin=build/release/ondrel
fi
keys_total=${KEYS_TOTAL:-1000000}
rounds=${ROUNDS:-5}

source "$(dirname "$0")/lib.sh" kv

redis_port=$(freeport)
http_port=$(freeport)

mkdir -p "$work/redis" "$work/ondrel" "$work/files"
c++ -O2 -o "$work/kv_floor" bench/kv_floor.cc -lhiredis
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --notify-keyspace-events KA --dir "$work/redis" --loglevel warning &
pids+=($!)
for _ in $(seq 100); do
  redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
  sleep 0.05
done

# keys_total/100 files of 100 properties each: "title" is one property in a hundred, so a value
# search over it walks the whole key space without reaching its per-field collection bound.
redis-cli -p "$redis_port" EVAL "
  for i = 0, tonumber(ARGV[1]) - 1 do
    local f = math.floor(i / 100)
    local p = i % 100
    if p == 0 then
      redis.call('SET', 'file:' .. f .. '/title', 'Title number ' .. f)
    else
      redis.call('SET', 'file:' .. f .. '/p' .. p, 'value ' .. i)
    end
  end" 0 "$keys_total" >/dev/null
echo "keys: $(redis-cli -p "$redis_port" DBSIZE), cores: $(nproc)"

REDIS_PORT=$redis_port ONDREL_HTTP_PORT=$http_port ONDREL_HTTP_HOST=127.0.0.1 \
  ONDREL_PATH="$work/ondrel" FILES_PATH="$work/files" ENABLE_FILE_WATCHER=false \
  "$bin" 2>"$work/ondrel.log" &
pids+=($!)
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$http_port/health" >/dev/null 2>&1 && break
  sleep 0.05
done

FLOOR="$work/kv_floor" REDIS_PORT=$redis_port HTTP_PORT=$http_port ROUNDS=$rounds python3 - <<'EOF'
import http.client, os, statistics, subprocess, time, urllib.parse

redis_port = os.environ["REDIS_PORT"]
http_port = int(os.environ["HTTP_PORT"])
rounds = int(os.environ["ROUNDS"])
conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=120)

def get(path, params):
    conn.request("GET", path + "?" + urllib.parse.urlencode(params))
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status} {body[:200]!r}")
    return body

def cursor_of(body):
    i = body.index(b'"cursor":"') + 10
    return body[i:body.index(b'"', i)].decode()

floor_bin = os.environ["FLOOR"]

def floor(pattern, count):
    t = time.perf_counter()
    subprocess.run([floor_bin, redis_port, pattern, str(count)], stdout=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - t

def cli(pattern):
    t = time.perf_counter()
    subprocess.run(["redis-cli", "-p", redis_port, "--scan", "--pattern", pattern],
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t

def tree_full():
    # max 1250 gives SCAN COUNT 5000, the page size of the floor below.
    t = time.perf_counter()
    cursor, pages, branches = "", 0, set()
    while True:
        body = get("/api/kv/tree", {"prefix": "file:", "delimiter": "/", "max": 1250,
                                    "cursor": cursor})
        cursor = cursor_of(body)
        pages += 1
        if cursor == "0":
            break
    return time.perf_counter() - t, pages

def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t

def median(fn):
    return statistics.median(fn() for _ in range(rounds))

rows = []
fl = median(lambda: floor("file:*", 5000))
tr_pages = tree_full()[1]
tr = median(lambda: tree_full()[0])
rows.append((f"tree prefix=file: delimiter=/ max=1250, all {tr_pages} pages", tr,
             "SCAN MATCH 'file:*' COUNT 5000", fl))

fl = median(lambda: floor("*needle*", 1000))
se = median(lambda: timed(lambda: get("/api/kv/search", {"contains": "needle"})))
rows.append(("search contains=needle", se, "SCAN MATCH '*needle*' COUNT 1000", fl))

fl = median(lambda: floor("*/title", 1000))
fi = median(lambda: timed(lambda: get("/api/kv/find", {"contains": "needle",
                                                       "fields": "title"})))
rows.append(("find contains=needle fields=title", fi, "SCAN MATCH '*/title' COUNT 1000", fl))
fi2 = median(lambda: timed(lambda: get("/api/kv/find", {"contains": "number 12",
                                                        "fields": "title", "limit": 100000})))
rows.append(("find contains='number 12' fields=title (1111 matches)", fi2,
             "SCAN MATCH '*/title' COUNT 1000", fl))

# One round each: these take several seconds.
ref = [(p, cli(p)) for p in ("file:*", "*needle*", "*/title")]

print(f"median of {rounds} rounds")
for name, ours, peer, base in rows:
    print(f"{ours / base:5.2f}x  {name}: {ours * 1000:7.1f} ms  | floor {peer}: {base * 1000:7.1f} ms")
for p, t in ref:
    print(f"       reference: redis-cli --scan --pattern '{p}' (default COUNT): {t * 1000:7.1f} ms")
EOF
