#pragma once

#include <chrono>

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::config {
struct Config;
}
namespace ondrel::leader {
class LeaderInfoProvider;
}
namespace ondrel::storage {
class Client;
}

namespace ondrel::api {

// Time the process started; /status measures uptime from it.
std::chrono::steady_clock::time_point ProcessStart();

// The instance's own endpoints: /health, /status, /leader and /urls, over the configuration,
// the identity provider and the storage client (either may be null: not built).
class InstanceHandlers {
 public:
  InstanceHandlers(const config::Config& config, leader::LeaderInfoProvider* leaderProvider,
                   storage::Client* storage)
      : config_(config), leaderProvider_(leaderProvider), storage_(storage) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleHealth(W& w, R& r);
  void handleStatus(W& w, R& r);
  void handleLeader(W& w, R& r);
  void handleURLs(W& w, R& r);

  const config::Config& config_;
  leader::LeaderInfoProvider* const leaderProvider_;
  storage::Client* const storage_;
};

}  // namespace ondrel::api
