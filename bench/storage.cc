// Storage client against the floor: a minimal hiredis loop that sends the same command
// sequence from the calling thread. Also 64 concurrent GetProperty callers against
// redis-benchmark with 64 unpipelined clients; the CPU time per command of paced callers, pinned
// to 2 cores and not, with and without spinning; and the subscriber under a burst of pipelined
// SETs of file keys. Starts its own redis-server on a free port.
//
//   bench_storage [--quick]
//   bench_storage --paced <port> [--quick]       (run by the above, pinned with taskset)
//   bench_storage --burst <port> <sets>          (run by the above: a fresh process for its RSS)

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"
#include "redis/subscriber.h"
#include "storage/client.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using ondrel::storage::StringMap;

// The floor's connection: blocking hiredis in the calling thread.
struct Raw {
  // Owned by this object and freed in the destructor. After the constructor has given up it is
  // either null or a context with err set, so a user checks both, as main does.
  redisContext* c = nullptr;
  // Doubles as the wait for a server that was just started: up to 200 attempts with 25 ms between
  // them, about 5 s of sleeping in all.
  explicit Raw(int port) {
    for (int i = 0; i < 200 && (c == nullptr || c->err); i++) {
      // Only the context of a failed attempt is left here. Freeing it at the next attempt, not at
      // once, keeps the last err readable for the caller.
      if (c) redisFree(c);
      c = redisConnect("127.0.0.1", port);
      if (c && !c->err) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        // A server that accepts connections but is still loading answers PING with an error reply,
        // which has another type, so it is tried again.
        bool ok = r && r->type == REDIS_REPLY_STATUS;
        if (r) freeReplyObject(r);
        if (ok) break;
        redisFree(c);
        // Null keeps the loop going and stops the next round and the destructor from freeing the
        // same context twice.
        c = nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Raw() {
    if (c) redisFree(c);
  }
  // Sends one command and blocks for its reply, which the caller must free. Lengths are passed
  // explicitly, so keys and values may hold any bytes. The two arrays only point into argv, which
  // has to outlive the call.
  redisReply* cmd(const std::vector<std::string>& argv) {
    std::vector<const char*> a;
    std::vector<size_t> l;
    for (const auto& s : argv) {
      a.push_back(s.data());
      l.push_back(s.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(a.size()), a.data(), l.data()));
  }
  // For commands whose answer is not used. It is still read, or the next command would receive it
  // as its own.
  void run(const std::vector<std::string>& argv) { freeReplyObject(cmd(argv)); }
};

// The per-file pattern of hash id "bench".
const char kPattern[] = "file:bench/*";
// Must stay in step with kPattern, with the literal file:bench/ keys below and with the prefix
// length cut off in floorGet.
const char kId[] = "bench";

// Walks the whole key space page by page and fetches the matches of each page with one MGET. COUNT
// is a hint of keys visited per page, not of matches: 100000 keys take about 100 SCAN round trips
// even though only ten keys match.
void floorGet(Raw& r) {
  std::string cursor = "0";
  StringMap out;
  do {
    redisReply* s = r.cmd({"SCAN", cursor, "MATCH", kPattern, "COUNT", "1000"});
    // Copied out because the reply that holds the cursor is freed before the next SCAN is sent.
    cursor.assign(s->element[0]->str, s->element[0]->len);
    redisReply* keys = s->element[1];
    // A page without a match is normal before the scan ends, and MGET without keys is an error.
    if (keys->elements > 0) {
      std::vector<std::string> argv{"MGET"};
      for (size_t i = 0; i < keys->elements; i++) {
        argv.emplace_back(keys->element[i]->str, keys->element[i]->len);
      }
      redisReply* m = r.cmd(argv);
      for (size_t i = 0; i < m->elements; i++) {
        // MGET gives nil for a key that vanished since the SCAN or holds another type; such a key
        // is left out of the map.
        if (m->element[i]->type == REDIS_REPLY_STRING) {
          // argv[0] is the command name, so reply i belongs to argv[i + 1]. The prefix file:bench/
          // is 11 characters long: file:bench/prop0 is stored as prop0.
          out[argv[i + 1].substr(11)] = std::string(m->element[i]->str, m->element[i]->len);
        }
      }
      freeReplyObject(m);
    }
    freeReplyObject(s);
  } while (cursor != "0");
}

// Pipelines one SET per property and sends the SADD once all of them are answered, so a record of
// 10 properties costs 11 commands but two waits for the server.
void floorSet(Raw& r, const StringMap& values) {
  for (const auto& [k, v] : values) {
    std::string key = std::string("file:bench/") + k;
    const char* a[3] = {"SET", key.data(), v.data()};
    size_t l[3] = {3, key.size(), v.size()};
    // This only formats the command into the connection's output buffer, so key may go out of
    // scope right after; the first redisGetReply below sends the whole buffer.
    redisAppendCommandArgv(r.c, 3, a, l);
  }
  // One reply is read for each command queued. One too few would leave a SET's reply to be taken
  // for the answer to the SADD.
  for (size_t i = 0; i < values.size(); i++) {
    void* rep = nullptr;
    redisGetReply(r.c, &rep);
    freeReplyObject(rep);
  }
  r.run({"SADD", "file:__index__", kId});
}

// Reads the joined list, splits it at the bars and writes it back with the new member at the end.
// A value already present ends after the GET, so a repeated member costs one round trip and a new
// one three.
void floorAddToSet(Raw& r, const std::string& value) {
  redisReply* g = r.cmd({"GET", "file:bench/tags"});
  std::string cur = g->type == REDIS_REPLY_STRING ? std::string(g->str, g->len) : "";
  freeReplyObject(g);
  std::vector<std::string> members;
  size_t start = 0;
  // Splitting an empty string would yield one empty member, so a missing key and an empty value
  // both give an empty list.
  if (!cur.empty()) {
    for (;;) {
      size_t bar = cur.find('|', start);
      // For a|b the first bar is at 1, giving a, and start becomes 2. No further bar is found, and
      // substr clamps the huge length to the end of the string, giving b.
      members.push_back(cur.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  if (std::find(members.begin(), members.end(), value) != members.end()) return;
  r.run({"SET", "file:bench/tags", cur.empty() ? value : cur + "|" + value});
  r.run({"SADD", "file:__index__", kId});
}

// Microseconds per call of `op(i)`.
double measure(const std::function<void(int)>& op, int minIters, double minSeconds) {
  return bench::SecondsPer(op, minIters, minSeconds) * 1e6;
}

// Ends the whole process with status 1, since figures taken after a failed setup or write would
// mean nothing.
void check(const ondrel::Error& e) {
  if (e.failed()) {
    std::fprintf(stderr, "bench: %s\n", e.message().c_str());
    std::exit(1);
  }
}

// User plus system time of all threads of this process, so connection threads count as well as
// callers. The Redis server and other child processes are not included.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident set of this process in MiB.
double peakRssMiB() { return static_cast<double>(bench::ProcStatusKB("VmHWM:")) / 1024.0; }

// Runs cmd through the shell and blocks until it closes its output. Only stdout is returned; the
// exit status is dropped, and a pipe that cannot be opened gives an empty string.
std::string runCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// `callers` threads each send GET at an even pace, `rate` commands a second in all, for
// `seconds`; returns the process's CPU microseconds per command and sets the achieved rate.
double pacedCpuPerOp(ondrel::redis::Pool& pool, int callers, double rate, double seconds,
                     double* achieved) {
  using ondrel::redis::After;
  // Whatever the first commands cost extra, such as connecting, is paid here, before the CPU time
  // is first read.
  for (int i = 0; i < 200; i++) (void)pool.Do({"GET", "paced"}, After(std::chrono::seconds(5)));
  std::atomic<long> ops{0};
  // The gap between two sends of one caller. 8 callers at 20000 commands a second give 8 / 20000
  // s, or 400 us each.
  auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(callers / rate));
  // The start lies 20 ms ahead so that the threads can be created before the first send is due.
  auto t0 = Clock::now() + std::chrono::milliseconds(20);
  auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  double cpu0 = 0;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < callers; t++) {
    threads.emplace_back([&, t] {
      // Callers are spread over one period: with 8 of them and 400 us, each starts 50 us after the
      // one before.
      auto next = t0 + period * t / callers;
      ready++;
      long n = 0;
      // The schedule ends a paced caller. The clock ends the unpaced one, whose next moves 1 ns
      // per call and would lag far behind real time.
      while (next < end && Clock::now() < end) {
        std::this_thread::sleep_until(next);
        (void)pool.Do({"GET", "paced"}, After(std::chrono::seconds(5)));
        n++;
        // Counted from the schedule, not from now, so a late wake-up is made good by sends that
        // follow without sleeping and the average rate holds.
        next += period;
      }
      ops += n;
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  std::this_thread::sleep_until(t0);
  // Read only when every caller has started and t0 has come, which keeps the creation of the
  // threads out of the figure.
  cpu0 = cpuSeconds();
  for (auto& th : threads) th.join();
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  *achieved = static_cast<double>(ops.load()) / wall;
  return cpu * 1e6 / static_cast<double>(ops.load());
}

// Compares the CPU cost per command of three pool settings under four loads, then adds a blocking
// hiredis loop as the floor. The cores it may use are set by whoever starts it, and the server
// must already be running.
int pacedMain(int port, bool quick) {
  using ondrel::redis::Options;
  using ondrel::redis::Pool;
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::printf("cores this process may use: %d, spinning connection threads by default: %d\n",
              CPU_COUNT(&set), ondrel::redis::DefaultSpinners());
  std::printf("%-10s %8s %10s %12s %12s %12s %10s\n", "callers", "ops/s", "achieved", "default us",
              "no-spin us", "spin(4) us", "def/nospin");
  struct Rate {
    // The rate is the total over all callers, not per caller.
    int callers;
    double rate;
  };
  const double seconds = quick ? 1.0 : 3.0;
  // The last row is unpaced: one caller back to back, its rate the inverse of the latency.
  for (Rate r : {Rate{1, 1000}, Rate{1, 5000}, Rate{8, 20000}, Rate{1, 1e9}}) {
    // Two rounds in alternating order, the best of each configuration, to damp machine noise.
    double cpu[3] = {1e18, 1e18, 1e18}, achieved[3] = {0, 0, 0};
    const int spinners[3] = {-1, 0, 4};
    for (int round = 0; round < 2; round++) {
      for (int j = 0; j < 3; j++) {
        // Round 0 runs the settings as 0, 1, 2 and round 1 as 2, 1, 0, so a slow drift of the
        // machine does not always hit the same one.
        int k = round == 0 ? j : 2 - j;
        Options o;
        o.addr = "127.0.0.1:" + std::to_string(port);
        o.spinners = spinners[k];
        // One pool at a time: cpuSeconds covers the whole process, and a second live pool would be
        // charged to the setting under test.
        Pool pool(o);
        double a = 0;
        double c = pacedCpuPerOp(pool, r.callers, r.rate, seconds, &a);
        if (c < cpu[k]) {
          cpu[k] = c;
          achieved[k] = a;
        }
      }
    }
    std::printf("%-10d %8.0f %10.0f %12.1f %12.1f %12.1f %10.2f\n", r.callers, r.rate, achieved[0],
                cpu[0], cpu[1], cpu[2], cpu[0] / cpu[1]);
    std::fflush(stdout);
  }
  // The floor of the last row: blocking hiredis in the calling thread.
  Raw raw(port);
  long n = 0;
  // Taken after Raw has connected, so the retries and the PING are not part of the floor.
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    raw.run({"GET", "paced"});
    n++;
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-10s %8s %10.0f %12.1f   (blocking hiredis, one thread)\n", "floor", "-",
              static_cast<double>(n) / wall, (cpuSeconds() - c0) * 1e6 / static_cast<double>(n));
  return 0;
}

// The subscriber under `sets` SETs of file keys pipelined by redis-benchmark (-P 16), with the
// server's pub/sub output-buffer limit at its default.
int burstMain(int port, long sets) {
  Raw raw(port);
  // Needed before the first SET, as main starts the server without keyspace notifications. K
  // selects the __keyspace@ channels subscribed to below, A the general event classes.
  raw.run({"CONFIG", "SET", "notify-keyspace-events", "KA"});
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  std::atomic<long> received{0}, lost{0};
  // Plain values written by onMessages and read only after sub.Stop(); keep the reading below that
  // call.
  Clock::time_point first{}, last{};
  ondrel::redis::SubscriberOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.patterns = {"__keyspace@0__:file:*"};
  o.onMessages = [&](std::vector<ondrel::redis::Notification>& batch) {
    auto now = Clock::now();
    // Must come before the count is raised: a count of 0 is what marks the first batch.
    if (received.load(std::memory_order_relaxed) == 0) first = now;
    last = now;
    received.fetch_add(static_cast<long>(batch.size()), std::memory_order_relaxed);
  };
  o.onSubscribed = [&] {
    // Setting the flag under the lock keeps the wake-up from falling between the waiter's test of
    // it and its going to sleep.
    std::lock_guard l(mu);
    subscribed = true;
    cv.notify_all();
  };
  o.onLost = [&](const ondrel::Error& e) {
    lost++;
    std::fprintf(stderr, "bench: subscription lost: %s\n", e.message().c_str());
  };
  ondrel::redis::Subscriber sub(o);
  sub.Start();
  {
    std::unique_lock l(mu);
    // Pub/sub keeps nothing for late subscribers, so SETs sent before the subscription stands
    // would never be counted.
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return subscribed; })) {
      std::fprintf(stderr, "bench: no subscription\n");
      return 1;
    }
  }
  auto t0 = Clock::now();
  std::string out =
      runCommand("redis-benchmark -p " + std::to_string(port) + " -P 16 -n " +
                 std::to_string(sets) + " -r 1000000 -q SET file:__rand_int__/title v 2>/dev/null");
  double sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Wait for the tail of the notifications (no progress for 3 s ends the wait).
  long seen = -1;
  // Starting from -1 lets the first test pass. Each turn notes the count and sleeps 3 s; an
  // unchanged count or the full number ends the loop. The sleeps do not distort the receive rate,
  // which uses the batches' own times.
  while (received.load() < sets && received.load() != seen) {
    seen = received.load();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  sub.Stop();
  double recvSeconds = std::chrono::duration<double>(last - first).count();
  std::printf("%-34s %12ld\n", "SETs sent", sets);
  std::printf("%-34s %12ld\n", "notifications received", received.load());
  std::printf("%-34s %12ld\n", "subscriptions lost", lost.load());
  std::printf("%-34s %12.0f /s (sent at %.0f /s)\n", "receive rate",
              recvSeconds > 0 ? static_cast<double>(received.load()) / recvSeconds : 0,
              static_cast<double>(sets) / sendSeconds);
  std::printf("%-34s %12.1f MiB\n", "peak RSS of the subscriber process", peakRssMiB());
  // Success needs every notification and an unbroken subscription.
  return received.load() == sets && lost.load() == 0 ? 0 : 1;
}
}  // namespace

// The two child modes are handled first and use the server whose port they are given. Otherwise
// main starts its own server, times single operations per key-space size, saturates it with 64
// callers, and then runs this same binary again for the paced and burst parts.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--paced") == 0) {
    return pacedMain(std::atoi(argv[2]), argc >= 4 && std::strcmp(argv[3], "--quick") == 0);
  }
  if (argc >= 4 && std::strcmp(argv[1], "--burst") == 0) {
    return burstMain(std::atoi(argv[2]), std::atol(argv[3]));
  }
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  int port = bench::FreePort();
  // DEBUG POPULATE, which fills the key space below, needs the DEBUG command enabled.
  pid_t redisPid = bench::StartRedis(port, {"--enable-debug-command", "yes"});
  // Waits until the server answers, so the client below connects to one that is ready.
  Raw raw(port);
  if (raw.c == nullptr || raw.c->err) {
    std::fprintf(stderr, "bench: redis-server did not start\n");
    return 1;
  }
  ondrel::storage::Client client;
  check(client.Connect("127.0.0.1:" + std::to_string(port)));

