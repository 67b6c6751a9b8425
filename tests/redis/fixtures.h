#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "redis/connection.h"
#include "support/redis_server.h"

namespace ondrel::redis {

// A loopback listener that never accepts, its backlog filled, so that further connects hang.
class HangingListener {
 public:
  HangingListener() {
    using namespace std::chrono_literals;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the accept queue until a connect no longer completes.
    for (int i = 0; i < 16; i++) {
      Connection c;
      Error e = c.Dial(address(), Clock::now() + 200ms);
      if (e.failed()) break;
      fillers_.push_back(::dup(c.fd()));  // keeps the socket when `c` goes
    }
  }
  ~HangingListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Keeps the server busy with a script for `ms` milliseconds: it reads and answers nothing
// meanwhile. Blocks the calling thread for as long.
inline void StallServer(const ondrel::testing::RedisServer& r, int ms) {
  (void)r.Cli(
      "EVAL \"local function now() local t = redis.call('TIME') return t[1] * 1000 + "
      "math.floor(t[2] / 1000) end local s = now() while now() - s < " +
      std::to_string(ms) + " do end return 1\" 0");
}

}  // namespace ondrel::redis
