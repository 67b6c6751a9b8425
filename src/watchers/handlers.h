#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/error.h"
#include "http/handler.h"
#include "http/router.h"
#include "watchers/manager.h"
#include "watchers/poller.h"

namespace ondrel::watchers {

// Republishes all stored metadata; the number of events and an error.
using RepublishCallback = std::function<Result<int64_t>()>;

// The watcher endpoints under /api/watchers. Triggered scans and resets run on the blocking
// pool; past its bounds the answer is 503 "server busy".
class Handlers {
 public:
  Handlers(Manager& manager, Poller& poller, RepublishCallback republish)
      : manager_(manager), poller_(poller), republishCallback_(std::move(republish)) {}
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleList(W& w, R& r);
  void handleCreate(W& w, R& r);
  void handleScanAll(W& w, R& r);
  void handleResetAll(W& w, R& r);
  void handleGet(W& w, R& r);
  void handleUpdate(W& w, R& r);
  void handleDelete(W& w, R& r);
  void handleScan(W& w, R& r);
  void handleReset(W& w, R& r);

  Manager& manager_;
  Poller& poller_;
  RepublishCallback republishCallback_;
};

}  // namespace ondrel::watchers
