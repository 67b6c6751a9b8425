// Per-file metadata, files by content identifier, and the instance and registry endpoints.

#include <sys/stat.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/fileutil.h"
#include "base/ident.h"
#include "base/path.h"
#include "base/text.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
#include "http/blocking.h"
#include "http/fileserve.h"
#include "json/read.h"
#include "json/writer.h"
#include "leader/election.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

// Property bodies beyond this are refused rather than cut: a silently shortened value would
// be lost data reported as success.
constexpr size_t kMaxPropertyBody = 1 << 20;

// Media types of the file endpoints, by lower-case extension.
const std::map<std::string, std::string, std::less<>>& mediaTypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".webp", "image/webp"},
      {".gif", "image/gif"},        {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
      {".webm", "video/webm"},      {".mov", "video/quicktime"},
      {".ts", "video/mp2t"},        {".m3u8", "application/vnd.apple.mpegurl"},
  };
  return table;
}

std::string mediaTypeFor(std::string_view filePath) {
  std::string ext = text::ToLower(path::Ext(filePath));
  auto it = mediaTypes().find(ext);
  return it == mediaTypes().end() ? "application/octet-stream" : it->second;
}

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

// Where a path given relative to the files directory leads. The containment test is on the
// path text only: links are followed when the file is opened, so a library may link to files
// kept on another disk.
struct Located {
  enum Kind { kOutside, kMissing, kDirectory, kNotRegular, kFile } kind = kMissing;
  std::string path;  // FilesPath joined with the given path, cleaned
  struct stat st {};  // status with links followed (kFile)
};

Located locate(const std::string& filesPath, std::string_view rel) {
  Located loc;
  loc.path = path::Join(filesPath, rel);
  if (!path::Within(filesPath, loc.path)) {
    loc.kind = Located::kOutside;
    return loc;
  }
  if (loc.path.find('\0') != std::string::npos || ::stat(loc.path.c_str(), &loc.st) != 0) {
    return loc;
  }
  loc.kind = S_ISREG(loc.st.st_mode)   ? Located::kFile
             : S_ISDIR(loc.st.st_mode) ? Located::kDirectory
                                       : Located::kNotRegular;
  return loc;
}

// What the open found, for a file that may have changed since locate().
Located::Kind kindOf(const fileutil::RegularFile& f) {
  switch (f.status()) {
    case fileutil::RegularFile::Status::kOpened:
      return Located::kFile;
    case fileutil::RegularFile::Status::kDirectory:
      return Located::kDirectory;
    case fileutil::RegularFile::Status::kNotRegular:
      return Located::kNotRegular;
    case fileutil::RegularFile::Status::kFailed:
      break;
  }
  return Located::kMissing;
}

// Answers GET /file/{cid} for a stored path that cannot be served; false when it is a file.
bool refuseServe(http::ResponseWriter& w, Located::Kind kind) {
  switch (kind) {
    case Located::kFile:
      return false;
    case Located::kOutside:
      writeError(w, 400, "path must be within files directory");
      break;
    // A directory has no bytes to serve; it is answered like a missing file.
    case Located::kMissing:
    case Located::kDirectory:
      writeError(w, 404, "file does not exist on disk");
      break;
    case Located::kNotRegular:
      writeError(w, 404, "file is not a regular file");
      break;
  }
  return true;
}

// Answers POST /file/cid for a path that cannot be hashed; false when it is a file.
bool refuseHash(http::ResponseWriter& w, Located::Kind kind) {
  switch (kind) {
    case Located::kFile:
      return false;
    case Located::kOutside:
      writeError(w, 400, "path must be within files directory");
      break;
    case Located::kMissing:
      writeError(w, 404, "file not found");
      break;
    case Located::kDirectory:
      writeError(w, 400, "path is a directory, not a file");
      break;
    case Located::kNotRegular:
      writeError(w, 400, "path is not a regular file");
      break;
  }
  return true;
}

// CID version 1, raw content, sha2-256 multihash, base32 multibase.
std::string contentID(std::string_view digest) {
  std::string bin = {'\x01', '\x55', '\x12', '\x20'};
  bin.append(digest);
  return "b" + ident::Base32(bin);
}

}  // namespace

// ---- Per-file metadata ----

void Server::handleGetMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto md = storage_->GetRecord(hash);
  if (md.failed()) return writeError(w, 500, md.error().message());
  if (!*md) return writeError(w, 404, "metadata not found");
  json::Writer j;
  // Quotes, colon and comma of each member beside the texts (escapes may add a little).
  j.Reserve(32 + hash.size() + (*md)->TextBytes() + 6 * (*md)->size());
  j.BeginObject().Field("hashId", hash).Key("metadata").BeginObject();
  for (const auto& [k, v] : **md) j.Field(k, v);
  j.EndObject().EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePutMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto values = readStringMapBody(r);
  if (!values) return writeError(w, 400, "invalid JSON body");
  Error err = storage_->SetMetadataFlat(hash, *values);
  if (err.failed()) return writeError(w, 500, err.message());
  writeSuccess(w, hash);
}

