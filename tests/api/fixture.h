#pragma once

// An API server in the test process: real Redis, real storage client, real HTTP over a socket.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "config/config.h"
#include "leader/election.h"
#include "storage/client.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {

class ApiTest : public RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    cfg_ = config::Config{};
    cfg_.OndrelPath = state_.path();
    cfg_.FilesPath = files_.path();
    cfg_.ServiceName = "ondrel";
    cfg_.ServiceVersion = "1.0.0";
    cfg_.APIPort = 8180;
    cfg_.RedisPort = redis().port();
    cfg_.HTTPPort = 0;  // chosen by the system at the bind: no other process can take it first
    cfg_.HTTPHost = "127.0.0.1";
    cfg_.HeartbeatIntervalMS = 30000;
    cfg_.StaleThresholdMS = 60000;
    cfg_.CleanupIntervalMS = 600000;
    cfg_.DeadServiceThresholdMS = 600000;
    cfg_.EnableFileWatcher = false;
    cfg_.MountsDir = cfg_.OndrelPath + "/mounts";
    Customize(cfg_);
    provider_ = std::make_unique<leader::LeaderInfoProvider>(cfg_);
    provider_->SetLeaderInfo(provider_->buildLeaderInfo());
    store_ = std::make_unique<storage::Client>("");
    if (ConnectStorage()) {
      ASSERT_TRUE(store_->Connect(redis().url()).ok());
    }
    server_ = api::Server::NewServer(cfg_, provider_.get(), nullptr, nullptr, store_.get());
    ASSERT_TRUE(server_->Start().ok());
    cfg_.HTTPPort = server_->Port();
    ASSERT_TRUE(WaitForPort(cfg_.HTTPPort, 5000));
  }
  void TearDown() override {
    if (server_) (void)server_->Stop();
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Stops the server and starts a new one over the same storage client, on a new port picked at
  // its bind (the old one may be taken by another process meanwhile).
  Error Restart() {
    (void)server_->Stop();
    cfg_.HTTPPort = 0;
    server_ = api::Server::NewServer(cfg_, provider_.get(), nullptr, nullptr, store_.get());
    Error started = server_->Start();
    cfg_.HTTPPort = server_->Port();
    return started;
  }

  // Hooks for derived fixtures.
  virtual void Customize(config::Config&) {}
  virtual bool ConnectStorage() { return true; }

  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return HttpDo(cfg_.HTTPPort, method, target, body, headers);
  }
  int port() const { return static_cast<int>(cfg_.HTTPPort); }

  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
  config::Config cfg_;
  std::unique_ptr<leader::LeaderInfoProvider> provider_;
  std::unique_ptr<storage::Client> store_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace ondrel::testing
