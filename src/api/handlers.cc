// Per-file metadata, files by content identifier, and the instance and registry endpoints.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/ident.h"
#include "base/path.h"
#include "base/text.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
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
// Read size for hashing files: large reads keep the digest near the disk's streaming speed.
constexpr size_t kHashChunk = 1 << 20;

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

// The real path of `p`; nullopt when it cannot be resolved (missing, no permission, a NUL in
// the text).
std::optional<std::string> realPath(const std::string& p) {
  if (p.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool underRoot(std::string_view root, std::string_view p) {
  if (p == root) return true;
  if (root == "/") return !p.empty() && p[0] == '/';
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where a path given relative to the files directory leads.
struct Located {
  enum Kind { kOutside, kMissing, kFound } kind = kMissing;
  std::string lexical;   // FilesPath joined with the given path, cleaned
  std::string resolved;  // with every link resolved (kFound only)
  struct stat st {};     // status of `resolved` (kFound only)
};

// The lexical test keeps ".." and absolute forms inside the files directory; resolving links
// afterwards keeps a link inside it from pointing anywhere else.
Located locate(const std::string& filesPath, std::string_view rel) {
  Located loc;
  loc.lexical = path::Join(filesPath, rel);
  if (!path::Within(filesPath, loc.lexical)) {
    loc.kind = Located::kOutside;
    return loc;
  }
  auto resolved = realPath(loc.lexical);
  if (!resolved) return loc;
  auto root = realPath(path::Abs(filesPath));
  if (!root || !underRoot(*root, *resolved)) {
    loc.kind = Located::kOutside;
    return loc;
  }
  if (::stat(resolved->c_str(), &loc.st) != 0) return loc;
  loc.resolved = std::move(*resolved);
  loc.kind = Located::kFound;
  return loc;
}

// Opens a located file without following links again, and checks that what was opened still
// lies under the files directory (a component swapped for a link after locate() is caught).
int openLocated(const std::string& filesPath, const Located& loc) {
  int fd = ::open(loc.resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  auto opened = realPath("/proc/self/fd/" + std::to_string(fd));
  auto root = realPath(path::Abs(filesPath));
  if (opened && root && !underRoot(*root, *opened)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// SHA-256 of the rest of `fd`; false on a read error.
bool sha256File(int fd, unsigned char digest[32]) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<char> buf(kHashChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == 32;
}

// CID version 1, raw content, sha2-256 multihash, base32 multibase.
std::string contentID(const unsigned char digest[32]) {
  std::string bin = {'\x01', '\x55', '\x12', '\x20'};
  bin.append(reinterpret_cast<const char*>(digest), 32);
  return "b" + ident::Base32(bin);
}

}  // namespace

// ---- Per-file metadata ----

void Server::handleGetMeta(W& w, R& r) {
  std::string hash = r.Var("hash");
  if (!checkFileRoute(w, storage_, hash)) return;
  auto md = storage_->GetMetadataFlat(hash);
  if (md.failed()) return writeError(w, 500, md.error().message());
  if (!md->has_value()) return writeError(w, 404, "metadata not found");
  json::Writer j;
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
  Located loc = locate(config_.FilesPath, *stored);
  if (loc.kind == Located::kOutside) {
    return writeError(w, 400, "path must be within files directory");
  }
  // A directory has no bytes to serve; it is answered like a missing file.
  if (loc.kind == Located::kMissing || S_ISDIR(loc.st.st_mode)) {
    return writeError(w, 404, "file does not exist on disk");
  }
  std::string contentType = mediaTypeFor(loc.lexical);
  FileHandle fd(openLocated(config_.FilesPath, loc));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return writeError(w, 500, "failed to open file");
  }
  w.header().Set("Content-Type", contentType);
  http::ServeContent(w, r, loc.lexical, fd.get(), st);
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
  Located loc = locate(config_.FilesPath, reqPath);
  if (loc.kind == Located::kOutside) {
    return writeError(w, 400, "path must be within files directory");
  }
  if (loc.kind == Located::kMissing) return writeError(w, 404, "file not found");
  if (S_ISDIR(loc.st.st_mode)) return writeError(w, 400, "path is a directory, not a file");
  FileHandle fd(openLocated(config_.FilesPath, loc));
  if (fd.get() < 0) return writeError(w, 500, "failed to open file");
  unsigned char digest[32];
  if (!sha256File(fd.get(), digest)) return writeError(w, 500, "failed to read file");
  // Hashing a very large file can outlast the write limit; the limit is for the answer.
  w.ResetWriteDeadline();
  json::Writer j;
  j.BeginObject()
      .Field("cid", contentID(digest))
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
