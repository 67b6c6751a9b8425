// Storage client against the floor: a minimal hiredis loop that sends the same command
// sequence from the calling thread. Also 64 concurrent GetProperty callers against
// redis-benchmark with 64 unpipelined clients. Starts its own redis-server on a free port.
//
//   bench_storage [--quick]

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using ondrel::storage::StringMap;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

pid_t startRedis(int port) {
  std::string p = std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save",
             "", "--appendonly", "no", "--enable-debug-command", "yes", "--loglevel", "warning",
             "--dir", "/tmp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The floor's connection: blocking hiredis in the calling thread.
struct Raw {
  redisContext* c = nullptr;
  explicit Raw(int port) {
    for (int i = 0; i < 200 && (c == nullptr || c->err); i++) {
      if (c) redisFree(c);
      c = redisConnect("127.0.0.1", port);
      if (c && !c->err) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        bool ok = r && r->type == REDIS_REPLY_STATUS;
        if (r) freeReplyObject(r);
        if (ok) break;
        redisFree(c);
        c = nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Raw() {
    if (c) redisFree(c);
  }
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
  void run(const std::vector<std::string>& argv) { freeReplyObject(cmd(argv)); }
};

// The per-file pattern of hash id "bench".
const char kPattern[] = "file:bench/*";
const char kId[] = "bench";

void floorGet(Raw& r) {
  std::string cursor = "0";
  StringMap out;
  do {
    redisReply* s = r.cmd({"SCAN", cursor, "MATCH", kPattern, "COUNT", "1000"});
    cursor.assign(s->element[0]->str, s->element[0]->len);
    redisReply* keys = s->element[1];
    if (keys->elements > 0) {
      std::vector<std::string> argv{"MGET"};
      for (size_t i = 0; i < keys->elements; i++) {
        argv.emplace_back(keys->element[i]->str, keys->element[i]->len);
      }
      redisReply* m = r.cmd(argv);
      for (size_t i = 0; i < m->elements; i++) {
        if (m->element[i]->type == REDIS_REPLY_STRING) {
          out[argv[i + 1].substr(11)] = std::string(m->element[i]->str, m->element[i]->len);
        }
      }
      freeReplyObject(m);
    }
    freeReplyObject(s);
  } while (cursor != "0");
}

void floorSet(Raw& r, const StringMap& values) {
  for (const auto& [k, v] : values) {
    std::string key = std::string("file:bench/") + k;
    const char* a[3] = {"SET", key.data(), v.data()};
    size_t l[3] = {3, key.size(), v.size()};
    redisAppendCommandArgv(r.c, 3, a, l);
  }
  for (size_t i = 0; i < values.size(); i++) {
    void* rep = nullptr;
    redisGetReply(r.c, &rep);
    freeReplyObject(rep);
  }
  r.run({"SADD", "file:__index__", kId});
}

void floorAddToSet(Raw& r, const std::string& value) {
  redisReply* g = r.cmd({"GET", "file:bench/tags"});
  std::string cur = g->type == REDIS_REPLY_STRING ? std::string(g->str, g->len) : "";
  freeReplyObject(g);
  std::vector<std::string> members;
  size_t start = 0;
  if (!cur.empty()) {
    for (;;) {
      size_t bar = cur.find('|', start);
      members.push_back(cur.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  if (std::find(members.begin(), members.end(), value) != members.end()) return;
  r.run({"SET", "file:bench/tags", cur.empty() ? value : cur + "|" + value});
  r.run({"SADD", "file:__index__", kId});
}

// Runs `op(i)` until at least `minIters` calls and `minTime` have passed; microseconds per call.
double measure(const std::function<void(int)>& op, int minIters, double minSeconds) {
  auto t0 = Clock::now();
  int n = 0;
  double elapsed = 0;
  while (n < minIters || elapsed < minSeconds) {
    op(n++);
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return elapsed * 1e6 / n;
}

void check(const ondrel::Error& e) {
  if (e.failed()) {
    std::fprintf(stderr, "bench: %s\n", e.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  int port = freePort();
  pid_t redisPid = startRedis(port);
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
    raw.run({"FLUSHALL"});
    raw.run({"DEBUG", "POPULATE", std::to_string(keys), "key"});
    check(client.SetMetadataFlat(kId, record));
    double goal = keys >= 100000 ? 1.10 : 1.25;
    int iters = keys >= 1000000 ? 6 : keys >= 100000 ? 30 : 300;
    double minTime = quick ? 0.3 : 1.0;

    struct Row {
      const char* name;
      std::function<void(int)> clientOp, floorOp;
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
           raw.run({"DEL", "file:bench/tags"});
         }},
    };
    for (auto& row : rows) {
      // Alternate the two sides and keep each side's best round, to damp machine noise.
      double bestClient = 1e18, bestFloor = 1e18;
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
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; t++) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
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
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double clientRps = static_cast<double>(total.load()) / elapsed;

  std::string cmd = "redis-benchmark -p " + std::to_string(port) + " -c 64 -P 1 -t get -n " +
                    (quick ? "300000" : "1000000") + " -q 2>/dev/null";
  double benchRps = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // The last "GET: <n> requests per second" line (earlier ones are progress updates).
    size_t at = out.rfind("GET: ");
    if (at != std::string::npos) benchRps = std::atof(out.c_str() + at + 5);
  }
  std::printf("\n%-34s %12.0f ops/s\n", "GetProperty, 64 callers, client", clientRps);
  std::printf("%-34s %12.0f ops/s\n", "redis-benchmark -c 64 -P 1 get", benchRps);
  std::printf("%-34s %12.2f (goal >= 2.00)\n", "ratio", benchRps > 0 ? clientRps / benchRps : 0);

  (void)client.Close();
  ::kill(redisPid, SIGTERM);
  int status;
  ::waitpid(redisPid, &status, 0);
  return 0;
}
