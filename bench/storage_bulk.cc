// Whole-index reads of the storage client over a large index: peak memory of GetAllHashIDs and
// the time of the `/api/kv/info` read (all ids, then one property of each), each beside the
// one-command-per-item way (SMEMBERS into reply objects then copies; one GET per id). Every
// figure is taken in a fresh child process, so peak RSS belongs to that measurement alone.
// Starts its own redis-server on a free port.
//
//   bench_storage_bulk [ids]        (default 1000000 ids of 64 bytes, each with "sizeByte")

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "redis/pool.h"
#include "storage/client.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One measurement, run in this (child) process; prints one line.
int child(const std::string& mode, const std::string& addr) {
  ondrel::storage::Client client;
  if (client.Connect(addr).failed()) return 1;
  auto raw = client.GetRedisClient();
  const long before = bench::ProcStatusKB("VmRSS:");
  const auto t0 = Clock::now();
  size_t n = 0;
  int64_t total = 0;
  long held = 0;
  if (mode == "ids-old" || mode == "ids-new") {
    std::vector<std::string> ids;
    if (mode == "ids-old") {
      auto r = raw->Call({"SMEMBERS", "file:__index__"}, ondrel::redis::After(60s));
      if (r.failed()) return 1;
      ids.reserve(r->elements.size());
      for (const auto& e : r->elements) ids.push_back(e.str);
    } else {
      auto r = client.GetAllHashIDs();
      if (r.failed()) return 1;
      ids = std::move(*r);
    }
    n = ids.size();
    held = bench::ProcStatusKB("VmRSS:") - before;
  } else {
    auto ids = client.GetAllHashIDs();
    if (ids.failed()) return 1;
    n = ids->size();
    if (mode == "info-old") {
      for (const auto& id : *ids) {
        auto size = client.GetProperty(id, "sizeByte");
        if (size.ok() && !size->empty()) total += ondrel::text::ParseInt(*size).value_or(0);
      }
    } else {
      auto sizes = client.GetPropertyOfEach(*ids, "sizeByte");
      if (sizes.failed()) return 1;
      for (const auto& s : *sizes) {
        if (s && !s->empty()) total += ondrel::text::ParseInt(*s).value_or(0);
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = bench::ProcStatusKB("VmHWM:") - before;
  std::printf("%-9s %9zu ids %9.3f s  peak RSS +%7.1f MB", mode.c_str(), n, secs, peak / 1024.0);
  if (held > 0) {
    std::printf("  result held %7.1f MB  peak/held %.2f", held / 1024.0,
                static_cast<double>(peak) / static_cast<double>(held));
  }
  if (total > 0) std::printf("  total %lld", static_cast<long long>(total));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  const long ids = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int port = bench::FreePort();
  const std::string p = std::to_string(port);
  pid_t redisPid = bench::StartRedis(port);
  ondrel::redis::Options o;
  o.addr = "127.0.0.1:" + p;
  ondrel::redis::Pool raw(o);
  for (int i = 0; i < 200 && raw.Call({"PING"}, ondrel::redis::After(1s)).failed(); i++) {
    std::this_thread::sleep_for(25ms);
  }
  // Ids of 64 bytes: a 56-character stem and an 8-digit number.
  auto r = raw.Call({"EVAL",
                     "local stem = string.rep('x', 56) "
                     "for i = 1, tonumber(ARGV[1]) do "
                     "  local id = stem .. string.format('%08d', i) "
                     "  redis.call('SADD', 'file:__index__', id) "
                     "  redis.call('SET', 'file:' .. id .. '/sizeByte', tostring(i % 1000)) "
                     "end return 1",
                     "0", std::to_string(ids)},
                    ondrel::redis::After(600s));
  if (r.failed()) {
    std::fprintf(stderr, "bench: populate failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  for (const char* mode : {"ids-old", "ids-new", "info-old", "info-new"}) {
    std::fflush(stdout);
    pid_t c = ::fork();
    if (c == 0) {
      ::execl("/proc/self/exe", argv[0], "--child", mode, o.addr.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status;
    ::waitpid(c, &status, 0);
  }
  (void)raw.Close();
  ::kill(redisPid, SIGTERM);
  int status;
  ::waitpid(redisPid, &status, 0);
  return 0;
}
