// The mount endpoints. Every wait of many seconds (the agent, a scan, the external commands)
// runs on the blocking pool, so that it never holds up other requests.

#include "api/mounts.h"

#include <boost/json/value.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common.h"
#include "base/text.h"
#include "http/reply.h"
#include "json/writer.h"
#include "mounts/manager.h"

namespace ondrel::api {
namespace {

// One minute in milliseconds, the wait handleSafeUnmount allows when the request names no usable
// timeout.
constexpr int64_t kDefaultSafeUnmountMs = 60000;

void writeStatus(http::ResponseWriter& w, int code, std::string_view status,
                 std::string_view message) {
  json::Writer j;
  j.BeginObject().Field("status", status);
  // An empty message leaves the field out, so handleDeleteMount answers with just {"status":"ok"}.
  if (!message.empty()) j.Field("message", message);
  j.EndObject();
  writeJSON(w, code, j.str());
}

void writeScan(http::ResponseWriter& w, int code, std::string_view status, std::string_view message,
               const mounts::MountStatus& m, int64_t fileCount) {
  json::Writer j;
  j.BeginObject().Field("status", status);
  if (!message.empty()) j.Field("message", message);
  j.Field("mountId", m.ID).Field("mountPath", m.MountPath);
  // Zero stands for "no count" here: the error replies pass 0, and a successful scan that counted
  // 0 files also goes out without the fileCount field.
  if (fileCount != 0) j.Field("fileCount", fileCount);
  j.EndObject();
  writeJSON(w, code, j.str());
}

// An empty optional yields the bare object {} instead of a null "mount" field; the handlers below
// pass one that holds a value.
void writeMountResponse(http::ResponseWriter& w, int code,
                        const std::optional<mounts::MountStatus>& m) {
  json::Writer j;
  j.BeginObject();
  if (m) {
    j.Key("mount");
    mounts::WriteMountStatus(j, *m);
  }
  j.EndObject();
  writeJSON(w, code, j.str());
}

// 404 for an unknown mount, 500 for every other error.
void writeStoreError(http::ResponseWriter& w, const Error& err) {
  http::ReplyError(w, err.Is(ErrorCode::kNotFound) ? 404 : 500, err);
}

}  // namespace

int64_t parseIntOrDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  auto v = text::ParseJSONInt(s);
  return v ? *v : def;
}

