// Per-file metadata under /meta and the data paths of files under /data.

#include "api/meta_handlers.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/common.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "http/reply.h"
#include "json/read.h"
#include "json/writer.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

// Property bodies beyond this are refused rather than cut: a silently shortened value would
// be lost data reported as success.
constexpr size_t kMaxPropertyBody = 1 << 20;
// The checks of the per-file routes, in their order; false when the answer has been sent.
bool checkFileRoute(http::ResponseWriter& w, storage::Client* store, const std::string& hash,
                    const std::string* key = nullptr) {
  if (hash.empty()) {
    writeError(w, 400, "hash is required");
  } else if (key && key->empty()) {
    writeError(w, 400, "key is required");
  } else {
    return requireStorage(w, store);
  }
  return false;
}

// A request body that must be one JSON object of texts (null values and a null body count as
// empty). nullopt for anything else.
std::optional<storage::StringMap> readStringMapBody(http::Request& r) {
  auto v = readJSONBody(r);
  if (v.failed()) return std::nullopt;
  auto m = json::ReadStringMap(*v);
  if (m.failed()) return std::nullopt;
  if (!m->has_value()) return storage::StringMap{};
  return std::move(**m);
}

enum class BodyStatus { kOk, kTooLarge, kReadFailed };

// The value of a property body: the text field `value` of a JSON object when that parses and is
// not empty, else the raw bytes as sent.
BodyStatus readPropertyValue(http::Request& r, std::string& value) {
  std::string raw;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    if (n.failed()) return BodyStatus::kReadFailed;
    if (*n == 0) break;
    raw.append(buf, *n);
    if (raw.size() > kMaxPropertyBody) return BodyStatus::kTooLarge;
  }
  auto v = json::ParseWhole(raw);
  if (v.ok() && v->is_object()) {
    std::string field;
    if (json::ReadString(v->as_object(), "value", field).ok() && !field.empty()) {
      value = std::move(field);
      return BodyStatus::kOk;
    }
  }
  value = std::move(raw);
  return BodyStatus::kOk;
}

// Answers a failed property body; false when the body was fine.
bool refuseBody(http::ResponseWriter& w, BodyStatus st) {
  switch (st) {
    case BodyStatus::kOk:
      return false;
    case BodyStatus::kTooLarge:
      writeError(w, 413, "body too large");
      return true;
    case BodyStatus::kReadFailed:
      writeError(w, 400, "failed to read body");
      return true;
  }
  return false;
}

void writeSuccess(http::ResponseWriter& w, const std::string& hash) {
  json::Writer j;
  j.BeginObject().Field("hashId", hash).Field("success", true).EndObject();
  writeJSON(w, 200, j.str());
}

void writePropertySuccess(http::ResponseWriter& w, const std::string& hash,
                          const std::string& key) {
  json::Writer j;
  j.BeginObject().Field("hashId", hash).Field("property", key).Field("success", true).EndObject();
  writeJSON(w, 200, j.str());
}
}  // namespace

