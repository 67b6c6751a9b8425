#include "http/fileserve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/timefmt.h"
#include "http/blocking.h"
#include "http/conditional.h"
#include "http/ranges.h"
#include "http/reply.h"

namespace ondrel::http {
namespace {

// Per call to SendFile: large enough that a gigabyte takes a handful of calls, small enough
// that no writer implementation is tempted to stage a whole body.
constexpr size_t kSendChunk = size_t{64} << 20;
// Requests naming more ranges than this are served whole rather than as a huge multipart body.
constexpr size_t kMaxRanges = 200;
// Per read on the blocking pool (FileReads::kOnPool); two such buffers per answer.
constexpr size_t kPoolChunk = size_t{256} << 10;

// An error answer has none of the file's validators.
void DropFileHeaders(ResponseWriter& w) {
  Headers& h = w.header();
  for (std::string_view k : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    h.Del(k);
  }
}

void RangeNotSatisfiable(ResponseWriter& w, std::string_view message) {
  DropFileHeaders(w);
  PlainError(w, message, 416);
}

// One piece of a file: up to `n` bytes from `at` (fewer at the end of the file); `err` is the
// errno of a failed read, which leaves what was read before it.
struct Piece {
  std::string data;
  int err = 0;
  void Read(int fd, off_t at, size_t n) {
    data.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd, data.data() + got, n - got, at + static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) err = errno;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    data.resize(got);
  }
};

// The first bytes of the file, for sniffing; a read error leaves what was read.
std::string ReadHead(int fd) {
  Piece head;
  head.Read(fd, 0, 512);
  return std::move(head.data);
}

// Reads on the pool and writes from the request's thread, the next piece read while the last
// one is written.
Error SendRangeOnPool(ResponseWriter& w, int fd, off_t off, uint64_t left) {
  Piece pieces[2];
  Piece* cur = &pieces[0];
  Piece* next = &pieces[1];
  BlockingCall read;
  auto size = [](uint64_t n) { return n < kPoolChunk ? static_cast<size_t>(n) : kPoolChunk; };
  if (Error e = read.Start([&, p = cur, n = size(left)] { p->Read(fd, off, n); }); e.failed()) {
    return e;
  }
  read.Wait();
  for (;;) {
    if (cur->err != 0) return Error::Unavailable("read: " + fileutil::ErrnoText(cur->err));
    if (cur->data.empty()) return Error::Unavailable("unexpected EOF");  // shorter than its size
    off += static_cast<off_t>(cur->data.size());
    left -= cur->data.size();
    if (left > 0) {
      if (Error e = read.Start([&, p = next, at = off, n = size(left)] { p->Read(fd, at, n); });
          e.failed()) {
        return e;
      }
    }
    // The time spent waiting for the read counts for no write limit.
    w.ResetWriteDeadline();
    Error written = w.Write(cur->data);
    read.Wait();
    if (written.failed() || left == 0) return written;
    std::swap(cur, next);
  }
}

Error SendRange(ResponseWriter& w, int fd, int64_t start, int64_t length, FileReads reads) {
  auto off = static_cast<off_t>(start);
  auto left = static_cast<uint64_t>(length);
  if (reads == FileReads::kOnPool) return left == 0 ? Ok() : SendRangeOnPool(w, fd, off, left);
  while (left > 0) {
    size_t n = left < kSendChunk ? static_cast<size_t>(left) : kSendChunk;
    if (Error err = w.SendFile(fd, off, n); err.failed()) return err;
    off += static_cast<off_t>(n);
    left -= n;
  }
  return Ok();
}

bool HasDotDotElement(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t sep = path.find_first_of("/\\", start);
    std::string_view elem = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (elem == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int fd,
                  const struct stat& st, FileReads reads) {
  ModTime mt = ModTimeOf(st);
  if (mt.known) w.header().Set("Last-Modified", timefmt::HTTPDate(mt.time));
  if (!w.header().Has("Etag")) w.header().Set("Etag", ETagOf(st));

  std::string rangeHeader;
  if (CheckPreconditions(w, r, mt, rangeHeader)) return;

  std::string ctype;
  if (w.header().Has("Content-Type")) {
    ctype = w.header().Get("Content-Type");
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      std::string head;
      if (reads == FileReads::kDirect) {
        head = ReadHead(fd);
      } else if (RunBlocking([&] { head = ReadHead(fd); }).failed()) {
        DropFileHeaders(w);
        return ReplyServerBusy(w);
      }
      ctype = DetectContentType(head);
    }
    w.header().Set("Content-Type", ctype);
  }

  const int64_t size = st.st_size;
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    switch (ParseRange(rangeHeader, size, ranges)) {
      case RangeError::kNone:
        break;
      case RangeError::kNoOverlap:
        if (size == 0) {
          // Some clients send a Range with every request; an empty file is simply served.
          ranges.clear();
          break;
        }
        w.header().Set("Content-Range", "bytes */" + std::to_string(size));
        RangeNotSatisfiable(w, "invalid range: failed to overlap");
        return;
      case RangeError::kInvalid:
        RangeNotSatisfiable(w, "invalid range");
        return;
    }
    // Overlapping or repeated ranges adding up past the file, or a flood of them, would make
    // the answer larger than the file itself: serve it whole instead.
    if (ranges.size() > kMaxRanges || SumExceeds(ranges, size)) ranges.clear();
  }

