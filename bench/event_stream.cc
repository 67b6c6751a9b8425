// Event stream load: many subscribers of GET /api/events/stream held by a few epoll threads
// (no thread or process per subscriber), against a running service and its Redis.
//
//   bench_event_stream --port P --redis-port R --pid PID --subs N [--sets M] [--threads T]
//
// With --sets M (a burst): after every subscriber has its first block, one client makes M
// pipelined SETs of file keys; each becomes one meta:events entry and one event per subscriber.
// Printed: the time from the last XADD (the last entry's id) to the last delivery, the delivery
// rate against the XADD rate, the p50/p99 latency from XADD (the entry id's milliseconds) to
// delivery, the service's RSS before, with the subscribers and at its peak during the burst.
// Without --sets (idle): the RSS and the threads the subscribers added, per subscriber.
// The requests are HTTP/1.0 (the body then ends with the connection: no chunks to undo).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

long StatusField(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// User and system CPU time of the process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  std::vector<std::string> fields;
  std::string cur;
  for (size_t i = at + 2; i < stat.size(); ++i) {
    if (stat[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(stat[i]);
    }
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

struct Sub {
  int fd = -1;
  std::string carry;    // a line not complete yet
  bool head = false;    // the answer's head was read
  bool opened = false;  // the first block (the position) came
  int64_t idMs = 0;     // of the event being read
  long events = 0;
  int64_t lastAt = 0;  // when its last event came
};

struct Shared {
  std::atomic<long> opened{0};
  std::atomic<long> done{0};
  long want = 0;  // events per subscriber
  std::mutex mu;
  std::vector<long> latency = std::vector<long>(60001);  // ms buckets, the last one for more
  std::atomic<int64_t> firstAt{0}, lastAt{0};
};

void OnLine(Sub& s, const char* p, size_t n, Shared& sh, std::vector<long>& lat, int64_t now) {
  if (!s.head) {
    if (n == 0 || (n == 1 && p[0] == '\r')) s.head = true;
    return;
  }
  if (n == 0) {
    if (!s.opened) {
      s.opened = true;
      sh.opened.fetch_add(1);
    }
    return;
  }
  if (n > 9 && memcmp(p, "id: meta-", 9) == 0) {
    s.idMs = std::atoll(p + 9);
  } else if (n > 6 && memcmp(p, "data: ", 6) == 0) {
    ++s.events;
    s.lastAt = now;
    long l = std::clamp<long>(static_cast<long>(now - s.idMs), 0, 60000);
    ++lat[l];
    int64_t z = 0;
    sh.firstAt.compare_exchange_strong(z, now);
    if (s.events == sh.want) {
      sh.done.fetch_add(1);
      int64_t prev = sh.lastAt.load();
      while (prev < now && !sh.lastAt.compare_exchange_weak(prev, now)) {
      }
    }
  }
}

void Loop(std::vector<Sub*> subs, Shared& sh, std::atomic<bool>& stop) {
  int ep = epoll_create1(0);
  for (Sub* s : subs) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
  }
  std::vector<long> lat(sh.latency.size());
  std::vector<char> buf(1 << 20);
  epoll_event evs[256];
  while (!stop.load()) {
    int n = epoll_wait(ep, evs, 256, 100);
    int64_t now = NowMs();
    for (int i = 0; i < n; ++i) {
      Sub& s = *static_cast<Sub*>(evs[i].data.ptr);
      ssize_t got = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
          fprintf(stderr, "a subscriber's stream ended after %ld events\n", s.events);
        }
        continue;
      }
      const char* p = buf.data();
      const char* end = p + got;
      while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
          s.carry.append(p, end);
          break;
        }
        if (!s.carry.empty()) {
          s.carry.append(p, nl);
          OnLine(s, s.carry.data(), s.carry.size(), sh, lat, now);
          s.carry.clear();
        } else {
          OnLine(s, p, static_cast<size_t>(nl - p), sh, lat, now);
        }
        p = nl + 1;
      }
    }
  }
  std::lock_guard<std::mutex> l(sh.mu);
  for (size_t i = 0; i < lat.size(); ++i) sh.latency[i] += lat[i];
  close(ep);
}