  StringMap record;
  for (int i = 0; i < 10; i++) {
    record["prop" + std::to_string(i)] = "value number " + std::to_string(i) + " of the record";
  }

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-16s %10s %12s %12s %8s %6s\n", "operation", "keys", "client us", "floor us",
              "ratio", "goal");
  const std::vector<long> sizes =
      quick ? std::vector<long>{10000, 100000} : std::vector<long>{10000, 100000, 1000000};
  for (long keys : sizes) {
    // Each size starts from an empty server. The filler keys begin with key:, so they lengthen
    // every SCAN without ever matching kPattern.
    raw.run({"FLUSHALL"});
    raw.run({"DEBUG", "POPULATE", std::to_string(keys), "key"});
    check(client.SetMetadataFlat(kId, record));
    // The highest ratio of client to floor time aimed at: 1.10 means 10 percent above the floor.
    // It is printed beside the result and not enforced.
    double goal = keys >= 100000 ? 1.10 : 1.25;
    int iters = keys >= 1000000 ? 6 : keys >= 100000 ? 30 : 300;
    double minTime = quick ? 0.3 : 1.0;

    struct Row {
      const char* name;
      std::function<void(int)> clientOp, floorOp;
      // Runs before each side of each round, outside the timed part.
      std::function<void()> reset;
    };
    std::vector<Row> rows = {
        {"GetMetadataFlat", [&](int) { (void)client.GetMetadataFlat(kId); },
         [&](int) { floorGet(raw); }, [] {}},
        {"SetMetadataFlat", [&](int) { check(client.SetMetadataFlat(kId, record)); },
         [&](int) { floorSet(raw, record); }, [] {}},
        {"AddToSet",
         [&](int i) { (void)client.AddToSet(kId, "tags", "member" + std::to_string(i % 500)); },
         [&](int i) { floorAddToSet(raw, "member" + std::to_string(i % 500)); },
         [&] {
           // Without this the side measured second would find the members already there and get by
           // with reading alone.
           raw.run({"DEL", "file:bench/tags"});
         }},
    };
    for (auto& row : rows) {
      // Alternate the two sides and keep each side's best round, to damp machine noise.
      double bestClient = 1e18, bestFloor = 1e18;
      // At least 500 calls, to match the 500 different member names. With 1000000 keys iters is 6,
      // so the minimum is 6 calls for GetMetadataFlat, 60 for SetMetadataFlat and 500 for
      // AddToSet.
      int setIters = std::string(row.name) == "AddToSet" ? std::max(iters, 500) : iters * 10;
      if (std::string(row.name) == "GetMetadataFlat") setIters = iters;
      for (int round = 0; round < 3; round++) {
        row.reset();
        bestClient = std::min(bestClient, measure(row.clientOp, setIters, minTime));
        row.reset();
        bestFloor = std::min(bestFloor, measure(row.floorOp, setIters, minTime));
      }
      std::printf("%-16s %10ld %12.1f %12.1f %8.3f %6.2f\n", row.name, keys, bestClient, bestFloor,
                  bestClient / bestFloor, goal);
      std::fflush(stdout);
    }
  }

  // 64 concurrent callers of GetProperty through at most 10 pipelined connections.
  raw.run({"FLUSHALL"});
  check(client.SetProperty(kId, "title", "a title of a file"));
  constexpr int kCallers = 64;
  const double seconds = quick ? 1.5 : 4.0;
  // The callers wait on go so that none starts before all threads exist.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; t++) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // Counted locally and added once at the end, so the callers do not contend for one counter
      // while being timed.
      long n = 0;
      while (!stop.load()) {
        (void)client.GetProperty(kId, "title");
        n++;
      }
      total += n;
    });
  }
  auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : callers) th.join();
  // Taken after the joins: calls still under way when stop was set are counted, and so is their
  // time.
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double clientRps = static_cast<double>(total.load()) / elapsed;

  std::string cmd = "redis-benchmark -p " + std::to_string(port) + " -c 64 -P 1 -t get -n " +
                    (quick ? "300000" : "1000000") + " -q 2>/dev/null";
  // Stays 0 when redis-benchmark cannot be run or prints no result; the ratios below then show 0
  // instead of dividing by it.
  double benchRps = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // The last "GET: <n> requests per second" line (earlier ones are progress updates).
    size_t at = out.rfind("GET: ");
    // Skips the 5 characters of the label; atof then stops at the blank after the number.
    if (at != std::string::npos) benchRps = std::atof(out.c_str() + at + 5);
  }
  std::printf("\n%-34s %12.0f ops/s\n", "GetProperty, 64 callers, client", clientRps);
  std::printf("%-34s %12.0f ops/s\n", "redis-benchmark -c 64 -P 1 get", benchRps);
  std::printf("%-34s %12.2f (goal >= 2.00)\n", "ratio", benchRps > 0 ? clientRps / benchRps : 0);

  // The same saturation through the raw pool, with and without spinning connection threads.
  for (int spinners : {-1, 0}) {
    ondrel::redis::Options o;
    o.addr = "127.0.0.1:" + std::to_string(port);
    o.spinners = spinners;
    ondrel::redis::Pool pool(o);
    // Fresh flags for each pool, as go and stop above are already true.
    std::atomic<bool> go2{false}, stop2{false};
    std::atomic<long> total2{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kCallers; t++) {
      ts.emplace_back([&] {
        while (!go2.load()) std::this_thread::yield();
        long n = 0;
        while (!stop2.load()) {
          (void)pool.Do({"GET", "file:bench/title"}, ondrel::redis::After(std::chrono::seconds(5)));
          n++;
        }
        total2 += n;
      });
    }
    auto s0 = Clock::now();
    // Process-wide, so the cost per operation holds the share of the 64 callers as well as the
    // pool's.
    double c0 = cpuSeconds();
    go2 = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop2 = true;
    for (auto& th : ts) th.join();
    double el = std::chrono::duration<double>(Clock::now() - s0).count();
    double rps = static_cast<double>(total2.load()) / el;
    std::printf(
        "%-34s %12.0f ops/s  %5.2fx  %5.1f cpu us/op\n",
        spinners < 0 ? "Pool GET, 64 callers, default spin" : "Pool GET, 64 callers, no spin", rps,
        benchRps > 0 ? rps / benchRps : 0,
        (cpuSeconds() - c0) * 1e6 / static_cast<double>(total2.load()));
  }
  std::fflush(stdout);

  // Paced callers: CPU time per command, pinned to 2 cores (the server too) and not.
  std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::string pacedArgs = " --paced " + std::to_string(port) + (quick ? " --quick" : "");
  // Keeps the server's own mask in all, to be restored after the pinned run.
  cpu_set_t all, two;
  ::sched_getaffinity(redisPid, sizeof all, &all);
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  ::sched_setaffinity(redisPid, sizeof two, &two);
  std::printf("\nPaced GET callers, pinned to cores 0,1 (taskset -c 0,1; redis-server too)\n");
  // The heading appears now; the child's table is printed only once the child has ended.
  std::fflush(stdout);
  std::fputs(runCommand("taskset -c 0,1 " + self + pacedArgs).c_str(), stdout);
  ::sched_setaffinity(redisPid, sizeof all, &all);
  std::printf("\nPaced GET callers, all cores\n");
  std::fflush(stdout);
  std::fputs(runCommand(self + pacedArgs).c_str(), stdout);

  // The subscriber under a burst (a fresh process, so its peak RSS is its own).
  raw.run({"FLUSHALL"});
  std::printf("\nSubscriber under redis-benchmark -P 16 SET file:__rand_int__/title\n");
  std::fflush(stdout);
  std::fputs(
      runCommand(self + " --burst " + std::to_string(port) + " " + (quick ? "200000" : "1000000"))
          .c_str(),
      stdout);

  (void)client.Close();
  ::kill(redisPid, SIGTERM);
  // Waiting for the server to end also reaps it; its status is not used.
  int status;
  ::waitpid(redisPid, &status, 0);
  return 0;
}