void Server::handlePatchMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto values = readStringMapBody(r);
  if (!values) return writeError(w, 400, "invalid JSON body");
  auto [written, err] = storage_->MergeMetadataFlat(hash, *values);
  (void)written;
  if (err.failed()) return writeError(w, 500, err.message());
  json::Writer j;
  j.BeginObject()
      .Field("hashId", hash)
      .Field("success", true)
      .Field("updated", static_cast<int64_t>(values->size()))
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleDeleteMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto [deleted, err] = storage_->DeleteMetadata(hash);
  if (err.failed()) return writeError(w, 500, err.message());
  json::Writer j;
  j.BeginObject()
      .Field("deleted", deleted)
      .Field("hashId", hash)
      .Field("success", true)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleListMeta(W& w, R&) {
  if (!requireStorage(w, storage_)) return;
  auto ids = storage_->GetAllHashIDs();
  if (ids.failed()) return writeError(w, 500, ids.error().message());
  json::Writer j;
  j.BeginObject().Field("count", static_cast<int64_t>(ids->size())).Key("hashIds").BeginArray();
  for (const auto& id : *ids) j.String(id);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleAddToSet(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  std::string value;
  if (refuseBody(w, readPropertyValue(r, value))) return;
  if (value.empty()) return writeError(w, 400, "value is required");
  auto [added, err] = storage_->AddToSet(hash, key, value);
  if (err.failed()) return writeError(w, 500, err.message());
  json::Writer j;
  j.BeginObject()
      .Field("added", added)
      .Field("hashId", hash)
      .Field("property", key)
      .Field("success", true)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleGetProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  auto value = storage_->GetProperty(hash, key);
  if (value.failed()) return writeError(w, 500, value.error().message());
  if (value->empty()) return writeError(w, 404, "property not found");
  w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(*value);
}

void Server::handlePutProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  std::string value;
  if (refuseBody(w, readPropertyValue(r, value))) return;
  Error err = storage_->SetProperty(hash, key, value);
  if (err.failed()) return writeError(w, 500, err.message());
  writePropertySuccess(w, hash, key);
}

void Server::handleDeleteProperty(W& w, R& r) {
  std::string hash = r.Var("hash");
  std::string key = r.Var("key");
  if (!checkFileRoute(w, storage_, hash, &key)) return;
  Error err = storage_->DeleteProperty(hash, key);
  if (err.failed()) return writeError(w, 500, err.message());
  writePropertySuccess(w, hash, key);
}

