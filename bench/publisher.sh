#!/usr/bin/env bash
# Metadata event publisher against a private Redis:
#  1. a burst of pipelined SETs of file keys (redis-benchmark -P 16) against the running
#     service: entries in meta:events against the SETs Redis ran (each sends one notification),
#     copy rate, lag after the last SET until the stream is complete, peak RSS of the service;
#  2. un-pipelined SETs from 50 clients: copy rate against the SET rate;
#  3. the reference form (bench/publisher_naive.cc: a queue of 100 and one XADD per
#     notification) under the same burst: the entries it keeps;
#  4. the start-up republish of 10 properties per file over 10 000 and 100 000 files.
#
#   bench/publisher.sh [ondrel-binary]     (default build/release/ondrel, built when missing)
#
# Env: BURST (default 1000000), CLIENT_SETS (default 1000000), REPUBLISH_FILES (default
# "10000 100000").
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-${ONDREL_BIN:-build/release/ondrel}}
if [ ! -x "$bin" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target ondrel
  bin=build/release/ondrel
fi

source "$(dirname "$0")/lib.sh" publisher

redis_port=$(freeport)
mkdir -p "$work/redis" "$work/ondrel" "$work/files"
c++ -O2 -std=c++20 -o "$work/publisher_naive" bench/publisher_naive.cc -lhiredis -pthread
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --notify-keyspace-events KA --dir "$work/redis" --loglevel warning >"$work/redis.log" &
pids+=($!)
for _ in $(seq 100); do
  redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
echo "cores: $(nproc), $(redis-server --version | cut -d' ' -f1-3)"

BIN=$bin WORK=$work REDIS_PORT=$redis_port BURST=${BURST:-1000000} \
  CLIENT_SETS=${CLIENT_SETS:-1000000} REPUBLISH_FILES=${REPUBLISH_FILES:-"10000 100000"} \
  python3 - <<'EOF'
import atexit, os, re, signal, socket, subprocess, time

work, port, binary = os.environ["WORK"], os.environ["REDIS_PORT"], os.environ["BIN"]
burst = int(os.environ["BURST"])
client_sets = int(os.environ["CLIENT_SETS"])

def cli(*args):
    return subprocess.run(["redis-cli", "-p", port, *args], check=True, capture_output=True,
                          text=True).stdout.strip()

def xlen():
    return int(cli("XLEN", "meta:events") or 0)

def set_calls():
    m = re.search(r"cmdstat_set:calls=(\d+)", cli("INFO", "commandstats"))
    return int(m.group(1)) if m else 0

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait_for(pred, limit):
    until = time.time() + limit
    while time.time() < until:
        if pred():
            return True
        time.sleep(0.01)
    return False

def settle(target, idle=5.0, limit=600):
    """Waits until the stream holds `target` entries, or stops growing for `idle` seconds."""
    last, since, until = -1, time.time(), time.time() + limit
    while time.time() < until:
        n = xlen()
        if n >= target:
            return n, time.time()
        if n != last:
            last, since = n, time.time()
        elif time.time() - since > idle:
            return n, since
        time.sleep(0.005)
    return xlen(), time.time()

children = []
atexit.register(lambda: [c.kill() for c in children if c.poll() is None])

class Service:
    def __init__(self):
        self.log = open(os.path.join(work, "ondrel.log"), "w+")
        env = dict(os.environ, REDIS_PORT=port, ONDREL_HTTP_PORT=str(free_port()),
                   ONDREL_HTTP_HOST="127.0.0.1", ONDREL_PATH=os.path.join(work, "ondrel"),
                   FILES_PATH=os.path.join(work, "files"), ENABLE_FILE_WATCHER="false")
        self.t0 = time.time()
        self.proc = subprocess.Popen([binary], env=env, stderr=self.log)
        children.append(self.proc)
    def text(self):
        with open(self.log.name) as f:
            return f.read()
    def wait_log(self, needle, limit=600):
        ok = wait_for(lambda: needle in self.text(), limit)
        return time.time() if ok else None
    def hwm_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
        return int(m.group(1)) / 1024
    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)

def bench_burst(label, n, extra):
    cli("DEL", "meta:events")
    before = set_calls()
    t0 = time.time()
    subprocess.run(["redis-benchmark", "-p", port, "-q", *extra, "-n", str(n), "-r", "100000",
                    "SET", "file:bench/__rand_int__", "v"], check=True, capture_output=True)
    t1 = time.time()
    sets = set_calls() - before
    entries, t2 = settle(sets)
    return sets, entries, t0, t1, t2

# 1 and 2: the service.
cli("FLUSHALL")
svc = Service()
if not svc.wait_log("[MetaPublisher] Subscribed to pattern", 30):
    raise SystemExit("publisher did not subscribe:\n" + svc.text())
sets, entries, t0, t1, t2 = bench_burst("burst", burst, ["-P", "16"])
print(f"\n## burst: {sets} pipelined SETs (-P 16) against the service")
print(f"entries {entries} of {sets} notifications, lost {sets - entries}")
print(f"SET rate {sets / (t1 - t0):,.0f}/s; copy rate {entries / (t2 - t0):,.0f}/s; "
      f"lag after the last SET {max(0, t2 - t1):.2f} s; peak RSS {svc.hwm_mb():.0f} MB")

sets, entries, t0, t1, t2 = bench_burst("clients", client_sets, ["-c", "50"])
set_rate, copy_rate = sets / (t1 - t0), entries / (max(t1, t2) - t0)
print(f"\n## {sets} un-pipelined SETs from 50 clients")
print(f"entries {entries} of {sets}; SET rate {set_rate:,.0f}/s; copy rate {copy_rate:,.0f}/s; "
      f"ratio {copy_rate / set_rate:.2f}; lag {max(0, t2 - t1):.2f} s")
svc.stop()

# 3: the reference form on the same Redis.
cli("FLUSHALL")
naive = subprocess.Popen([os.path.join(work, "publisher_naive"), port, "meta:events"])
children.append(naive)
wait_for(lambda: cli("PUBSUB", "NUMPAT") == "1", 30)
sets, entries, t0, t1, t2 = bench_burst("naive", burst, ["-P", "16"])
print(f"\n## reference form (queue of 100, one XADD per notification), same burst")
print(f"entries {entries} of {sets} notifications, lost {sets - entries} "
      f"({100 * (sets - entries) / max(1, sets):.1f} %); copy rate {entries / (t2 - t0):,.0f}/s")
naive.kill()
naive.wait()

# 4: start-up republish.
print("\n## start-up republish (10 properties per file)")
for files in [int(x) for x in os.environ["REPUBLISH_FILES"].split()]:
    cli("FLUSHALL")
    cli("EVAL", """
      for f = 0, tonumber(ARGV[1]) - 1 do
        for p = 0, 9 do
          redis.call('SET', 'file:' .. f .. '/prop' .. p, 'value ' .. f .. '.' .. p)
        end
        redis.call('SADD', 'file:__index__', f)
      end""", "0", str(files))
    svc = Service()
    begin = svc.wait_log("[MetaPublisher] Republishing events for")
    done = svc.wait_log("metadata events on startup")
    count = re.search(r"Republished (\d+) metadata events on startup", svc.text())
    print(f"{files} files, {10 * files} keys: {count.group(1) if count else '?'} entries "
          f"(stream {xlen()}) in {done - begin:.2f} s ({done - svc.t0:.2f} s from process start)")
    svc.stop()
EOF