void MountsHandlers::RegisterRoutes(http::Router& rt) {
  // Turns a member function into a route handler. The stored lambda keeps `this` and the member
  // pointer, so this object must outlive the router's use of its routes; `rt` itself is only
  // needed during registration.
  auto on = [this, &rt](const char* path, std::vector<std::string> methods,
                        void (MountsHandlers::*h)(W&, R&)) {
    rt.Handle(path, std::move(methods), [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/api/mounts", {"GET"}, &MountsHandlers::handleListMounts);
  on("/api/mounts", {"POST"}, &MountsHandlers::handleCreateMount);
  on("/api/mounts/rclone/remotes", {"GET"}, &MountsHandlers::handleListRcloneRemotes);
  on("/api/mounts/{id}", {"GET"}, &MountsHandlers::handleGetMount);
  on("/api/mounts/{id}", {"PUT", "PATCH"}, &MountsHandlers::handleUpdateMount);
  on("/api/mounts/{id}", {"DELETE"}, &MountsHandlers::handleDeleteMount);
  on("/api/mounts/{id}/mount", {"POST"}, &MountsHandlers::handleRequestMount);
  on("/api/mounts/{id}/unmount", {"POST"}, &MountsHandlers::handleRequestUnmount);
  on("/api/mounts/{id}/safe-unmount", {"POST"}, &MountsHandlers::handleSafeUnmount);
  on("/api/mounts/{id}/scan", {"POST"}, &MountsHandlers::handleTriggerMountScan);
}

void MountsHandlers::handleListMounts(W& w, R&) {
  auto list = manager_.ListMounts();
  if (list.failed()) return http::ReplyError(w, 500, list.error());
  json::Writer j;
  j.BeginObject().Key("mounts").BeginArray();
  for (const auto& m : *list) mounts::WriteMountStatus(j, m);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void MountsHandlers::handleCreateMount(W& w, R& r) {
  auto body = readJSONBody(r);
  if (body.failed()) return writeError(w, 400, "invalid JSON body");
  auto req = mounts::DecodeCreateMountRequest(*body);
  if (req.failed()) return writeError(w, 400, "invalid JSON body");
  // The optional lets the result be declared before the blocking call fills it in. It is read only
  // after RunBlockingOrReply returned true; on false the handler must not write a second reply.
  std::optional<Result<mounts::MountStatus>> m;
  if (!http::RunBlockingOrReply(w, [&] { m = manager_.CreateMount(*req); })) return;
  // Every failure to create counts as the client's, so it gets 400 here and does not go through
  // writeStoreError.
  if (m->failed()) return http::ReplyError(w, 400, m->error());
  writeMountResponse(w, 201, **m);
}

void MountsHandlers::handleListRcloneRemotes(W& w, R&) {
  std::vector<mounts::RcloneRemote> remotes;
  if (!http::RunBlockingOrReply(w, [&] {
        auto got = manager_.ListRcloneRemotes();
        // An error is dropped on purpose of the reply's shape: the vector stays empty and the
        // client gets 200 with {"remotes":[]}.
        if (got.ok()) remotes = std::move(*got);
      })) {
    return;
  }
  w.ResetWriteDeadline();
  json::Writer j;
  j.BeginObject().Key("remotes").BeginArray();
  for (const auto& rm : remotes) mounts::WriteRcloneRemote(j, rm);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void MountsHandlers::handleGetMount(W& w, R& r) {
  auto m = manager_.GetMount(r.Var("id"));
  if (m.failed()) return http::ReplyError(w, 500, m.error());
  // GetMount reports two things apart: a failed result means the lookup broke (500), a good result
  // with an empty optional means there is no such mount (404).
  if (!m->has_value()) return writeError(w, 404, "mount not found");
  writeMountResponse(w, 200, *m);
}

void MountsHandlers::handleUpdateMount(W& w, R& r) {
  auto body = readJSONBody(r);
  // A JSON null passes like an object and becomes an update with no fields; arrays, strings and
  // numbers get 400.
  if (body.failed() || !(body->is_object() || body->is_null())) {
    return writeError(w, 400, "invalid JSON body");
  }
  boost::json::object fields;
  // The object is moved out only after its kind is checked, and a null body leaves `fields` empty.
  if (body->is_object()) fields = std::move(body->get_object());
  auto m = manager_.UpdateMount(r.Var("id"), fields);
  if (m.failed()) return writeStoreError(w, m.error());
  writeMountResponse(w, 200, *m);
}

void MountsHandlers::handleDeleteMount(W& w, R& r) {
  Error err;
  if (!http::RunBlockingOrReply(w, [&] { err = manager_.DeleteMount(r.Var("id")); })) return;
  w.ResetWriteDeadline();
  if (err.failed()) return writeStoreError(w, err);
  writeStatus(w, 200, "ok", "");
}

void MountsHandlers::handleRequestMount(W& w, R& r) {
  Error err = manager_.RequestMount(r.Var("id"));
  if (err.failed()) return writeStoreError(w, err);
  // The reply confirms only that the request was accepted; nothing here waits for the mount to be
  // attached.
  writeStatus(w, 200, "ok", "Mount requested");
}

void MountsHandlers::handleRequestUnmount(W& w, R& r) {
  Error err = manager_.RequestUnmount(r.Var("id"));
  if (err.failed()) return writeStoreError(w, err);
  writeStatus(w, 200, "ok", "Unmount requested");
}

void MountsHandlers::handleSafeUnmount(W& w, R& r) {
  // For example, timeout=5000 gives a limit of 5000, while a missing timeout or "5s" falls back to
  // 60000.
  const int64_t limit = parseIntOrDefault(r.query.Get("timeout"), kDefaultSafeUnmountMs);
  const std::string id = r.Var("id");
  // The mount is looked up before the unmount is requested, because the wait below needs its path
  // and not its id, and because an unknown id must end in 404 before anything is changed.
  auto m = manager_.GetMount(id);
  if (m.failed()) return http::ReplyError(w, 500, m.error());
  if (!m->has_value()) return writeError(w, 404, "mount not found");
  Error err = manager_.RequestUnmount(id);
  if (err.failed()) return http::ReplyError(w, 500, err);
  const std::string mountPath = (*m)->MountPath;
  bool done = false;
  if (!http::RunBlockingOrReply(w, [&] { done = manager_.WaitForUnmount(mountPath, limit); }))
    return;
  // The wait may outlast the write limit; the answer gets a full one of its own.
  w.ResetWriteDeadline();
  if (done) return writeStatus(w, 200, "ok", "Safe unmount completed");
  // Running out of time is still a 200, so a client has to read the status field, "ok" or
  // "warning", to know whether the mount is gone.
  writeStatus(w, 200, "warning", "Unmount requested but mount may still be attached");
}

void MountsHandlers::handleTriggerMountScan(W& w, R& r) {
  auto m = manager_.GetMount(r.Var("id"));
  if (m.failed()) return http::ReplyError(w, 500, m.error());
  if (!m->has_value()) return writeError(w, 404, "mount not found");
  // Refers into the local `m`, which outlives the blocking scan and the replies that use it.
  const mounts::MountStatus& mount = **m;
  // Checked before the scan function, so an unmounted mount gets 400 even when the file watcher is
  // off.
  if (!mount.Mounted) return writeScan(w, 400, "error", "mount is not currently mounted", mount, 0);
  if (!scan_) return writeScan(w, 503, "error", "file watcher not available", mount, 0);
  // Starts out as a failure, so a count that was never assigned would end in a 500 and not pass
  // for a scan of 0 files.
  Result<int64_t> count = Error("scan did not run");
  if (!http::RunBlockingOrReply(w, [&] {
        // An exception from the scan is turned into an Error inside the pool's task, so the client
        // gets a 500 that carries its text together with the mount's id and path.
        try {
          count = scan_(mount.MountPath);
        } catch (const std::exception& e) {
          count = Error(e.what());
        }
      })) {
    return;
  }
  w.ResetWriteDeadline();
  if (count.failed()) return writeScan(w, 500, "error", count.error().message(), mount, 0);
  writeScan(w, 200, "ok", "scan triggered successfully", mount, *count);
}

}  // namespace ondrel::api
