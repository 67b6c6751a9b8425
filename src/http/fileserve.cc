#include "http/fileserve.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileutil.h"
#include "base/ident.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "http/blocking.h"

namespace ondrel::http {
namespace {

using std::chrono::seconds;

// Per call to SendFile: large enough that a gigabyte takes a handful of calls, small enough
// that no writer implementation is tempted to stage a whole body.
constexpr size_t kSendChunk = size_t{64} << 20;
// Requests naming more ranges than this are served whole rather than as a huge multipart body.
constexpr size_t kMaxRanges = 200;

enum class Cond { kNone, kTrue, kFalse };

bool IsListBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsListBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsListBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one entity tag (`"x"` or `W/"x"`) at the front of `s`. Returns the tag and sets `rest`
// to what follows it; "" when `s` does not begin with a well-formed tag.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = Trim(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

std::string_view Opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

// Walks an entity-tag list: true when a "*" item, or a tag that `match` accepts, comes before
// the first malformed item.
template <typename F>
bool ListMatches(std::string_view s, F match) {
  for (;;) {
    s = Trim(s);
    if (s.empty()) return false;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return true;
    std::string_view rest;
    std::string_view tag = ScanETag(s, rest);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    s = rest;
  }
}

struct ModTime {
  bool known = false;
  int64_t sec = 0;  // whole seconds, rounded down
  timefmt::SysTime time;
};

ModTime ModTimeOf(const struct stat& st) {
  ModTime m;
  // Exactly the epoch is what file systems without times report: treat it as unknown.
  m.known = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;
  m.sec = st.st_mtim.tv_sec;
  m.time = timefmt::SysTime(std::chrono::duration_cast<timefmt::SysTime::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return m;
}

std::optional<int64_t> DateSeconds(std::string_view value) {
  auto t = timefmt::ParseHTTPDate(value);
  if (!t) return std::nullopt;
  return std::chrono::floor<seconds>(t->time_since_epoch()).count();
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ListMatches(im, [&](std::string_view t) { return StrongMatch(t, etag); }) ? Cond::kTrue
                                                                                   : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, const ModTime& mt) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || !mt.known) return Cond::kNone;
  auto date = DateSeconds(ius);
  if (!date) return Cond::kNone;
  return mt.sec <= *date ? Cond::kTrue : Cond::kFalse;
}

// kFalse: some item matches, so the precondition fails.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ListMatches(inm, [&](std::string_view t) { return !etag.empty() && WeakMatch(t, etag); })
             ? Cond::kFalse
             : Cond::kTrue;
}

// kFalse: not modified since the date.
Cond CheckIfModifiedSince(const Request& r, const ModTime& mt) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || !mt.known) return Cond::kNone;
  auto date = DateSeconds(ims);
  if (!date) return Cond::kNone;
  return mt.sec <= *date ? Cond::kFalse : Cond::kTrue;
}

// kFalse drops the Range.
Cond CheckIfRange(ResponseWriter& w, const Request& r, const ModTime& mt) {
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view rest;
  std::string_view tag = ScanETag(ir, rest);
  if (!tag.empty()) return StrongMatch(tag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  auto date = DateSeconds(ir);
  if (!date) return Cond::kFalse;
  return *date == mt.sec ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Last-Modified goes only when an entity tag stands in for it.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers a failed precondition or a 304 and returns true, or returns false and sets `range` to
// the Range value that still applies ("" for none).
bool CheckPreconditions(ResponseWriter& w, const Request& r, const ModTime& mt,
                        std::string& range) {
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, mt);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mt) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w, r, mt) == Cond::kFalse) range.clear();
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range value against `size`; ranges keep their order and are never merged.
RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  bool noOverlap = false;
  for (const std::string& item : text::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = Trim(item);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view startText = Trim(ra.substr(0, dash));
    std::string_view endText = Trim(ra.substr(dash + 1));
    ByteRange br;
    if (startText.empty()) {
      // "-k": the last k bytes.
      if (endText.empty() || endText[0] == '-') return RangeError::kInvalid;
      auto k = text::ParseInt(endText);
      if (!k || *k < 0) return RangeError::kInvalid;
      int64_t n = *k > size ? size : *k;
      br.start = size - n;
      br.length = n;
    } else {
      auto a = text::ParseInt(startText);
      if (!a || *a < 0) return RangeError::kInvalid;
      if (*a >= size) {
        noOverlap = true;
        continue;
      }
      br.start = *a;
      if (endText.empty()) {
        br.length = size - br.start;
      } else {
        auto b = text::ParseInt(endText);
        if (!b || br.start > *b) return RangeError::kInvalid;
        int64_t end = *b >= size ? size - 1 : *b;
        br.length = end - br.start + 1;
      }
    }
    out.push_back(br);
  }
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

bool SumExceeds(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;  // each length is at most size, so one step cannot overflow
    if (sum > size) return true;
  }
  return false;
}

void RangeNotSatisfiable(ResponseWriter& w, std::string_view message) {
  Headers& h = w.header();
  for (std::string_view k : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    h.Del(k);
  }
  PlainError(w, message, 416);
}

// The first bytes of the file, for sniffing; a read error leaves what was read.
std::string ReadHead(int fd) {
  std::string buf(512, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Error SendRange(ResponseWriter& w, int fd, int64_t start, int64_t length) {
  auto off = static_cast<off_t>(start);
  auto left = static_cast<uint64_t>(length);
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
                  const struct stat& st) {
  ModTime mt = ModTimeOf(st);
  if (mt.known) w.header().Set("Last-Modified", timefmt::HTTPDate(mt.time));

  std::string rangeHeader;
  if (CheckPreconditions(w, r, mt, rangeHeader)) return;

  std::string ctype;
  if (w.header().Has("Content-Type")) {
    ctype = w.header().Get("Content-Type");
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) ctype = DetectContentType(ReadHead(fd));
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
    (void)SendRange(w, fd, start, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(partHeads[i]).failed()) return;
    if (SendRange(w, fd, ranges[i].start, ranges[i].length).failed()) return;
  }
  (void)w.Write(closing);
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath) {
  std::optional<fileutil::RegularFile> file;
  if (RunBlocking([&] { file.emplace(fileutil::RegularFile::Open(fsPath)); }).failed()) {
    return ReplyServerBusy(w);
  }
  ServeFile(w, r, fsPath, *file);
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& fsPath,
               const fileutil::RegularFile& file) {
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
  ServeContent(w, r, name, file.fd(), file.info());
}

}  // namespace ondrel::http
