#pragma once

#include <cstdint>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"
#include "mounts/types.h"

namespace ondrel::mounts {
class Manager;
}

namespace ondrel::api {

// The mount endpoints under /api/mounts over the mount store and the scan function (empty when
// the file watcher is off).
class MountsHandlers {
 public:
  MountsHandlers(mounts::Manager& manager, mounts::ScanFunc scan)
      : manager_(manager), scan_(std::move(scan)) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleListMounts(W& w, R& r);
  void handleCreateMount(W& w, R& r);
  void handleListRcloneRemotes(W& w, R& r);
  void handleGetMount(W& w, R& r);
  void handleUpdateMount(W& w, R& r);
  void handleDeleteMount(W& w, R& r);
  void handleRequestMount(W& w, R& r);
  void handleRequestUnmount(W& w, R& r);
  void handleSafeUnmount(W& w, R& r);
  void handleTriggerMountScan(W& w, R& r);

  mounts::Manager& manager_;
  const mounts::ScanFunc scan_;
};

// The text read as one JSON integer (white space around it allowed); `def` when it is empty or
// is no integer.
int64_t parseIntOrDefault(std::string_view text, int64_t def);

}  // namespace ondrel::api
