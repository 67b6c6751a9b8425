/*
 * Answers the poll of recent file events as JSON and gives fixed texts on two retired scan routes.
 * RegisterRoutes binds lambdas that capture `this`, so the Handlers object has to outlive the
 * router's use of them. A poll turns query text into numbers, reads through the dispatcher and
 * serialises what came back; the retired routes never reach the dispatcher.
 */
#include "watcher/handlers.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "json/writer.h"
#include "watcher/log_tag.h"
#include "watcher/reply.h"

namespace ondrel::watcher {

void Handlers::RegisterRoutes(http::Router& router) {
  router.Handle("/api/events/poll", {"GET"},
                [this](http::ResponseWriter& w, http::Request& r) { handlePoll(w, r); });
  router.Handle("/api/scan/trigger", {"POST"}, [this](http::ResponseWriter& w, http::Request& r) {
    handleTriggerScanDeprecated(w, r);
  });
  router.Handle("/api/scan/status", {"GET"}, [this](http::ResponseWriter& w, http::Request& r) {
    handleScanStatusDeprecated(w, r);
  });
}

void Handlers::handlePoll(http::ResponseWriter& w, http::Request& r) {
  int64_t since = text::ParseInt(r.query.Get("since")).value_or(0);
  // Text that ParseInt rejects becomes 100 here and 0 for `since`, and 0 asks for the whole
  // stream.
  int64_t limit = text::ParseInt(r.query.Get("limit")).value_or(100);
  std::vector<FileEvent> events;
  auto got = dispatcher_.GetRecentEvents(since, limit);
  // A failed read is logged and still answered with 200, an empty list and count 0.
  if (got.ok()) {
    events = std::move(got.value());
  } else {
    LOGF("{} failed to read stream: {}", kPollLogTag, got.error().message());
  }
  json::Writer j;
  j.BeginObject().Key("events").BeginArray();
  for (const auto& e : events) WriteJSON(j, e);
  j.EndArray().Field("count", static_cast<int64_t>(events.size())).EndObject();
  writeJSON(w, 200, j.str());
}

// Starts no scan, although its status reads "ok".
void Handlers::handleTriggerScanDeprecated(http::ResponseWriter& w, http::Request&) {
  json::Writer j;
  j.BeginObject()
      .Field("message", "Use POST /api/watchers/scan-all instead. This endpoint is deprecated.")
      .Field("status", "ok")
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Handlers::handleScanStatusDeprecated(http::ResponseWriter& w, http::Request&) {
  json::Writer j;
  j.BeginObject()
      .Field("message", "Use GET /api/watchers instead. This endpoint is deprecated.")
      .Field("status", "deprecated")
      .EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::watcher
