#include "watchers/handlers.h"

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "http/reply.h"
#include "json/read.h"
#include "json/writer.h"
#include "watcher/reply.h"
#include "watchers/log_tag.h"

namespace ondrel::watchers {
namespace {

using watcher::writeError;
using watcher::writeJSON;

constexpr const char* kInvalidBody = "invalid JSON body";

// The body's first JSON value as an object; a JSON null counts as an empty object.
Result<boost::json::object> readObject(http::Request& r) {
  auto v = json::ParseFirst([&r](char* buf, size_t n) { return r.body->Read(buf, n); });
  if (v.failed()) return v.error();
  if (v->is_null()) return boost::json::object();
  if (!v->is_object()) return Error::InvalidArgument("not an object");
  return std::move(v->get_object());
}

// The status of a failed change or trigger: 404 for an unknown watcher, else `otherwise`.
int statusOf(const Error& e, int otherwise) { return e.Is(ErrorCode::kNotFound) ? 404 : otherwise; }

// The status of a failed trigger: 404 for an unknown watcher, 400 for a path the poller does
// not scan, else 500.
int triggerStatusOf(const Error& e) {
  return e.Is(ErrorCode::kInvalidArgument) ? 400 : statusOf(e, 500);
}

// Runs a triggered scan or reset of one watcher off the request path (long scans and resets
// never hold up the I/O loop). The file count, or nullopt once an error was answered (404 for
// an unknown id, 400 for a path outside the scan roots, else 500; 503 when busy).
std::optional<int64_t> runTriggered(http::ResponseWriter& w,
                                    const std::function<Result<int64_t>()>& trigger) {
  Result<int64_t> n = Error("not run");
  if (!http::RunBlockingOrReply(w, [&] { n = trigger(); })) return std::nullopt;
  if (n.failed()) {
    http::ReplyError(w, triggerStatusOf(n.error()), n.error());
    return std::nullopt;
  }
  return *n;
}

void writeStatus(http::ResponseWriter& w, int code, const WatcherStatus& s) {
  json::Writer j;
  WriteJSON(j, s);
  writeJSON(w, code, j.str());
}

}  // namespace

// The stored lambdas keep this and a copy of the member pointer, so the Handlers object must
// outlive the router's use of them. The router reference is used only during registration.
void Handlers::RegisterRoutes(http::Router& router) {
  auto on = [this, &router](const char* path, const char* method, void (Handlers::*h)(W&, R&)) {
    router.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/api/watchers", "GET", &Handlers::handleList);
  on("/api/watchers", "POST", &Handlers::handleCreate);
  // The {id} pattern has no POST route of its own, so a POST to scan-all or reset-all does not
  // compete with a watcher of that name.
  on("/api/watchers/scan-all", "POST", &Handlers::handleScanAll);
  on("/api/watchers/reset-all", "POST", &Handlers::handleResetAll);
  on("/api/watchers/{id}", "GET", &Handlers::handleGet);
  on("/api/watchers/{id}", "PUT", &Handlers::handleUpdate);
  on("/api/watchers/{id}", "DELETE", &Handlers::handleDelete);
  on("/api/watchers/{id}/scan", "POST", &Handlers::handleScan);
  on("/api/watchers/{id}/reset", "POST", &Handlers::handleReset);
}

void Handlers::handleList(W& w, R&) {
  auto list = poller_.GetWatcherStatuses();
  json::Writer j;
  j.BeginObject().Key("watchers").BeginArray();
  for (const auto& s : list) WriteJSON(j, s);
  j.EndArray().Field("count", static_cast<int64_t>(list.size())).EndObject();
  writeJSON(w, 200, j.str());
}

void Handlers::handleCreate(W& w, R& r) {
  auto obj = readObject(r);
  std::string path;
  int64_t interval = 0;
  bool enabled = false;
  if (obj.failed() || json::ReadString(*obj, "path", path).failed() ||
      json::ReadInt(*obj, "intervalMs", interval).failed() ||
      json::ReadBool(*obj, "enabled", enabled).failed()) {
    writeError(w, 400, kInvalidBody);
    return;
  }
  auto c = manager_.Create(path, interval, enabled);
  if (c.failed()) {
    http::ReplyError(w, 400, c.error());
    return;
  }
  json::Writer j;
  WriteJSON(j, *c);
  writeJSON(w, 201, j.str());
}

void Handlers::handleGet(W& w, R& r) {
  std::string id = r.Var("id");
  auto c = manager_.Get(id);
  if (c.failed()) {
    http::ReplyError(w, 404, c.error());
    return;
  }
  writeStatus(w, 200, WatcherStatus{*c, poller_.GetStatus(id)});
}

void Handlers::handleUpdate(W& w, R& r) {
  std::string id = r.Var("id");
  auto obj = readObject(r);
  UpdateWatcherRequest req;
  std::string path;
  int64_t interval = 0;
  bool enabled = false, hasPath = false, hasInterval = false, hasEnabled = false;
  if (obj.failed() || json::ReadString(*obj, "path", path, &hasPath).failed() ||
      json::ReadInt(*obj, "intervalMs", interval, &hasInterval).failed() ||
      json::ReadBool(*obj, "enabled", enabled, &hasEnabled).failed()) {
    writeError(w, 400, kInvalidBody);
    return;
  }
  if (hasPath) req.Path = path;
  if (hasInterval) req.IntervalMs = interval;
  if (hasEnabled) req.Enabled = enabled;
  auto c = manager_.Update(id, req);
  if (c.failed()) {
    http::ReplyError(w, statusOf(c.error(), 400), c.error());
    return;
  }
  writeStatus(w, 200, WatcherStatus{*c, poller_.GetStatus(id)});
}

void Handlers::handleDelete(W& w, R& r) {
  std::string id = r.Var("id");
  if (Error e = manager_.Delete(id); e.failed()) {
    http::ReplyError(w, statusOf(e, 500), e);
    return;
  }
  writeJSON(w, 200, R"({"message":"Watcher deleted","status":"ok"})");
}

void Handlers::handleScan(W& w, R& r) {
  std::string id = r.Var("id");
  auto n = runTriggered(w, [this, &id] { return poller_.TriggerScan(id); });
  if (!n) return;
  json::Writer j;
  j.BeginObject()
      .Field("fileCount", *n)
      .Field("message", "Scan triggered")
      .Field("status", "ok")
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Handlers::handleScanAll(W& w, R&) {
  int64_t total = 0;
  if (!http::RunBlockingOrReply(w, [&] { total = poller_.TriggerScanAll(); })) return;
  json::Writer j;
  j.BeginObject()
      .Field("message", "All watchers scanned")
      .Field("status", "ok")
      .Field("totalFiles", total)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Handlers::handleReset(W& w, R& r) {
  std::string id = r.Var("id");
  auto n = runTriggered(w, [this, &id] { return poller_.TriggerReset(id); });
  if (!n) return;
  json::Writer j;
  j.BeginObject()
      .Field("fileCount", *n)
      .Field("message", "Reset complete")
      .Field("status", "ok")
      .Field("watcherId", id)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Handlers::handleResetAll(W& w, R&) {
  int64_t total = 0, republished = 0;
  if (!http::RunBlockingOrReply(w, [&] {
        total = poller_.TriggerResetAll();
        if (!republishCallback_) return;
        Result<int64_t> n = republishCallback_();
        if (n.failed()) {
          LOGF("{} Warning: failed to republish metadata after reset: {}", kHandlersLogTag,
               n.error().message());
          return;
        }
        republished = *n;
      })) {
    return;
  }
  json::Writer j;
  j.BeginObject()
      .Field("message", "All watchers reset")
      .Field("republishedEvents", republished)
      .Field("status", "ok")
      .Field("totalFiles", total)
      .EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::watchers
