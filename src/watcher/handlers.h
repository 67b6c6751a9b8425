#pragma once

#include "http/handler.h"
#include "http/router.h"
#include "watcher/dispatcher.h"

namespace ondrel::watcher {

// The event endpoints: the poll of recent file events and two retired scan endpoints.
class Handlers {
 public:
  explicit Handlers(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  // GET /api/events/poll, POST /api/scan/trigger, GET /api/scan/status.
  void RegisterRoutes(http::Router& router);

 private:
  void handlePoll(http::ResponseWriter& w, http::Request& r);
  void handleTriggerScanDeprecated(http::ResponseWriter& w, http::Request& r);
  void handleScanStatusDeprecated(http::ResponseWriter& w, http::Request& r);

  Dispatcher& dispatcher_;
};

}  // namespace ondrel::watcher
