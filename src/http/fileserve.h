#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "http/handler.h"

namespace ondrel::fileutil {
class RegularFile;
}  // namespace ondrel::fileutil

namespace ondrel::http {

// How the bytes of a served file are read. kDirect: on the request's thread (sendfile), for a
// file on a local file system. kOnPool: every read runs on the blocking pool and the bytes are
// written from a buffer, for a file on a network or FUSE mount that may stop answering, so that
// a hung read holds up its own request only, never the I/O thread's other connections.
enum class FileReads { kDirect, kOnPool };
// How to read the open file `fd`: kDirect where it lies on a local file system
// (fileutil::OnLocalFileSystem). That asks the file system: call it where the open ran, on the
// blocking pool.
FileReads ReadsFor(int fd);

// Serves an open regular file with conditional requests, byte ranges (one or several, as
// multipart/byteranges), Last-Modified, a strong Etag (ETagOf, unless one is set beforehand),
// HEAD and a content type taken from a Content-Type set beforehand, else from `name`'s
// extension, else sniffed. `st` is the file's status with links followed (fstat of `fd`); a
// modification time of exactly the epoch counts as unknown. Answers
// 200 or 206 (Accept-Ranges and an exact Content-Length), 304, 412 with an empty body, or the
// plain 416 "invalid range" / "invalid range: failed to overlap". The body goes out through
// SendFile (kDirect) or in pieces of at most 256 KiB read on the blocking pool (kOnPool), and
// is never held in memory whole. `fd` stays owned by the caller.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int fd,
                  const struct stat& st, FileReads reads = FileReads::kDirect);

// The front that WebDAV GET and HEAD put before ServeContent: a ".." element in `r.path` (split
// at "/" or "\\") gives 400 "invalid URL path"; a path ending in "/index.html" gives 301 to
// "./" (raw query kept); `file`, the outcome of opening `fsPath` (fileutil::RegularFile::Open,
// which may wait on a slow disk or mount: run it through RunBlocking), failed: 404 "404 page
// not found", 403 "403 Forbidden" or 500 "500 Internal Server Error" as plain replies, and a
// named pipe, socket or device gives 404 "404 page not found". Otherwise the file is served
// with ServeContent under its base name, read as `reads` says (ReadsFor, taken with the open).
// Directories are the caller's: `fsPath` naming one gives 500.
void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath,
               const fileutil::RegularFile& file, FileReads reads);
// As above, opening `fsPath` on the blocking pool (503 "server busy" past its bounds).
void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath);

// Media type for a file name's extension, dot included (".jpg"), "" when unknown. Looks up the
// exact text first, then its lower-case form; the table is built once, on first use, from the
// built-in entries and the host's MIME database.
std::string TypeByExtension(std::string_view ext);
// WHATWG content sniffing over the first 512 bytes of `head`; "application/octet-stream" when
// nothing matches and the bytes are not text.
std::string DetectContentType(std::string_view head);

}  // namespace ondrel::http
