// Files by content identifier: serving the stored file of a CID, and the CID of a file.

#include "api/files.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/common.h"
#include "base/fileutil.h"
#include "base/ident.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "http/fileserve.h"
#include "http/reply.h"
#include "json/read.h"
#include "json/writer.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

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
// Where a path given relative to the files directory leads. The containment test is on the
// path text only: links are followed when the file is opened, so a library may link to files
// kept on another disk.
struct Located {
  enum Kind { kOutside, kMissing, kDirectory, kNotRegular, kFile } kind = kMissing;
  std::string path;   // FilesPath joined with the given path, cleaned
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

void FileHandlers::RegisterRoutes(http::Router& rt) {
  auto on = [this, &rt](const char* path, const char* method, void (FileHandlers::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/file/{cid}", "GET", &FileHandlers::handleGetFileByCID);
  on("/file/cid", "POST", &FileHandlers::handleComputeFileCID);
}

void FileHandlers::handleGetFileByCID(W& w, R& r) {
  std::string cid = r.Var("cid");
  if (cid.empty()) return writeError(w, 400, "cid is required");
  if (!requireStorage(w, storage_)) return;
  auto stored = storage_->LookupPathByCID(cid);
  if (stored.failed()) return http::ReplyError(w, 500, stored.error());
  if (stored->empty()) return writeError(w, 404, "file not found for CID");
  const std::string joined = path::Join(config_.FilesPath, *stored);
  if (!path::Within(config_.FilesPath, joined)) return (void)refuseServe(w, Located::kOutside);
  // Where the file lies on the local file system of the files directory and the kernel has
  // its path cached, it is opened here; FilesDir says where it cannot tell.
  FilesDir::Opened here = filesDir_.Open(path::Abs(config_.FilesPath), path::Abs(joined));
  switch (here.kind) {
    case FilesDir::Kind::kOpened:
      w.header().Set("Content-Type", mediaTypeFor(joined));
      return http::ServeContent(w, r, joined, here.fd, here.st);
    case FilesDir::Kind::kMissing:
      return (void)refuseServe(w, Located::kMissing);
    case FilesDir::Kind::kDirectory:
      return (void)refuseServe(w, Located::kDirectory);
    case FilesDir::Kind::kNotRegular:
      return (void)refuseServe(w, Located::kNotRegular);
    case FilesDir::Kind::kAsk:
      break;
  }
  // Elsewhere the status query and the open can wait on a slow disk or mount: they run on the
  // blocking pool, and the request waits without holding its I/O thread.
  Located loc;
  std::optional<fileutil::RegularFile> file;
  http::FileReads reads = http::FileReads::kOnPool;
  auto open = [&] {
    loc = locate(config_.FilesPath, *stored);
    if (loc.kind != Located::kFile) return;
    file.emplace(fileutil::RegularFile::Open(loc.path));
    if (file->status() == fileutil::RegularFile::Status::kOpened)
      reads = http::ReadsFor(file->fd());
  };
  if (!http::RunBlockingOrReply(w, open)) return;
  if (refuseServe(w, loc.kind)) return;
  if (file->status() == fileutil::RegularFile::Status::kFailed) {
    return writeError(w, 500, "failed to open file");
  }
  if (refuseServe(w, kindOf(*file))) return;
  w.header().Set("Content-Type", mediaTypeFor(loc.path));
  http::ServeContent(w, r, loc.path, file->fd(), file->info(), reads);
}

void FileHandlers::handleComputeFileCID(W& w, R& r) {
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
  auto hash = [&] {
    loc = locate(config_.FilesPath, reqPath);
    if (loc.kind != Located::kFile) return;
    file.emplace(fileutil::RegularFile::Open(loc.path));
    if (file->status() == fileutil::RegularFile::Status::kOpened) {
      digest.emplace(fileutil::SHA256File(file->fd(), requestStop));
    }
  };
  if (!http::RunBlockingOrReply(w, hash)) return;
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
}  // namespace ondrel::api