// M SETs of file:bench/<i> over one connection, pipelined in batches of 1000.
void Burst(int redisPort, long m) {
  int fd = Connect(redisPort);
  std::string out;
  std::vector<char> in(1 << 20);
  long sent = 0, acked = 0;
  while (acked < m) {
    out.clear();
    for (int i = 0; i < 1000 && sent < m; ++i, ++sent) {
      std::string key = "file:bench/" + std::to_string(sent);
      out += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$1\r\nv\r\n";
    }
    size_t off = 0;
    while (off < out.size())
      off += static_cast<size_t>(::send(fd, out.data() + off, out.size() - off, 0));
    long want = sent;
    while (acked < want) {
      ssize_t got = ::recv(fd, in.data(), in.size(), 0);
      if (got <= 0) exit(1);
      acked += std::count(in.data(), in.data() + got, '\n');  // "+OK\r\n" each
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, redisPort = 0, pid = 0, threads = 8;
  long subsN = 1000, sets = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--port") port = static_cast<int>(v);
    if (a == "--redis-port") redisPort = static_cast<int>(v);
    if (a == "--pid") pid = static_cast<int>(v);
    if (a == "--subs") subsN = v;
    if (a == "--sets") sets = v;
    if (a == "--threads") threads = static_cast<int>(v);
  }
  long rss0 = StatusField(pid, "VmRSS:"), thr0 = StatusField(pid, "Threads:");
  Shared sh;
  sh.want = sets;
  std::vector<Sub> subs(static_cast<size_t>(subsN));
  const std::string req = "GET /api/events/stream?streams=meta HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto& s : subs) {
    s.fd = Connect(port);
    ::send(s.fd, req.data(), req.size(), 0);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    std::vector<Sub*> mine;
    for (size_t i = static_cast<size_t>(t); i < subs.size(); i += static_cast<size_t>(threads)) {
      mine.push_back(&subs[i]);
    }
    loops.emplace_back(Loop, mine, std::ref(sh), std::ref(stop));
  }
  auto t0 = std::chrono::steady_clock::now();
  while (sh.opened.load() < subsN) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(120)) {
      fprintf(stderr, "only %ld of %ld subscribers opened\n", sh.opened.load(), subsN);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = StatusField(pid, "VmRSS:"), thr1 = StatusField(pid, "Threads:");
  printf("subscribers %ld: service RSS %ld -> %ld KiB (%.1f KiB each), threads %ld -> %ld\n", subsN,
         rss0, rss1, static_cast<double>(rss1 - rss0) / static_cast<double>(subsN), thr0, thr1);
  if (sets > 0) {
    std::atomic<bool> sampling{true};
    long peak = rss1;
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak, StatusField(pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    double cpu0 = CpuSeconds(pid);
    int64_t burstStart = NowMs();
    Burst(redisPort, sets);
    int64_t burstEnd = NowMs();
    while (sh.done.load() < subsN) {
      if (NowMs() - burstEnd > 600000) {
        fprintf(stderr, "only %ld subscribers got every event\n", sh.done.load());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double cpu = CpuSeconds(pid) - cpu0;
    double wall = static_cast<double>(NowMs() - burstStart) / 1000;
    sampling.store(false);
    sampler.join();
    stop.store(true);
    for (auto& t : loops) t.join();
    // The XADDs' span: the first and last entry ids of the burst.
    FILE* p = popen(("redis-cli -p " + std::to_string(redisPort) +
                     " --raw XRANGE meta:events - + COUNT 1; redis-cli -p " +
                     std::to_string(redisPort) + " --raw XREVRANGE meta:events + - COUNT 1")
                        .c_str(),
                    "r");
    char line[256];
    std::vector<long long> ids;
    while (fgets(line, sizeof line, p)) {
      if (strchr(line, '-') && std::atoll(line) > 1000000000000LL) ids.push_back(std::atoll(line));
    }
    pclose(p);
    long long firstX = ids.size() >= 2 ? ids[0] : burstStart,
              lastX = ids.size() >= 2 ? ids[1] : burstEnd;
    double xaddRate =
        static_cast<double>(sets) / std::max(0.001, static_cast<double>(lastX - firstX) / 1000);
    double delivered = static_cast<double>(sets) * static_cast<double>(subsN);
    double span = static_cast<double>(sh.lastAt.load() - sh.firstAt.load()) / 1000;
    double perSub = static_cast<double>(sets) /
                    std::max(0.001, static_cast<double>(sh.lastAt.load() - firstX) / 1000);
    long total = 0, p50 = -1, p99 = -1, seen = 0;
    for (long c : sh.latency) total += c;
    for (size_t i = 0; i < sh.latency.size(); ++i) {
      seen += sh.latency[i];
      if (p50 < 0 && seen * 2 >= total) p50 = static_cast<long>(i);
      if (p99 < 0 && seen * 100 >= total * 99) p99 = static_cast<long>(i);
    }
    printf("burst of %ld SETs: XADD %.0f/s over %.2f s; last XADD to last delivery %lld ms\n", sets,
           xaddRate, static_cast<double>(lastX - firstX) / 1000,
           static_cast<long long>(sh.lastAt.load() - lastX));
    printf(
        "delivery: %.0f events/s in all (%.2f s), %.0f/s per subscriber = %.2f x the XADD rate\n",
        delivered / std::max(0.001, span), span, perSub, perSub / xaddRate);
    printf(
        "XADD to delivery: p50 %ld ms, p99 %ld ms; service RSS peak %ld KiB (+%ld KiB over idle)\n",
        p50, p99, peak, peak - rss1);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double mine = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("service CPU: %.2f s in %.2f s (%.1f cores busy on average); this client's: %.2f s\n",
           cpu, wall, cpu / wall, mine);
  } else {
    stop.store(true);
    for (auto& t : loops) t.join();
  }
  for (auto& s : subs) close(s.fd);
  return 0;
}
