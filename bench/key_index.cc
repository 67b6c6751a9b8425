// Per-file record operations with the file key index against the SCAN path, on the same Redis
// and key space, at 10 000, 100 000 and 1 000 000 keys (files of 10 properties): one record
// read (GET /meta/{hash}), the list page (/api/metadata/list?limit=100: the ids, then 100
// records), a search that reads every record (/api/metadata/search without a match; the
// start-up republish reads the same), a record delete (DELETE /meta/{hash}), ClearAllMetadata,
// the build time of the index and its memory. SCAN-path figures that would take minutes are
// estimated from the measured record read (marked "est").
// Starts its own redis-server on a free port.
//
//   bench_key_index [max-keys]     (default 1000000)

#include <malloc.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "support.h"

namespace {

// Milliseconds per call of `op`.
double msPer(const std::function<void(int)>& op, int minIters, double minSeconds) {
  return bench::SecondsPer(op, minIters, minSeconds) * 1e3;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ondrel::storage::Client;

std::string fileId(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "f%07ld", i);
  return b;
}

void populate(ondrel::redis::Pool& raw, long files) {
  auto r = raw.Call({"EVAL",
                     "local props = {'title','year','genre','director','duration','sizeByte',"
                     "'filePath','poster','posterPath','tags'} "
                     "for i = 0, tonumber(ARGV[1]) - 1 do "
                     "  local id = string.format('f%07d', i) "
                     "  for _, p in ipairs(props) do "
                     "    redis.call('SET', 'file:' .. id .. '/' .. p, 'value of ' .. p) "
                     "  end "
                     "  redis.call('SADD', 'file:__index__', id) "
                     "end return 1",
                     "0", std::to_string(files)},
                    ondrel::redis::After(900s));
  if (r.failed()) {
    std::fprintf(stderr, "bench: populate failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

struct Figures {
  double read = 0, list = 0, search = 0, del = 0, clear = 0;
  bool listEst = false, searchEst = false, clearEst = false;
};

// The operations on `c`; `heavy` allows the whole-index ones to run rather than be estimated.
Figures run(Client& c, ondrel::redis::Pool& raw, long files, bool heavyOk) {
  Figures f;
  const int iters = files >= 100000 ? 5 : 50;
  f.read = msPer([&](int i) { (void)c.GetMetadataFlat(fileId((i * 7919L) % files)); }, iters, 1.0);
  auto ids = *c.GetAllHashIDs();
  const double idsMs = msPer([&](int) { (void)c.GetAllHashIDs(); }, 3, 0.5);
  const bool listOk = heavyOk || f.read * 100 < 20000;
  if (listOk) {
    f.list = msPer(
        [&](int) {
          auto all = c.GetAllHashIDs();
          for (size_t i = 0; i < 100 && i < all->size(); i++) (void)c.GetMetadataFlat((*all)[i]);
        },
        2, 0.5);
  } else {
    f.list = idsMs + 100 * f.read;
    f.listEst = true;
  }
  const bool searchOk = heavyOk || f.read * static_cast<double>(files) < 30000;
  if (searchOk) {
    f.search = msPer(
        [&](int) {
          for (const auto& id : ids) (void)c.GetMetadataFlat(id);
        },
        1, 0);
  } else {
    f.search = idsMs + static_cast<double>(files) * f.read;
    f.searchEst = true;
  }
  // Delete a file and write it back, timing the delete alone.
  double delTotal = 0;
  const int dels = files >= 100000 ? 5 : 20;
  for (int i = 0; i < dels; i++) {
    const std::string id = fileId((i * 104729L) % files);
    auto before = *c.GetMetadataFlat(id);
    auto t0 = Clock::now();
    (void)c.DeleteMetadata(id);
    delTotal += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (before) (void)c.SetMetadataFlat(id, *before);
  }
  f.del = delTotal / dels;
  (void)raw;
  if (searchOk) {
    auto t0 = Clock::now();
    (void)c.ClearAllMetadata();
    f.clear = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  } else {
    f.clear = idsMs + static_cast<double>(files) * f.del;
    f.clearEst = true;
  }
  return f;
}

void row(const char* name, long keys, double scan, bool scanEst, double index, bool indexEst) {
  std::printf("%-22s %9ld %14.3f%-4s %12.3f%-4s %10.0fx\n", name, keys, scan, scanEst ? " est" : "",
              index, indexEst ? " est" : "", index > 0 ? scan / index : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long maxKeys = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int port = bench::FreePort();
  const std::string p = std::to_string(port);
  pid_t redisPid = bench::StartRedis(port, {"--notify-keyspace-events", "KA"});
  ondrel::redis::Options o;
  o.addr = "127.0.0.1:" + p;
  ondrel::redis::Pool raw(o);
  for (int i = 0; i < 200 && raw.Call({"PING"}, ondrel::redis::After(1s)).failed(); i++) {
    std::this_thread::sleep_for(25ms);
  }
  std::printf("cores: %u; files of 10 properties; milliseconds per operation\n",
              std::thread::hardware_concurrency());
  std::printf("%-22s %9s %18s %16s %11s\n", "operation", "keys", "SCAN path", "index", "speed-up");
  for (long keys : {10000L, 100000L, 1000000L}) {
    if (keys > maxKeys) break;
    const long files = keys / 10;
    (void)raw.Call({"FLUSHALL"}, ondrel::redis::After(60s));
    populate(raw, files);

    Client scan;
    if (scan.Connect(o.addr).failed()) return 1;
    Figures s = run(scan, raw, files, false);
    (void)raw.Call({"FLUSHALL"}, ondrel::redis::After(60s));
    populate(raw, files);

    Client idx;
    if (idx.Connect(o.addr).failed()) return 1;
    malloc_trim(0);
    const long rss0 = bench::ProcStatusKB("VmRSS:");
    const size_t heap0 = mallinfo2().uordblks;
    auto t0 = Clock::now();
    (void)idx.StartKeyIndex();
    while (!idx.IndexedFileKeys("x").has_value()) std::this_thread::sleep_for(1ms);
    const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    malloc_trim(0);
    const double heapPerKey =
        static_cast<double>(mallinfo2().uordblks - heap0) / static_cast<double>(keys);
    const double rssPerKey =
        static_cast<double>(bench::ProcStatusKB("VmRSS:") - rss0) * 1024.0 / keys;
    Figures x = run(idx, raw, files, true);
    idx.StopKeyIndex();

    row("record read", keys, s.read, false, x.read, false);
    row("list limit=100", keys, s.list, s.listEst, x.list, false);
    row("search (all records)", keys, s.search, s.searchEst, x.search, false);
    row("delete record", keys, s.del, false, x.del, false);
    row("ClearAllMetadata", keys, s.clear, s.clearEst, x.clear, false);
    // Keys are "file:f0000000/" plus a property name: 20.6 bytes on average.
    std::printf("%-22s %9ld %12.1f ms; heap %.1f B/key, RSS %.1f B/key (key text 20.6 B)\n",
                "index build", keys, buildMs, heapPerKey, rssPerKey);
    std::fflush(stdout);
  }
  (void)raw.Close();
  ::kill(redisPid, SIGTERM);
  int status;
  ::waitpid(redisPid, &status, 0);
  return 0;
}
