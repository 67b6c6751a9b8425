#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ondrel::testing {

// A private redis-server on a free loopback port, started once per test binary
// (--save '' --appendonly no --notify-keyspace-events KA).
class RedisServer {
 public:
  // The shared instance, started on first use.
  static RedisServer& Get();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "redis://" + address(); }

  // Runs redis-cli against the server and returns its standard output (trailing LF removed).
  std::string Cli(const std::string& args) const;
  void FlushAll() const { Cli("FLUSHALL"); }

  // Stops the server process (SIGTERM, waits), and starts it again on the same port.
  void Stop();
  void Start();
  bool Running() const { return pid_ > 0; }

  ~RedisServer();

 private:
  RedisServer();
  int port_ = 0;
  int pid_ = -1;
  int portFd_ = -1;  // holds the reservation of port_
  std::string dir_;
};

// Fixture: flushes the private server before each test.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = RedisServer::Get();
    if (!r.Running()) r.Start();
    r.FlushAll();
  }
  RedisServer& redis() { return RedisServer::Get(); }
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port; false after `ms`.
bool WaitForPort(int port, int ms);

}  // namespace ondrel::testing