namespace {

// FilesPath, "/" and the stored value, exactly as they stand.
std::string dataPath(const config::Config& cfg, const std::string& filePath) {
  return cfg.FilesPath + "/" + filePath;
}

bool pathExists(const std::string& p) {
  struct stat st;
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void Server::handleGetDataPath(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto filePath = storage_->GetProperty(hash, "filePath");
  if (filePath.failed()) return writeError(w, 500, filePath.error().message());
  if (filePath->empty()) return writeError(w, 404, "file path not found");
  std::string full = dataPath(config_, *filePath);
  json::Writer j;
  j.BeginObject()
      .Field("hashId", hash)
      .Field("path", full)
      .Field("exists", pathExists(full))
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleHeadData(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (hash.empty()) return w.WriteHeader(400);
  if (!storageReady(storage_)) return w.WriteHeader(503);
  auto filePath = storage_->GetProperty(hash, "filePath");
  if (filePath.failed() || filePath->empty()) return w.WriteHeader(404);
  w.WriteHeader(pathExists(dataPath(config_, *filePath)) ? 200 : 404);
}

// ---- Files by content identifier ----

void Server::handleGetFileByCID(W& w, R& r) {
  std::string cid = r.Var("cid");
  if (cid.empty()) return writeError(w, 400, "cid is required");
  if (!requireStorage(w, storage_)) return;
  auto stored = storage_->LookupPathByCID(cid);
  if (stored.failed()) return writeError(w, 500, stored.error().message());
  if (stored->empty()) return writeError(w, 404, "file not found for CID");
  // The status query and the open can wait on a slow disk or mount: they run on the blocking
  // pool, and the request waits without holding its I/O thread.
  Located loc;
  std::optional<fileutil::RegularFile> file;
  Error busy = http::RunBlocking([&] {
    loc = locate(config_.FilesPath, *stored);
    if (loc.kind == Located::kFile) file.emplace(fileutil::RegularFile::Open(loc.path));
  });
  if (busy.failed()) return http::ReplyServerBusy(w);
  if (refuseServe(w, loc.kind)) return;
  if (file->status() == fileutil::RegularFile::Status::kFailed) {
    return writeError(w, 500, "failed to open file");
  }
  if (refuseServe(w, kindOf(*file))) return;
  w.header().Set("Content-Type", mediaTypeFor(loc.path));
  http::ServeContent(w, r, loc.path, file->fd(), file->info());
}

void Server::handleComputeFileCID(W& w, R& r) {
  auto body = readJSONBody(r);
  if (body.failed() || !(body->is_object() || body->is_null())) {
    return writeError(w, 400, "invalid JSON body");
  }
  std::string reqPath;
  if (body->is_object() && json::ReadString(body->as_object(), "path", reqPath).failed()) {
    return writeError(w, 400, "invalid JSON body");
  }
  if (reqPath.empty()) return writeError(w, 400, "path is required");
  // Raised by the server when its shut-down grace period has run out: a long hash ends then,
  // between chunks.
  const std::stop_token& requestStop = r.stop;
  // Opening and hashing block on the disk: they run on the blocking pool, and the request
  // waits without holding its I/O thread.
  Located loc;
  std::optional<fileutil::RegularFile> file;
  std::optional<Result<std::string>> digest;
  Error busy = http::RunBlocking([&] {
    loc = locate(config_.FilesPath, reqPath);
    if (loc.kind != Located::kFile) return;
    file.emplace(fileutil::RegularFile::Open(loc.path));
    if (file->status() == fileutil::RegularFile::Status::kOpened) {
      digest.emplace(fileutil::SHA256File(file->fd(), requestStop));
    }
  });
  if (busy.failed()) return http::ReplyServerBusy(w);
  if (refuseHash(w, loc.kind)) return;
  if (file->status() == fileutil::RegularFile::Status::kFailed) {
    return writeError(w, 500, "failed to open file");
  }
  if (refuseHash(w, kindOf(*file))) return;
  if (digest->failed()) {
    if (requestStop.stop_requested()) return writeError(w, 503, "server shutting down");
    return writeError(w, 500, "failed to read file");
  }
  // Hashing a very large file can outlast the write limit; the limit is for the answer.
  w.ResetWriteDeadline();
  json::Writer j;
  j.BeginObject()
      .Field("cid", contentID(**digest))
      .Field("path", reqPath)
      .Field("size", static_cast<int64_t>(loc.st.st_size))
      .EndObject();
  writeJSON(w, 200, j.str());
}

// ---- Instance and registry ----

void Server::handleLeader(W& w, R&) {
  auto info = leaderProvider_ ? leaderProvider_->LeaderInfo() : std::nullopt;
  if (!info) return writeError(w, 503, "no leader available");
  json::Writer j;
  leader::WriteJSON(j, *info);
  writeJSON(w, 200, j.str());
}

void Server::handleURLs(W& w, R&) {
  auto info = leaderProvider_ ? leaderProvider_->LeaderInfo() : std::nullopt;
  if (!info) return writeError(w, 503, "no leader available");
  json::Writer j;
  j.BeginObject()
      .Field("hostname", info->Hostname)
      .Field("baseUrl", info->BaseUrl)
      .Field("apiUrl", info->ApiUrl)
      .Field("redisUrl", info->RedisUrl)
      .Field("webdavUrl", info->WebdavUrl)
      .Field("webdavUrlInternal", info->WebdavUrlInternal)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleListServices(W& w, R& r) {
  if (!discovery_) return writeError(w, 503, "discovery not initialized");
  auto services = discovery_->DiscoverAll();
  if (services.failed()) return writeError(w, 500, services.error().message());
  std::string current = r.query.Get("current");
  json::Writer j;
  j.BeginObject().Field("count", static_cast<int64_t>(services->size()));
  if (!current.empty()) j.Field("current", current);
  j.Key("services").BeginArray();
  for (const auto& s : *services) discovery::WriteJSON(j, s);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleCleanupStats(W& w, R&) {
  if (!cleaner_) return writeError(w, 503, "cleaner not initialized");
  json::Writer j;
  discovery::WriteJSON(j, cleaner_->Stats());
  writeJSON(w, 200, j.str());
}

void Server::handleGetService(W& w, R& r) {
  std::string name = r.Var("name");
  if (name.empty()) return writeError(w, 400, "service name is required");
  if (!discovery_) return writeError(w, 503, "discovery not initialized");
  auto info = discovery_->Discover(name);
  if (info.failed()) return writeError(w, 500, info.error().message());
  if (!info->has_value()) return writeError(w, 404, "service not found");
  json::Writer j;
  discovery::WriteJSON(j, **info);
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