  int status = 200;
  int64_t sendSize = size;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    w.header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = ident::Hex(ident::RandomBytes(30));
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\nContent-Range: ";
      head += ranges[i].ContentRange(size);
      head += "\r\nContent-Type: ";
      head += ctype;
      head += "\r\n\r\n";
      sendSize += static_cast<int64_t>(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(closing.size());
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;

  // A failed write means the client went away; the connection is dropped by the server.
  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    (void)SendRange(w, fd, start, sendSize, reads);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(partHeads[i]).failed()) return;
    if (SendRange(w, fd, ranges[i].start, ranges[i].length, reads).failed()) return;
  }
  (void)w.Write(closing);
}

FileReads ReadsFor(int fd) {
  return fileutil::OnLocalFileSystem(fd) ? FileReads::kDirect : FileReads::kOnPool;
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath) {
  std::optional<fileutil::RegularFile> file;
  FileReads reads = FileReads::kOnPool;
  auto open = [&] {
    file.emplace(fileutil::RegularFile::Open(fsPath));
    if (file->status() == fileutil::RegularFile::Status::kOpened) reads = ReadsFor(file->fd());
  };
  if (!RunBlockingOrReply(w, open)) return;
  ServeFile(w, r, fsPath, *file, reads);
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath,
               const fileutil::RegularFile& file, FileReads reads) {
  if (HasDotDotElement(r.path)) {
    PlainError(w, "invalid URL path", 400);
    return;
  }
  if (r.path.ends_with("/index.html")) {
    std::string location = "./";
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  switch (file.status()) {
    case fileutil::RegularFile::Status::kOpened:
      break;
    case fileutil::RegularFile::Status::kFailed: {
      int e = file.error();
      if (e == ENOENT || e == ENOTDIR) {
        PlainError(w, "404 page not found", 404);
      } else if (e == EACCES || e == EPERM) {
        PlainError(w, "403 Forbidden", 403);
      } else {
        PlainError(w, "500 Internal Server Error", 500);
      }
      return;
    }
    case fileutil::RegularFile::Status::kDirectory:
      PlainError(w, "500 Internal Server Error", 500);
      return;
    // Named pipes, sockets and devices have no bytes to serve as a file.
    case fileutil::RegularFile::Status::kNotRegular:
      PlainError(w, "404 page not found", 404);
      return;
  }
  std::string_view name = fsPath;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  ServeContent(w, r, name, file.fd(), file.info(), reads);
}

}  // namespace ondrel::http
