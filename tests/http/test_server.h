#pragma once

// A real Server on an ephemeral loopback port for the HTTP tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/server.h"

namespace ondrel::http::testing {

class TestServer {
 public:
  explicit TestServer(HandlerFunc h, ServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    opts.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(opts));
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 2000 && server_->Port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(server_->Port(), 0) << "server did not start listening";
  }
  ~TestServer() { (void)Stop(); }

  int port() const { return server_->Port(); }
  Server& server() { return *server_; }

  // Shuts down (if not yet) and returns what ListenAndServe returned.
  Error Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (thread_.joinable()) {
      (void)server_->Shutdown(grace);
      thread_.join();
    }
    return result_;
  }
  std::thread& thread() { return thread_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
};

}  // namespace ondrel::http::testing
