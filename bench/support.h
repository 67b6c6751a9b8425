#pragma once

// What the C++ benchmarks share: a free loopback port, a private redis-server, the process's
// memory figures and a timing loop.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline int FreePort() {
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

// A redis-server on `port` (loopback, no persistence, its own process group), with `extra`
// arguments ("--notify-keyspace-events", "KA", ...). The caller ends it.
inline pid_t StartRedis(int port, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      "redis-server", "--port", std::to_string(port), "--bind",  "127.0.0.1", "--save", "",
      "--appendonly", "no",     "--loglevel",         "warning", "--dir",     "/tmp"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  return pid;
}

// kB of a field of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when absent.
inline long ProcStatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Seconds per call of `op(i)`, over at least `minIters` calls and `minSeconds`.
inline double SecondsPer(const std::function<void(int)>& op, int minIters, double minSeconds) {
  auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  double elapsed = 0;
  while (n < minIters || elapsed < minSeconds) {
    op(n++);
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return elapsed / n;
}

}  // namespace bench