void MetaHandlers::RegisterRoutes(http::Router& rt) {
  auto on = [this, &rt](const char* path, const char* method, void (MetaHandlers::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/meta/{hash}", "GET", &MetaHandlers::handleGetMeta);
  on("/meta/{hash}", "PUT", &MetaHandlers::handlePutMeta);
  on("/meta/{hash}", "PATCH", &MetaHandlers::handlePatchMeta);
  on("/meta/{hash}", "DELETE", &MetaHandlers::handleDeleteMeta);
  on("/meta", "GET", &MetaHandlers::handleListMeta);
  on("/meta/{hash}/_add/{key:.*}", "POST", &MetaHandlers::handleAddToSet);
  on("/meta/{hash}/{key:.*}", "GET", &MetaHandlers::handleGetProperty);
  on("/meta/{hash}/{key:.*}", "PUT", &MetaHandlers::handlePutProperty);
  on("/meta/{hash}/{key:.*}", "DELETE", &MetaHandlers::handleDeleteProperty);
  on("/data/{hash}/path", "GET", &MetaHandlers::handleGetDataPath);
  on("/data/{hash}", "HEAD", &MetaHandlers::handleHeadData);
}

// ---- Per-file metadata ----

void MetaHandlers::handleGetMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto md = storage_->GetRecord(hash);
  if (md.failed()) return http::ReplyError(w, 500, md.error());
  if (!*md) return writeError(w, 404, "metadata not found");
  json::Writer j;
  // Quotes, colon and comma of each member beside the texts (escapes may add a little).
  j.Reserve(32 + hash.size() + (*md)->TextBytes() + 6 * (*md)->size());
  j.BeginObject().Field("hashId", hash).Key("metadata").BeginObject();
  for (const auto& [k, v] : **md) j.Field(k, v);
  j.EndObject().EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handlePutMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto values = readStringMapBody(r);
  if (!values) return writeError(w, 400, "invalid JSON body");
  Error err = storage_->SetMetadataFlat(hash, *values);
  if (err.failed()) return http::ReplyError(w, 500, err);
  writeSuccess(w, hash);
}

void MetaHandlers::handlePatchMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto values = readStringMapBody(r);
  if (!values) return writeError(w, 400, "invalid JSON body");
  auto written = storage_->MergeMetadataFlat(hash, *values);
  if (written.failed()) return http::ReplyError(w, 500, written.error());
  json::Writer j;
  j.BeginObject()
      .Field("hashId", hash)
      .Field("success", true)
      .Field("updated", static_cast<int64_t>(values->size()))
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handleDeleteMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto deleted = storage_->DeleteMetadata(hash);
  if (deleted.failed()) return http::ReplyError(w, 500, deleted.error());
  json::Writer j;
  j.BeginObject()
      .Field("deleted", *deleted)
      .Field("hashId", hash)
      .Field("success", true)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handleListMeta(W& w, R&) {
  if (!requireStorage(w, storage_)) return;
  auto ids = storage_->HashIDs();
  if (ids.failed()) return http::ReplyError(w, 500, ids.error());
  const storage::HashIdList& list = **ids;
  json::Writer j;
  j.BeginObject().Field("count", static_cast<int64_t>(list.size())).Key("hashIds").BeginArray();
  for (size_t i = 0; i < list.size(); i++) j.String(list[i]);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handleAddToSet(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  std::string value;
  if (refuseBody(w, readPropertyValue(r, value))) return;
  if (value.empty()) return writeError(w, 400, "value is required");
  auto added = storage_->AddToSet(hash, key, value);
  if (added.failed()) return http::ReplyError(w, 500, added.error());
  json::Writer j;
  j.BeginObject()
      .Field("added", *added)
      .Field("hashId", hash)
      .Field("property", key)
      .Field("success", true)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handleGetProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  auto value = storage_->GetProperty(hash, key);
  if (value.failed()) return http::ReplyError(w, 500, value.error());
  if (value->empty()) return writeError(w, 404, "property not found");
  w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(*value);
}

void MetaHandlers::handlePutProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  std::string value;
  if (refuseBody(w, readPropertyValue(r, value))) return;
  Error err = storage_->SetProperty(hash, key, value);
  if (err.failed()) return http::ReplyError(w, 500, err);
  writePropertySuccess(w, hash, key);
}

void MetaHandlers::handleDeleteProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  Error err = storage_->DeleteProperty(hash, key);
  if (err.failed()) return http::ReplyError(w, 500, err);
  writePropertySuccess(w, hash, key);
}

namespace {

// FilesPath, "/" and the stored value, exactly as they stand.
std::string dataPath(const config::Config& cfg, const std::string& filePath) {
  return cfg.FilesPath + "/" + filePath;
}

// Whether the stored filePath names something that exists inside the files directory. The
// value is joined to FilesPath and cleaned lexically first, so ".." elements cannot climb out
// of it (and a rooted value lands below it); links met on the way are then followed as usual.
bool pathExists(const config::Config& cfg, const std::string& filePath) {
  if (filePath.find('\0') != std::string::npos) return false;
  std::string p = path::Join(cfg.FilesPath, filePath);
  if (!path::Within(cfg.FilesPath, p)) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void MetaHandlers::handleGetDataPath(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto filePath = storage_->GetProperty(hash, "filePath");
  if (filePath.failed()) return http::ReplyError(w, 500, filePath.error());
  if (filePath->empty()) return writeError(w, 404, "file path not found");
  std::string full = dataPath(config_, *filePath);
  json::Writer j;
  j.BeginObject()
      .Field("hashId", hash)
      .Field("path", full)
      .Field("exists", pathExists(config_, *filePath))
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetaHandlers::handleHeadData(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (hash.empty()) return w.WriteHeader(400);
  if (!storageReady(storage_)) return w.WriteHeader(503);
  auto filePath = storage_->GetProperty(hash, "filePath");
  if (filePath.failed() || filePath->empty()) return w.WriteHeader(404);
  w.WriteHeader(pathExists(config_, *filePath) ? 200 : 404);
}
}  // namespace ondrel::api
