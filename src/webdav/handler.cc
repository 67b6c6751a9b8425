#include "webdav/handler.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "http/blocking.h"
#include "http/conditional.h"
#include "http/fileserve.h"
#include "json/writer.h"
#include "webdav/files.h"
#include "webdav/log_tag.h"
#include "webdav/paths.h"
#include "webdav/xml.h"

namespace ondrel::webdav {
namespace {

// Seconds and nanoseconds are added before the cast, so the fraction of a second is kept as far as
// SysTime can hold it.
timefmt::SysTime modTime(const struct stat& st) {
  return timefmt::SysTime(std::chrono::duration_cast<timefmt::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// RFC 4918's Overwrite header: "F" (either case) asks that an existing destination be kept.
bool overwriteForbidden(const http::Request& r) {
  std::string v = r.header.Get("Overwrite");
  return v == "F" || v == "f";
}

// Whether the request's If-Match and If-None-Match let a write replace what `p` names now. Runs
// on the blocking pool, right before the write takes effect.
bool writeAllowed(const http::Request& r, const std::string& p) {
  if (!r.header.Has("If-Match") && !r.header.Has("If-None-Match")) return true;
  struct stat named {};
  struct stat followed {};
  bool present = files::Lookup(p, named, false) == 0;
  bool readable = present && files::Lookup(p, followed, true) == 0;
  return http::WritePreconditionsHold(r, readable ? &followed : nullptr, present);
}

// One response element of a PROPFIND answer.
void writePropfindEntry(std::string& out, std::string_view resourcePath, const struct stat& st) {
  bool dir = S_ISDIR(st.st_mode);
  out += "  <D:response>\n    <D:href>";
  out += xml::Escape(Href(resourcePath, dir));
  out += "</D:href>\n    <D:propstat>\n      <D:prop>\n        <D:resourcetype>";
  if (dir) out += "<D:collection/>";
  out += "</D:resourcetype>\n";
  if (!dir) {
    out += "        <D:getcontentlength>";
    out += std::to_string(st.st_size);
    out += "</D:getcontentlength>\n";
  }
  out += "        <D:getlastmodified>";
  out += timefmt::HTTPDate(modTime(st));
  out +=
      "</D:getlastmodified>\n      </D:prop>\n"
      "      <D:status>HTTP/1.1 200 OK</D:status>\n    </D:propstat>\n  </D:response>\n";
}

}  // namespace

std::unique_ptr<Handler> Handler::NewHandler(const config::Config& config, Limits limits) {
  return std::unique_ptr<Handler>(new Handler(config, limits));
}

void Handler::WaitStartupSweep() {
  if (sweep_.joinable()) sweep_.join();
}

void Handler::serverError(W& w, std::string_view message) {
  LOGF("{} Warning: {}", kLogTag, text::EscapeControl(message));
  http::PlainError(w, HideRoot(root_, message), 500);
}

void Handler::serverError(W& w, const Error& err) { serverError(w, err.message()); }

void Handler::lookupFailed(W& w, std::string_view op, const std::string& fp, int err,
                           std::string_view notFound) {
  if (files::NotExist(err)) return http::PlainError(w, notFound, 404);
  serverError(w, fileutil::OSError(op, fp, err));
}

Handler::Handler(const config::Config& config, Limits limits) : root_(config.FilesPath) {
  delegate_ = std::make_unique<Delegate>(
      root_,
      [](const http::Request& r, const Error& err) {
        if (err.failed()) {
          LOGF("{} {} {}: {}", kLogTag, r.method, text::EscapeControl(r.path),
               text::EscapeControl(err.message()));
        }
      },
      &std::chrono::steady_clock::now, limits);
  // No upload runs yet: every temporary found is a crash's leftover. Uploads that start while
  // the sweep runs are registered before their file exists, so the sweep leaves them alone.
  sweep_ = std::jthread([root = root_](std::stop_token stop) {
    (void)files::SweepStaleUploads(root, kSweepMaxEntries, stop);
  });
}

void Handler::ServeHTTP(W& w, R& r) {
  std::string resource = ResourcePath(r.path);
  LOGF("{} {} {}", kLogTag, text::EscapeControl(r.method), text::EscapeControl(resource));
  std::string fp = FilePath(root_, resource);
  const std::string& m = r.method;
  if (m == "GET" || m == "HEAD") {
    handleRead(w, r, fp);
  } else if (m == "PUT") {
    handlePut(w, r, fp);
  } else if (m == "DELETE") {
    handleDelete(w, resource, fp);
  } else if (m == "MKCOL") {
    handleMkcol(w, fp);
  } else if (m == "COPY" || m == "MOVE") {
    handleCopyMove(w, r, fp);
  } else if (m == "PROPFIND") {
    handlePropfind(w, r, resource, fp);
  } else if (m == "OPTIONS") {
    handleOptions(w);
  } else {
    delegate_->ServeHTTP(w, r);
  }
}

void Handler::handleRead(W& w, R& r, const std::string& fp) {
  // The status query and the open may wait on a slow disk or mount: one trip to the pool.
  struct stat st {};
  std::optional<fileutil::RegularFile> file;
  http::FileReads reads = http::FileReads::kOnPool;
  auto err = files::Blocking(w, [&] {
    int e = files::Lookup(fp, st, true);
    if (e != 0 || S_ISDIR(st.st_mode)) return e;
    file.emplace(fileutil::RegularFile::Open(fp));
    if (file->status() == fileutil::RegularFile::Status::kOpened)
      reads = http::ReadsFor(file->fd());
    return e;
  });
  if (!err) return;  // answered 503
  if (*err != 0) return lookupFailed(w, "stat", fp, *err);
  if (!file) return handleDirListing(w, fp);
  http::ServeFile(w, r, fp, *file, reads);
}

void Handler::handleDirListing(W& w, const std::string& fp) {
  auto entries = files::Blocking(w, [&] { return files::List(fp); });
  if (!entries) return;  // answered 503
  if (entries->failed()) return serverError(w, entries->error());
  json::Writer j;
  if ((*entries)->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const auto& e : **entries) {
      j.BeginObject()
          .Field("name", e.name)
          .Field("type", S_ISDIR(e.st.st_mode) ? "directory" : "file")
          .Field("mtime", timefmt::RFC3339(modTime(e.st)));
      if (e.st.st_size != 0) j.Field("size", static_cast<int64_t>(e.st.st_size));
      j.EndObject();
    }
    j.EndArray();
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(std::move(j).Finish());
}

void Handler::handlePut(W& w, R& r, const std::string& fp) {
  // The body goes to a temporary file that replaces the target only once all of it arrived:
  // a broken upload leaves the old file as it was.
  files::Upload up;
  auto opened = files::Blocking(w, [&] {
    Error made = files::MkdirAll(path::Dir(fp));
    return made.failed() ? made : up.Open(fp);
  });
  if (!opened) return;  // answered 503
  if (opened->failed()) return serverError(w, *opened);
  r.body->LimitByProgress();
  // The socket hands over a few kilobytes per read; a buffer is filled first, so each trip to
  // the blocking pool writes a whole one, and the next buffer is read from the socket while the
  // last one is written.
  std::string bufs[2] = {std::string(kBufferSize, '\0'), std::string(kBufferSize, '\0')};
  Error wrote;
  // Declared after what the write uses: on every way out, its end is awaited before they go.
  http::BlockingCall write;
  for (int cur = 0;; cur ^= 1) {
    std::string& buf = bufs[cur];
    size_t have = 0;
    bool end = false;
    while (have < buf.size()) {
      auto n = r.body->Read(buf.data() + have, buf.size() - have);
      if (n.failed()) return serverError(w, n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    write.Wait();
    if (wrote.failed()) return serverError(w, wrote);
    if (have == 0) break;
    std::string_view chunk(buf.data(), have);
    if (write.Start([&up, &wrote, chunk] { wrote = up.Write(chunk); }).failed()) {
      return http::ReplyServerBusy(w);
    }
    if (end) {
      write.Wait();
      if (wrote.failed()) return serverError(w, wrote);
      break;
    }
  }
  // A failed precondition leaves the target as it is; the temporary goes with `up`.
  bool allowed = true;
  std::optional<struct stat> stored;
  // "If-None-Match: *" creates only: a file that another writer put there since the check is
  // not replaced either.
  auto done = files::Blocking(w, [&] {
    allowed = writeAllowed(r, fp);
    if (!allowed) return Ok();
    Error committed = up.Commit(&stored, http::CreateOnly(r));
    if (!committed.Is(ErrorCode::kConflict)) return committed;
    allowed = false;
    return Ok();
  });
  if (!done) return;  // answered 503
  if (done->failed()) return serverError(w, *done);
  if (!allowed) return w.WriteHeader(412);
  // The bytes are stored as sent, so the new version's validators may go with the answer
  // (RFC 9110, 9.3.4): a client that caches what it wrote needs no HEAD to learn them.
  if (stored) {
    if (auto mt = http::ModTimeOf(*stored); mt.known) {
      w.header().Set("Last-Modified", timefmt::HTTPDate(mt.time));
    }
    w.header().Set("Etag", http::ETagOf(*stored));
  }
  w.WriteHeader(201);
}

void Handler::handleDelete(W& w, const std::string& resourcePath, const std::string& fp) {
  struct stat st {};
  auto err = files::Blocking(w, [&] { return files::Lookup(fp, st, true); });
  if (!err) return;  // answered 503
  if (*err != 0) return lookupFailed(w, "stat", fp, *err);
  if (path::Clean(fp) == path::Clean(root_)) {
    return http::PlainError(w, "cannot delete the root directory", 405);
  }
  auto removed = files::Blocking(w, [&] { return files::RemoveAll(fp); });
  if (!removed) return;  // answered 503
  // After a removal that failed part way, what is left keeps its properties.
  if (removed->failed()) return serverError(w, *removed);
  delegate_->DropProperties(ResourceName(resourcePath));
  w.WriteHeader(204);
}

void Handler::handleMkcol(W& w, const std::string& fp) {
  struct stat st {};
  auto err = files::Blocking(w, [&] { return files::Lookup(fp, st, true); });
  if (!err) return;  // answered 503
  if (*err == 0) return http::PlainError(w, "Already exists", 405);
  auto made = files::Blocking(w, [&] { return files::MkdirAll(fp); });
  if (!made) return;  // answered 503
  if (made->failed()) return serverError(w, *made);
  w.WriteHeader(201);
}

void Handler::handleCopyMove(W& w, R& r, const std::string& fp) {
  std::string dest = r.header.Get("Destination");
  if (dest.empty()) return http::PlainError(w, "Destination header required", 400);
  auto destPath = DestinationPath(dest);
  if (!destPath) return http::PlainError(w, "invalid Destination header", 400);
  std::string to = FilePath(root_, *destPath);

  struct stat src {};
  auto err = files::Blocking(w, [&] { return files::Lookup(fp, src, true); });
  if (!err) return;  // answered 503
  if (*err != 0) return lookupFailed(w, "stat", fp, *err, "Source not found");
  if (overwriteForbidden(r)) {
    // Anything at the destination counts, a dangling link included: rename would replace it.
    struct stat dst {};
    auto found = files::Blocking(w, [&] { return files::Lookup(to, dst, false); });
    if (!found) return;  // answered 503
    if (*found == 0) {
      // A copy onto itself is refused as it is without the header.
      if (r.method == "COPY") {
        struct stat same {};
        auto followed = files::Blocking(w, [&] { return files::Lookup(to, same, true); });
        if (!followed) return;  // answered 503
        if (*followed == 0 && same.st_dev == src.st_dev && same.st_ino == src.st_ino) {
          return http::PlainError(w, "source and destination are the same file", 403);
        }
      }
      return http::PlainError(w, "Destination exists", 412);
    }
  }
  auto made = files::Blocking(w, [&] { return files::MkdirAll(path::Dir(to)); });
  if (!made) return;  // answered 503
  if (made->failed()) return serverError(w, *made);

  // The request's If-Match and If-None-Match apply to the destination, as it is right before
  // it is replaced. Where nothing may be replaced (Overwrite: F, If-None-Match: *), a
  // destination that another writer made since the checks is kept too (`appeared`).
  const bool noReplace = overwriteForbidden(r) || http::CreateOnly(r);
  bool allowed = true;
  bool appeared = false;
  std::optional<Error> done;
  if (r.method == "MOVE") {
    done = files::Blocking(w, [&] {
      allowed = writeAllowed(r, to);
      if (!allowed) return Ok();
      Error moved = files::Rename(fp, to, noReplace);
      if (!moved.Is(ErrorCode::kConflict)) return moved;
      allowed = false;
      appeared = true;
      return Ok();
    });
  } else {
    struct stat dst {};
    auto found = files::Blocking(w, [&] { return files::Lookup(to, dst, true); });
    if (!found) return;  // answered 503
    if (*found == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      return http::PlainError(w, "source and destination are the same file", 403);
    }
    if (S_ISDIR(src.st_mode)) return http::PlainError(w, "cannot copy a directory", 500);
    done = files::Blocking(w, [&] {
      bool held = false;
      auto copied = files::CopyFile(
          fp, to, r.stop, [&] { return held = writeAllowed(r, to); }, noReplace);
      if (copied.failed()) return copied.error();
      allowed = *copied;
      appeared = !allowed && held;
      return Ok();
    });
  }
  if (!done) return;  // answered 503
  if (done->failed()) return serverError(w, *done);
  if (appeared && overwriteForbidden(r)) return http::PlainError(w, "Destination exists", 412);
  if (!allowed) return w.WriteHeader(412);
  if (r.method == "MOVE") {
    delegate_->MoveProperties(ResourceName(ResourcePath(r.path)), ResourceName(*destPath));
  }
  w.WriteHeader(201);
}

void Handler::handlePropfind(W& w, R& r, const std::string& resourcePath, const std::string& fp) {
  struct stat st {};
  auto err = files::Blocking(w, [&] { return files::Lookup(fp, st, true); });
  if (!err) return;  // answered 503
  if (*err != 0) return lookupFailed(w, "stat", fp, *err);
  std::optional<Result<std::vector<files::Entry>>> entries;
  if (S_ISDIR(st.st_mode) && r.header.Get("Depth") != "0") {
    entries = files::Blocking(w, [&] { return files::List(fp); });
    if (!entries) return;  // answered 503
  }
  w.header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(207);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  writePropfindEntry(out, resourcePath, st);
  // A failed listing is skipped silently: the answer is already under way.
  if (entries && entries->ok()) {
    for (const auto& e : **entries) {
      writePropfindEntry(out, path::Join(resourcePath, e.name), e.st);
      // Large directories go out in pieces rather than as one string.
      if (out.size() >= 64 * 1024) {
        if (w.Write(out).failed()) return;
        out.clear();
      }
    }
  }
  out += "</D:multistatus>\n";
  (void)w.Write(out);
}

void Handler::handleOptions(W& w) {
  // The same nine methods that ServeHTTP handles itself; a branch added or removed there has to be
  // matched here.
  w.header().Set("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND");
  w.header().Set("DAV", "1, 2");
  w.header().Set("MS-Author-Via", "DAV");
  w.WriteHeader(200);
}

}  // namespace ondrel::webdav
