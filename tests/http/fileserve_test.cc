/*
 * Tests the file-serving handlers end to end: which status, headers and bytes come back for
 * ranges, conditional headers, content types and odd paths. Most tests write a temporary file with
 * a fixed modification time, describe a request in a Call, and pass both through the fixture to
 * ServeContent with a writer that records the answer in memory. Other groups test the helpers
 * underneath directly: the write preconditions, the extension table and the content sniffer. The
 * last group puts ServeFile behind a real server on a loopback port, because framing, connection
 * reuse and sendfile can be observed only on a socket. Expected values are literal or computed
 * from the test data, so a change in the served format has to be repeated here.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/conditional.h"
#include "http/handler.h"
#include "http/mime_table.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace ondrel::http {
namespace {

using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;

// 2024-05-01T12:00:00.5Z: a fraction, so that truncation to the second matters.
constexpr time_t kMtimeSec = 1714564800;
// The half second makes the file strictly newer than kMtimeText. A handler comparing at full
// precision would call it modified since that date; the tests expect the comparison to happen in
// whole seconds.
constexpr long kMtimeNsec = 500000000;
constexpr const char* kMtimeText = "Wed, 01 May 2024 12:00:00 GMT";
// This date and the next lie one second either side of the truncated modification time, the
// smallest step an HTTP date can express, so they probe the exact edge of each date comparison.
constexpr const char* kBeforeText = "Wed, 01 May 2024 11:59:59 GMT";
constexpr const char* kAfterText = "Wed, 01 May 2024 12:00:01 GMT";

// Records what a handler sends: the headers as they were at WriteHeader, the body, and how the
// body arrived (Write or SendFile).
class RecordingWriter : public ResponseWriter {
 public:
  // Returns the live headers, which a handler may go on changing. Tests look at `sent` instead,
  // the copy frozen when the status went out.
  Headers& header() override { return header_; }
  // The first call wins and later ones are ignored, so Write and SendFile can call it without
  // checking first. Copying the headers here means that a header set too late is missing from
  // `sent` and fails the test, just as it would miss the wire.
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    sent = header_;
  }
  Error Write(std::string_view data) override {
    // A body without an explicit status implies 200. After an earlier WriteHeader(206) this call
    // changes nothing.
    WriteHeader(200);
    body += data;
    writeBytes += data.size();
    return Ok();
  }
  // Counts the call and its length before looking at the file, so the totals hold even when the
  // bytes are not captured.
  Error SendFile(int fd, off_t offset, size_t len) override {
    WriteHeader(200);
    ++sendFileCalls;
    sendFileBytes += len;
    // Lets a test with a huge file check the counters without reading the file into memory.
    if (!captureFile) return Ok();
    std::string buf(len, '\0');
    // pread takes the offset from the handler and leaves the descriptor's own position alone, so
    // the captured bytes show exactly the span that was asked for. A length of 0 reads 0 bytes and
    // succeeds; a span reaching past the end of the file comes back as an error.
    ssize_t n = ::pread(fd, buf.data(), len, offset);
    if (n != static_cast<ssize_t>(len)) return Error("short read");
    body += buf;
    return Ok();
  }
  bool HeaderWritten() const override { return written_; }
  // Stays 0 until a header is written, so a handler that sends nothing cannot pass for one that
  // answered 200.
  int Status() const override { return status_; }
  // There is no connection behind this writer, so there is no deadline to move.
  void ResetWriteDeadline() override {}

  Headers sent;
  std::string body;
  size_t writeBytes = 0;
  int sendFileCalls = 0;
  uint64_t sendFileBytes = 0;
  bool captureFile = true;

 private:
  Headers header_;
  bool written_ = false;
  int status_ = 0;
};

// Makes n letters whose order gives away a wrong offset. Each row of 26 holds the whole alphabet
// in steps of 7, and the next row is shifted by one: index 0 is 'a', index 1 is 'h', index 26 is
// (182 + 1) % 26 = 1, so 'b'. The text repeats after 26 * 26 = 676 bytes, which divides no power
// of two, so blocks of such sizes cannot be swapped unnoticed. The bytes are plain letters, so
// they sniff as text and cannot imitate a multipart delimiter.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Sets access and modification time alike, to the nanosecond, and follows symbolic links. It must
// return void because ASSERT_EQ leaves the function with a plain return; a failure ends this
// helper but not the test that called it.
void SetMtime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Describes one request for FileServeTest::Serve. Each setter returns the same object, so a
// request can be built inside the argument list; the temporary lives until the Serve call is over.
// The setters change the object in place, so take a copy to vary a shared one.
struct Call {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> presetType;  // Content-Type set before ServeContent
  std::string name;                       // "" : the file's own name
  FileReads reads = FileReads::kDirect;

  Call& M(std::string m) {
    method = std::move(m);
    return *this;
  }
  // Appends, so repeated calls add up and the same name may occur twice. Hs below replaces the
  // whole list.
  Call& H(std::string k, std::string v) {
    headers.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  Call& Hs(std::vector<std::pair<std::string, std::string>> hs) {
    headers = std::move(hs);
    return *this;
  }
  Call& Type(std::optional<std::string> t) {
    presetType = std::move(t);
    return *this;
  }
  Call& Name(std::string n) {
    name = std::move(n);
    return *this;
  }
  Call& Reads(FileReads r) {
    reads = r;
    return *this;
  }
};

// Holds a temporary directory for each test and turns a Call into a direct ServeContent call, with
// no server or socket in between.
class FileServeTest : public ::testing::Test {
 protected:
  // Writes `data` as `name` with the fixed modification time.
  std::string MakeFile(const std::string& name, const std::string& data) {
    std::string p = dir_ / name;
    WriteFile(p, data);
    SetMtime(p, kMtimeSec, kMtimeNsec);
    return p;
  }

  // Builds the request, opens and stats the file as a real caller would, and closes the descriptor
  // afterwards, so it stays owned here throughout. It returns void for the sake of the ASSERT
  // macros; the outcome is read from the writer.
  void Serve(RecordingWriter& w, const std::string& path, const Call& c) {
    Request r;
    r.method = c.method;
    r.path = "/" + path.substr(path.rfind('/') + 1);
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // Has to happen before ServeContent, which takes a type already present in the headers as the
    // one to send.
    if (c.presetType) w.header().Set("Content-Type", *c.presetType);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The name passed on is separate from the path that was opened. Its extension helps choose the
    // content type, so a test can give a name that differs from the file on disk.
    ServeContent(w, r, c.name.empty() ? path.substr(path.rfind('/') + 1) : c.name, fd, st, c.reads);
    ::close(fd);
  }

  TempDir dir_;
};

// ---- Ranges ----

struct RangeCase {
  const char* range;
  size_t size;
  int status;
  const char* contentRange;  // "" : none expected
  int64_t start;             // body expected: bytes [start, start+len) of the file
  int64_t len;
  const char* error;  // 416 body without its LF
};

TEST_F(FileServeTest, RangeTable) {
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, 206, "bytes 0-99/1000", 0, 100, ""},
      {"bytes=500-", 1000, 206, "bytes 500-999/1000", 500, 500, ""},
      {"bytes=-100", 1000, 206, "bytes 900-999/1000", 900, 100, ""},
      {"bytes=-5000", 1000, 206, "bytes 0-999/1000", 0, 1000, ""},
      {"bytes=990-2000", 1000, 206, "bytes 990-999/1000", 990, 10, ""},
      {"bytes=+5-+9", 1000, 206, "bytes 5-9/1000", 5, 5, ""},
      {"bytes= \t1-2 ,\t, ", 1000, 206, "bytes 1-2/1000", 1, 2, ""},
      {"bytes=0-1,1000-2000", 10, 206, "bytes 0-1/10", 0, 2, ""},
      {"bytes=5-5", 10, 206, "bytes 5-5/10", 5, 1, ""},
      // A zero-length range at the end, not a 416.
      {"bytes=-0", 1000, 206, "bytes 1000-999/1000", 1000, 0, ""},
      // Lengths adding up past the file: served whole.
      {"bytes=0-999,0-0", 1000, 200, "", 0, 1000, ""},
      {"bytes=0-5,0-5", 10, 200, "", 0, 10, ""},
      {"bytes=", 1000, 200, "", 0, 1000, ""},
      {"bytes=0-", 0, 200, "", 0, 0, ""},
      {"bytes=1000-", 1000, 416, "bytes */1000", 0, 0, "invalid range: failed to overlap"},
      // a >= N drops the item before b is read, even when b < a.
      {"bytes=2000-1", 1000, 416, "bytes */1000", 0, 0, "invalid range: failed to overlap"},
      {"Bytes=0-1", 1000, 416, "", 0, 0, "invalid range"},
      {"items=0-1", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=5", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=9-5", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=x-5", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=--5", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=-", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=0-1_0", 1000, 416, "", 0, 0, "invalid range"},
      {"bytes=0-99999999999999999999", 1000, 416, "", 0, 0, "invalid range"},
      // A bad item anywhere spoils the whole header, even after a good one.
      {"bytes=0-1,zz", 1000, 416, "", 0, 0, "invalid range"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " on " + std::to_string(c.size));
    std::string data = Pattern(c.size);
    std::string path = MakeFile("r.bin", data);
    RecordingWriter w;
    // The preset type keeps the choice by extension and by content out of this table. It also
    // shows that an error answer replaces the type while a file answer keeps it.
    Serve(w, path, Call().H("Range", c.range).Type("application/x-test"));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange);
    // An error answer carries its own text, so the headers that describe the file must be gone.
    // The loop moves on here because the checks below are about file bytes.
    if (c.status == 416) {
      EXPECT_EQ(w.body, std::string(c.error) + "\n");
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(w.sent.Has("Last-Modified"));
      EXPECT_FALSE(w.sent.Has("Content-Length"));
      continue;
    }
    // For "bytes=-0" start equals the file size. substr allows that and gives an empty string; it
    // would throw only for a start beyond the size.
    EXPECT_EQ(w.body, data.substr(c.start, c.len));
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.len));
    EXPECT_EQ(w.sent.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.sent.Get("Content-Type"), "application/x-test");
    EXPECT_EQ(w.writeBytes, 0u) << "file bytes must go through SendFile";
  }
}

TEST_F(FileServeTest, RangeItemLimit) {
  std::string path = MakeFile("many.bin", Pattern(1000));
  // The items are 0-0, 1-1 and so on, one byte each. Even 201 of them add up to far less than 1000
  // bytes, so the rule about the sum of lengths cannot be what turns the last case into a 200; it
  // is the number of items. With 200 the ranges are still honoured.
  for (int items : {200, 201}) {
    SCOPED_TRACE(items);
    std::string range = "bytes=";
    for (int i = 0; i < items; ++i)
      range += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    RecordingWriter w;
    Serve(w, path, Call().H("Range", range));
    EXPECT_EQ(w.Status(), items <= 200 ? 206 : 200);
  }
}

// Splits a multipart/byteranges body into its parts, checking the framing on the way.
struct Part {
  std::string contentRange, contentType, data;
};

// Walks the body from delimiter to delimiter and returns the parts in order. A deviation from the
// exact framing gives an empty vector, so callers must check the number of parts before they index
// it. It expects Content-Range first and Content-Type second in each part head, and takes
// everything after the latter as the type.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  size_t pos = 0;
  const std::string open = "--" + boundary + "\r\n";
  // The line break before a delimiter belongs to the delimiter and not to the data. Leaving it out
  // of this string would add two bytes to the end of each part.
  const std::string between = "\r\n--" + boundary;
  if (body.compare(0, open.size(), open) != 0) return {};
  pos = open.size();
  for (;;) {
    Part p;
    size_t end = body.find("\r\n\r\n", pos);
    if (end == std::string::npos) return {};
    std::string head = body.substr(pos, end - pos);
    const std::string kRange = "Content-Range: ", kType = "\r\nContent-Type: ";
    size_t typeAt = head.find(kType);
    if (head.compare(0, kRange.size(), kRange) != 0 || typeAt == std::string::npos) return {};
    p.contentRange = head.substr(kRange.size(), typeAt - kRange.size());
    p.contentType = head.substr(typeAt + kType.size());
    pos = end + 4;
    // The search starts right behind the blank line, so a part without data matches at once: next
    // equals pos and the data is empty.
    size_t next = body.find(between, pos);
    if (next == std::string::npos) return {};
    p.data = body.substr(pos, next - pos);
    parts.push_back(p);
    pos = next + between.size();
    // A delimiter followed by two dashes closes the body, and nothing may come after its line
    // break. Otherwise a plain line break must follow, and skipping it puts pos on the next part's
    // first header.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      if (pos + 4 != body.size()) return {};
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

TEST_F(FileServeTest, MultipartByteranges) {
  std::string data = Pattern(100);
  std::string path = MakeFile("photo", data);
  // The request runs twice so that the two boundaries can be compared at the end: each answer has
  // to make up its own.
  std::string boundaries[2];
  for (int round = 0; round < 2; ++round) {
    RecordingWriter w;
    Serve(w, path, Call().H("Range", "bytes=0-9,20-29").Type("image/jpeg"));
    ASSERT_EQ(w.Status(), 206);
    std::string ct = w.sent.Get("Content-Type");
    const std::string kPrefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(ct.compare(0, kPrefix.size(), kPrefix), 0) << ct;
    boundaries[round] = ct.substr(kPrefix.size());
    EXPECT_EQ(boundaries[round].size(), 60u);
    EXPECT_EQ(boundaries[round].find_first_not_of("0123456789abcdef"), std::string::npos);
    // With a 60-character boundary the first part takes 64 bytes of delimiter line, 58 of headers
    // and 10 of data, 132 in all. The second takes 66 + 60 + 10 = 136, as it starts with a line
    // break and its range text is two characters longer. The closing delimiter takes 68, and 132 +
    // 136 + 68 = 336. A change to the boundary length or the part headers changes this number.
    EXPECT_EQ(w.sent.Get("Content-Length"), "336");
    EXPECT_EQ(w.body.size(), 336u);
    EXPECT_FALSE(w.sent.Has("Content-Range"));
    std::vector<Part> parts = ParseMultipart(w.body, boundaries[round]);
    ASSERT_EQ(parts.size(), 2u) << w.body;
    EXPECT_EQ(parts[0].contentRange, "bytes 0-9/100");
    EXPECT_EQ(parts[1].contentRange, "bytes 20-29/100");
    EXPECT_EQ(parts[0].contentType, "image/jpeg");
    EXPECT_EQ(parts[0].data, data.substr(0, 10));
    EXPECT_EQ(parts[1].data, data.substr(20, 10));
    // Two ranges of ten bytes. Only file content goes through SendFile; the other 316 bytes are
    // delimiters and part headers that arrive through Write.
    EXPECT_EQ(w.sendFileBytes, 20u);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

// A file read on the blocking pool (one on a mount that may hang) gets the same answer as one
// sent with sendfile, byte for byte, in pieces across the pool's read size; no sendfile runs.
TEST_F(FileServeTest, ReadsOnThePoolGiveTheSameAnswersWithoutSendFile) {
  const std::string data = Pattern((600 << 10) + 3);  // three pieces of the pool's reads
  const std::string path = MakeFile("plain", data);   // no extension: sniffed
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file has 614403 bytes. The range 262140-524300 crosses both 262144 and 524288, the
  // multiples of 256 KiB inside the file, and 262143-262145 straddles the first of them by one
  // byte on each side. The range from 700000 starts past the end and is refused, and the last
  // request is answered with 304, so answers without file bytes are compared too.
  const std::vector<Call> calls = {
      Call(),
      Call().M("HEAD"),
      Call().H("Range", "bytes=262140-524300"),
      Call().H("Range", "bytes=-10"),
      Call().H("Range", "bytes=0-0,262143-262145,600000-").Type("image/jpeg"),
      Call().H("Range", "bytes=700000-"),
      Call().H("If-None-Match", ETagOf(st)),
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    RecordingWriter direct, pooled;
    Serve(direct, path, calls[i]);
    // Reads changes the Call it is used on, and the list is const, so the second run works on a
    // copy that differs only in how the file is read.
    Call onPool = calls[i];
    Serve(pooled, path, onPool.Reads(FileReads::kOnPool));
    EXPECT_EQ(pooled.Status(), direct.Status());
    EXPECT_EQ(pooled.sendFileCalls, 0);
    for (const char* h : {"Content-Length", "Content-Range", "Etag", "Last-Modified"}) {
      EXPECT_EQ(pooled.sent.Get(h), direct.sent.Get(h)) << h;
    }
    // Multipart answers differ in their random boundary only.
    std::string type = direct.sent.Get("Content-Type"), body = direct.body;
    const std::string kBoundary = "boundary=";
    // Rewrites the expected type and body with the pooled answer's boundary, after which a plain
    // comparison will do. Both boundaries must have the same length for this, which the
    // Content-Length comparison above already covers.
    if (size_t at = type.find(kBoundary); at != std::string::npos) {
      const std::string mine = type.substr(at + kBoundary.size());
      const std::string theirs = pooled.sent.Get("Content-Type").substr(at + kBoundary.size());
      type.replace(at + kBoundary.size(), mine.size(), theirs);
      for (size_t p = body.find(mine); p != std::string::npos; p = body.find(mine, p)) {
        body.replace(p, mine.size(), theirs);
      }
    }
    EXPECT_EQ(pooled.sent.Get("Content-Type"), type);
    // Compares inside EXPECT_TRUE so that a mismatch reports two sizes and does not print hundreds
    // of kilobytes of text.
    EXPECT_TRUE(pooled.body == body) << pooled.body.size() << " bytes against " << body.size();
  }
}

TEST_F(FileServeTest, MultipartKeepsOrderRepeatsAndSniffedType) {
  std::string data = Pattern(1000);
  std::string path = MakeFile("plain", data);  // no extension: sniffed as text
  RecordingWriter w;
  // The lengths are 100 + 0 + 1 + 1 = 102, well below the file size, so the ranges are served as
  // asked. They come back in request order: the late range stays first, the empty one keeps its
  // place, and the repeated one is sent twice and not merged.
  Serve(w, path, Call().H("Range", "bytes=900-,-0,0-0,0-0"));
  ASSERT_EQ(w.Status(), 206);
  std::string ct = w.sent.Get("Content-Type");
  std::string boundary = ct.substr(ct.find('=') + 1);
  std::vector<Part> parts = ParseMultipart(w.body, boundary);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].contentRange, "bytes 900-999/1000");
  EXPECT_EQ(parts[1].contentRange, "bytes 1000-999/1000");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].contentRange, "bytes 0-0/1000");
  EXPECT_EQ(parts[3].data, data.substr(0, 1));
  // No type was preset and the name has no extension, so the type comes from the content of the
  // file. It belongs in each part head, since the answer's own Content-Type is taken up by the
  // multipart type.
  EXPECT_EQ(parts[0].contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(w.body.size()));
}

// ---- HEAD ----

TEST_F(FileServeTest, HeadSendsHeadersOnly) {
  std::string path = MakeFile("page.html", Pattern(1000));
  // An empty range means that no Range header is sent. An empty length means that no literal value
  // is expected; the length is then compared with the GET answer only.
  struct HeadCase {
    const char* range;
    int status;
    const char* length;
  };
  for (const HeadCase& c : {HeadCase{"", 200, "1000"}, HeadCase{"bytes=0-99", 206, "100"},
                            HeadCase{"bytes=0-9,20-29", 206, ""}}) {
    SCOPED_TRACE(c.range);
    RecordingWriter get, head;
    Call call;
    if (*c.range) call.H("Range", c.range);
    Serve(get, path, call);
    // The same Call goes out again with only the method changed, so a difference between the two
    // answers can come only from HEAD.
    call.method = "HEAD";
    Serve(head, path, call);
    EXPECT_EQ(head.Status(), c.status);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.sendFileCalls, 0);
    if (*c.length) {
      EXPECT_EQ(head.sent.Get("Content-Length"), c.length);
    }
    // This holds for the multipart case too, although each answer draws its own boundary:
    // boundaries have a fixed length, so the total does not depend on their characters.
    EXPECT_EQ(head.sent.Get("Content-Length"), get.sent.Get("Content-Length"));
    EXPECT_EQ(head.sent.Get("Last-Modified"), kMtimeText);
    // With several ranges the type is the multipart one and includes a random boundary, so it is
    // checked for the other cases only.
    if (std::string(c.range).find(',') == std::string::npos) {
      EXPECT_EQ(head.sent.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// ---- Conditional requests ----

struct CondCase {
  const char* what;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
};

TEST_F(FileServeTest, ConditionalMatrix) {
  const std::string data = Pattern(300);
  const std::string path = MakeFile("c.bin", data);
  // The rows fix an order of evaluation. If-Match comes first and, when present, silences
  // If-Unmodified-Since; If-None-Match does the same to If-Modified-Since; If-Range is judged last
  // and decides whether Range counts at all. Tags such as "x" never match this file. In a tag list
  // parsing stops at the first malformed item, so the star in "bad, *" is not reached and If-Match
  // fails. A date that cannot be parsed counts as no condition, except in If-Range, where it drops
  // the Range.
  const CondCase cases[] = {
      {"no conditions", "GET", {}, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match tag", "GET", {{"If-Match", "\"x\""}}, 412},
      {"If-Match weak tag", "GET", {{"If-Match", "W/\"x\""}}, 412},
      {"If-Match star after tags", "GET", {{"If-Match", " \"x\" , W/\"y\",*"}}, 200},
      {"If-Match star after malformed", "GET", {{"If-Match", "bad, *"}}, 412},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       {{"If-Match", "\"x\""}, {"If-Unmodified-Since", kAfterText}},
       412},
      {"If-Match star skips If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBeforeText}},
       200},
      {"If-Unmodified-Since same second", "GET", {{"If-Unmodified-Since", kMtimeText}}, 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kBeforeText}}, 412},
      {"If-Unmodified-Since earlier on PUT", "PUT", {{"If-Unmodified-Since", kBeforeText}}, 412},
      {"If-Unmodified-Since bad date", "GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match star after tag", "GET", {{"If-None-Match", "\"a\", *"}}, 304},
      {"If-None-Match star after malformed", "GET", {{"If-None-Match", "a, *"}}, 200},
      {"If-None-Match tag skips If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kMtimeText}},
       200},
      {"If-Modified-Since same second", "GET", {{"If-Modified-Since", kMtimeText}}, 304},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", kAfterText}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kBeforeText}}, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", kMtimeText}}, 200},
      {"If-Modified-Since bad date", "GET", {{"If-Modified-Since", "Wed, 01 May 2024"}}, 200},
      {"If-Modified-Since second form",
       "GET",
       {{"If-Modified-Since", "Wednesday, 01-May-24 12:00:00 GMT"}},
       304},
      {"If-Modified-Since third form",
       "GET",
       {{"If-Modified-Since", "Wed May  1 12:00:00 2024"}},
       304},
      {"412 wins over 304",
       "GET",
       {{"If-Unmodified-Since", kBeforeText}, {"If-Modified-Since", kMtimeText}},
       412},
      {"If-Range same date keeps Range",
       "GET",
       {{"Range", "bytes=0-9"}, {"If-Range", kMtimeText}},
       206},
      {"If-Range other date drops Range",
       "GET",
       {{"Range", "bytes=0-9"}, {"If-Range", kBeforeText}},
       200},
      {"If-Range tag drops Range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200},
      {"If-Range garbage drops Range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "soon"}}, 200},
      {"If-Range drops even a bad Range",
       "GET",
       {{"Range", "bytes=9-1"}, {"If-Range", kBeforeText}},
       200},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter w;
    // The preset type makes a difference visible below: a 304 has to remove it, while a 412 keeps
    // it.
    Serve(w, path, Call().M(c.method).Hs(c.headers).Type("image/png"));
    EXPECT_EQ(w.Status(), c.status);
    // Holds for each status in the table, so Last-Modified has to be set before the conditions are
    // judged.
    EXPECT_EQ(w.sent.Get("Last-Modified"), kMtimeText);
    switch (c.status) {
      case 304:
        EXPECT_FALSE(w.sent.Has("Content-Type"));
        EXPECT_FALSE(w.sent.Has("Content-Length"));
        EXPECT_EQ(w.body, "");
        break;
      case 412:
        EXPECT_EQ(w.sent.Get("Content-Type"), "image/png");
        EXPECT_EQ(w.body, "");
        break;
      case 200:
        EXPECT_EQ(w.body, std::string(c.method) == "HEAD" ? "" : data);
        EXPECT_EQ(w.sent.Get("Content-Length"), "300");
        break;
      case 206:
        EXPECT_EQ(w.body, data.substr(0, 10));
        break;
    }
  }
}

// The file's own tag on every answer, and the tag conditions judged against it with their
// precedence over the date conditions.
TEST_F(FileServeTest, EntityTagConditions) {
  const std::string data = Pattern(300);
  const std::string path = MakeFile("t.bin", data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string tag = ETagOf(st);
  // The tag is four hexadecimal numbers in quotes: device, inode, size and modification time in
  // nanoseconds. The size is written out as 12c, which is 256 + 44 = 300, the length of the data.
  // The seconds are widened to 64 bits before the multiplication, whose result would not fit in
  // 32.
  char want[128];
  std::snprintf(want, sizeof want, "\"%llx-%llx-12c-%llx\"",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(kMtimeSec) * 1000000000ull + kMtimeNsec);
  EXPECT_EQ(tag, want);
  // A tag with the W/ prefix satisfies If-None-Match but not If-Match or If-Range, because those
  // two need a strong match. A matching If-None-Match gives 304 for GET and HEAD and 412 for other
  // methods such as POST. Each precedence row pairs the tag with a date that would lead to the
  // opposite answer if it were consulted.
  const CondCase cases[] = {
      {"no conditions", "GET", {}, 200},
      {"If-Match own tag", "GET", {{"If-Match", tag}}, 200},
      {"If-Match own tag in a list", "HEAD", {{"If-Match", "\"x\", " + tag}}, 200},
      {"If-Match weak own tag", "GET", {{"If-Match", "W/" + tag}}, 412},
      {"If-Match own tag decides over If-Unmodified-Since",
       "GET",
       {{"If-Match", tag}, {"If-Unmodified-Since", kBeforeText}},
       200},
      {"If-None-Match own tag", "GET", {{"If-None-Match", tag}}, 304},
      {"If-None-Match weak own tag", "HEAD", {{"If-None-Match", "W/" + tag}}, 304},
      {"If-None-Match own tag on POST", "POST", {{"If-None-Match", tag}}, 412},
      {"If-None-Match own tag decides over If-Modified-Since",
       "GET",
       {{"If-None-Match", tag}, {"If-Modified-Since", kBeforeText}},
       304},
      {"If-Range own tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206},
      {"If-Range weak own tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, 200},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter w;
    Serve(w, path, Call().M(c.method).Hs(c.headers));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.sent.Get("Etag"), tag);
    EXPECT_EQ(w.sent.Get("Last-Modified"), kMtimeText);
    if (c.status == 206) {
      EXPECT_EQ(w.body, data.substr(0, 10));
    }
  }
  // Any change of content version changes the tag: size, modification time (to the
  // nanosecond), or the file itself.
  SetMtime(path, kMtimeSec, kMtimeNsec + 1);
  // Reused for both comparisons below: first the same file one nanosecond later, then a second
  // file with equal content and equal time, whose tag differs through its inode.
  struct stat touched {};
  ASSERT_EQ(::stat(path.c_str(), &touched), 0);
  EXPECT_NE(ETagOf(touched), tag);
  std::string other = MakeFile("u.bin", data);
  ASSERT_EQ(::stat(other.c_str(), &touched), 0);
  EXPECT_NE(ETagOf(touched), tag);
  // A tag set by the caller is the one sent and judged.
  RecordingWriter w;
  // Set before Serve, as a handler in front of ServeContent would do it. The 304 shows that the
  // condition was compared with this tag, since the file's own tag is not "own".
  w.header().Set("Etag", "\"own\"");
  Serve(w, path, Call().H("If-None-Match", "\"own\""));
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.sent.Get("Etag"), "\"own\"");
}

TEST(WritePreconditions, Table) {
  // The stat records are filled in by hand, so no file is needed: the tag is computed from these
  // fields alone.
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_ino = 7;
  file.st_size = 3;
  const std::string tag = ETagOf(file);
  // Copies everything but the mode, so the directory has the same device, inode, size and time as
  // the file and would produce the same tag. The row "If-Match tag, directory" therefore fails
  // because it is a directory and not because the tags differ.
  struct stat dir = file;
  dir.st_mode = S_IFDIR | 0755;
  // kDangling stands for a name that exists but leads to nothing. It separates "the name is taken"
  // from "there is a file to compare with", which the star conditions treat differently.
  enum Target { kNothing, kDangling, kFile, kDir };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    Target target;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"no conditions", {}, kFile, true},
      {"no conditions, nothing there", {}, kNothing, true},
      {"If-None-Match star, nothing there", {{"If-None-Match", "*"}}, kNothing, true},
      {"If-None-Match star, file there", {{"If-None-Match", "*"}}, kFile, false},
      {"If-None-Match star, dangling link", {{"If-None-Match", "*"}}, kDangling, false},
      {"If-None-Match star, directory", {{"If-None-Match", "*"}}, kDir, false},
      {"If-None-Match own tag", {{"If-None-Match", tag}}, kFile, false},
      {"If-None-Match weak own tag", {{"If-None-Match", "W/" + tag}}, kFile, false},
      {"If-None-Match other tag", {{"If-None-Match", "\"x\""}}, kFile, true},
      {"If-None-Match tag, nothing there", {{"If-None-Match", tag}}, kNothing, true},
      {"If-Match star, file there", {{"If-Match", "*"}}, kFile, true},
      {"If-Match star, nothing there", {{"If-Match", "*"}}, kNothing, false},
      {"If-Match star, dangling link", {{"If-Match", "*"}}, kDangling, false},
      {"If-Match own tag", {{"If-Match", tag}}, kFile, true},
      {"If-Match own tag in a list", {{"If-Match", "\"x\" , " + tag}}, kFile, true},
      {"If-Match weak own tag", {{"If-Match", "W/" + tag}}, kFile, false},
      {"If-Match stale tag", {{"If-Match", "\"x\""}}, kFile, false},
      {"If-Match tag, nothing there", {{"If-Match", tag}}, kNothing, false},
      {"If-Match tag, directory", {{"If-Match", tag}}, kDir, false},
      {"both hold", {{"If-Match", tag}, {"If-None-Match", "\"x\""}}, kFile, true},
      {"If-Match holds, If-None-Match fails",
       {{"If-Match", "*"}, {"If-None-Match", "*"}},
       kFile,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    r.method = "PUT";
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // Both kNothing and kDangling pass a null stat, and only the third argument tells them apart.
    // If-None-Match star holds for the first and fails for the second; If-Match star fails for
    // both, as it needs something that can be examined.
    const struct stat* current = c.target == kFile ? &file : c.target == kDir ? &dir : nullptr;
    EXPECT_EQ(WritePreconditionsHold(r, current, c.target != kNothing), c.holds);
  }
}

TEST_F(FileServeTest, EpochModtimeCountsAsUnknown) {
  std::string path = MakeFile("old.bin", Pattern(50));
  SetMtime(path, 0, 0);
  // With a known time of 0 the If-Modified-Since request would be answered 304, because the dates
  // are equal. The 200 shows that the condition was passed over.
  for (const char* h : {"If-Modified-Since", "If-Unmodified-Since"}) {
    SCOPED_TRACE(h);
    RecordingWriter w;
    Serve(w, path, Call().H(h, "Thu, 01 Jan 1970 00:00:00 GMT"));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_FALSE(w.sent.Has("Last-Modified"));
  }
  // One nanosecond past the epoch is a real time.
  SetMtime(path, 0, 1);
  // The time truncates to second 0, which equals the date in the request, so the file counts as
  // unmodified. The test for an unknown time must therefore look at the nanoseconds as well as the
  // seconds.
  RecordingWriter w;
  Serve(w, path, Call().H("If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"));
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.sent.Get("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// ---- Content type and body transfer ----

TEST_F(FileServeTest, ContentTypeSources) {
  // The length is given explicitly because the data contains zero bytes, at which a plain
  // conversion from a literal would stop. It is 8 bytes of signature, 4 of chunk length and 4 of
  // chunk name.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct TypeCase {
    const char* file;
    std::string data;
    std::optional<std::string> preset;
    const char* want;
  };
  // The sources rank as preset, then extension, then content. The first row has PDF content under
  // an HTML name to show that the extension is consulted before the bytes, and an unknown
  // extension falls through to sniffing.
  const TypeCase cases[] = {
      {"a.HTML", "%PDF-1.4", std::nullopt, "text/html; charset=utf-8"},  // extension first
      {"noext", png, std::nullopt, "image/png"},                         // then sniffed
      {"a.unknownext42", "hello", std::nullopt, "text/plain; charset=utf-8"},
      {"b.unknownext42", std::string("\x01\x02", 2), std::nullopt, "application/octet-stream"},
      {"c.html", "x", std::string("image/jpeg"), "image/jpeg"},        // preset wins
      {"dir.d/name", "x", std::nullopt, "text/plain; charset=utf-8"},  // the dot is in the dir
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.file);
    // Only the last component becomes a file on disk, since no directory dir.d exists. The full
    // name is still handed to ServeContent, which has to look for the dot after the last slash.
    std::string path =
        MakeFile(std::string(c.file).substr(std::string(c.file).rfind('/') + 1), c.data);
    RecordingWriter w;
    Serve(w, path, Call().Type(c.preset).Name(c.file));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.want);
    EXPECT_EQ(w.body, c.data);
  }
}

TEST_F(FileServeTest, SniffingReadsOnlyTheHeadAndLeavesTheBodyWhole) {
  // Binary bytes beyond the first 512 do not count; the whole file is still sent.
  std::string data = std::string(512, 'x') + std::string(100, '\x01');
  // The name has no extension and no type is preset, so the handler has to look into the file.
  std::string path = MakeFile("late-binary", data);
  RecordingWriter w;
  Serve(w, path, Call());
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  // Reading the head for sniffing must not move the start of the body: the recorder captures at
  // the offsets it is given, so a body starting at 512 would fail here.
  EXPECT_EQ(w.body, data);
}

TEST_F(FileServeTest, LargeBodyGoesOutInChunkedSendFileCalls) {
  // A sparse 300 MiB file: nothing is read into memory, and SendFile covers it all in a few
  // large calls.
  std::string path = dir_ / "big.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the new file to 314572800 bytes without writing data, so the test costs next
  // to no disk space.
  const uint64_t size = uint64_t{300} << 20;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  RecordingWriter w;
  // Without this the recorder would read all 300 MiB into a string.
  w.captureFile = false;
  Serve(w, path, Call().Type("application/octet-stream"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(size));
  EXPECT_EQ(w.sendFileBytes, size);
  EXPECT_GE(w.sendFileCalls, 1);
  // At most 10 calls for 300 MiB means an average of at least 30 MiB each. The bound catches a
  // transfer cut into small pieces, yet leaves the exact piece size open.
  EXPECT_LE(w.sendFileCalls, 10);
  EXPECT_EQ(w.writeBytes, 0u);
}

// ---- The WebDAV front ----

TEST_F(FileServeTest, ServeFileFront) {
  std::string data = Pattern(40);
  std::string file = MakeFile("doc.txt", data);
  ::mkdir((dir_ / "sub").c_str(), 0755);
  // The link's extension differs from its target's, so the type at the end of this test tells
  // which of the two names was used.
  ASSERT_EQ(::symlink(file.c_str(), (dir_ / "link.css").c_str()), 0);

  // reqPath is the path in the URL and fsPath the file it was mapped to; ServeFile receives both.
  // An empty location means that no redirect is expected.
  struct FrontCase {
    const char* reqPath;
    const char* rawQuery;
    std::string fsPath;
    int status;
    const char* body;  // nullptr: not checked
    const char* location;
  };
  // The rows answered with 400 pass a file that exists, so the refusal comes from the URL path
  // alone. ".." counts only as a whole segment, with either kind of slash as separator, which is
  // why a..b passes. A path ending in /index.html is redirected to its directory with the query
  // kept as it was, and a path that goes on below a regular file is a 404 like a missing one.
  const FrontCase cases[] = {
      {"/doc.txt", "", file, 200, nullptr, ""},
      {"/a/../doc.txt", "", file, 400, "invalid URL path\n", ""},
      {"/a\\..\\doc.txt", "", file, 400, "invalid URL path\n", ""},
      {"/..", "", file, 400, "invalid URL path\n", ""},
      {"/a..b/doc.txt", "", file, 200, nullptr, ""},
      {"/sub/index.html", "v=1&w", file, 301, "", "./?v=1&w"},
      {"/index.html", "", file, 301, "", "./"},
      {"/missing", "", dir_ / "missing", 404, "404 page not found\n", ""},
      {"/doc.txt/x", "", file + "/x", 404, "404 page not found\n", ""},
      {"/sub", "", dir_ / "sub", 500, "500 Internal Server Error\n", ""},
  };
  for (const FrontCase& c : cases) {
    SCOPED_TRACE(c.reqPath);
    Request r;
    r.method = "GET";
    r.path = c.reqPath;
    r.rawQuery = c.rawQuery;
    RecordingWriter w;
    ServeFile(w, r, c.fsPath);
    EXPECT_EQ(w.Status(), c.status);
    if (c.body) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(w.body, data);
    }
  }

  // A link: the target's bytes and modification time, the link's name for the type.
  SetMtime(file, kMtimeSec, kMtimeNsec);
  Request r;
  r.method = "GET";
  r.path = "/link.css";
  RecordingWriter w;
  ServeFile(w, r, dir_ / "link.css");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, data);
  EXPECT_EQ(w.sent.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/css; charset=utf-8");
}

// ---- Extension table ----

TEST(TypeByExtension, BuiltinTableIgnoresCase) {
  // Keys include the dot and are matched without regard to case. An empty, dotless or unknown key
  // gives an empty string and not a default type, so a caller can go on to another source.
  const std::pair<const char*, const char*> cases[] = {
      {".jpg", "image/jpeg"},
      {".JPG", "image/jpeg"},
      {".JfIf", "image/jpeg"},
      {".css", "text/css; charset=utf-8"},
      {".HTM", "text/html; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webm", "audio/webm"},
      {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".exe", "application/octet-stream"},
      {".DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eml", "message/rfc822"},
      {".xht", "application/xhtml+xml"},
      {".gz", "application/gzip"},
      {"", ""},
      {"jpg", ""},  // the dot is part of the key
      {".no-such-extension-here", ""},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(TypeByExtension(ext), want) << ext;
  }
}

TEST(ExtensionTable, GlobsFileAddsMissingExtensionsFirstWins) {
  TempDir dir;
  // Each line is a number, a type and a pattern. Only patterns of the form *.ext count, and the
  // extension may itself contain a dot, as in tar.gz. Bracket patterns, bare names and types
  // without a slash are passed over. Extensions are folded to lower case, a trailing carriage
  // return is dropped, and a text type without a charset gets utf-8.
  WriteFile(dir / "globs2",
            "# comment line\n"
            "80:application/x-first:*.foo\n"
            "50:application/x-second:*.foo\n"
            "50:image/x-not-jpeg:*.jpg\n"
            "50:text/x-plainish:*.pln\n"
            "50:text/x-set; charset=iso-8859-1:*.lat\n"
            "50:application/x-tarball:*.tar.gz\n"
            "50:application/x-pattern:*.[ch]\n"
            "50:application/x-notext:README\n"
            "50:notatype:*.bad\n"
            "50:application/x-upper:*.UPX\n"
            "50:application/x-crlf:*.crl\r\n");
  // Claims foo and jpg for another type. If this file were read next to the globs file, the first
  // lookups below would show it.
  WriteFile(dir / "mime.types", "application/x-ignored foo jpg\n");
  mime::ExtensionTable t;
  // The first globs path does not exist and is passed over; the second is found, so the types
  // files are left alone.
  t.LoadHost({dir / "absent-globs2", dir / "globs2"}, {dir / "mime.types"});
  EXPECT_EQ(t.Lookup(".foo"), "application/x-first");
  EXPECT_EQ(t.Lookup(".FOO"), "application/x-first");
  // The globs file also lists *.jpg, but it only fills gaps and the built-in entry stands.
  EXPECT_EQ(t.Lookup(".jpg"), "image/jpeg");
  EXPECT_EQ(t.Lookup(".pln"), "text/x-plainish; charset=utf-8");
  EXPECT_EQ(t.Lookup(".lat"), "text/x-set; charset=iso-8859-1");
  EXPECT_EQ(t.Lookup(".tar.gz"), "application/x-tarball");
  EXPECT_EQ(t.Lookup(".c"), "");
  EXPECT_EQ(t.Lookup(".bad"), "");
  EXPECT_EQ(t.Lookup(".upx"), "application/x-upper");
  EXPECT_EQ(t.Lookup(".crl"), "application/x-crlf");
}

TEST(ExtensionTable, TypesFilesOnlyWithoutGlobsAndTheyOverride) {
  TempDir dir;
  // Everything after # is ignored, also behind a list of extensions, so "trailing" and "comment"
  // do not become keys. A type without extensions adds nothing.
  WriteFile(dir / "a.types",
            "# type exts\n"
            "image/x-custom-jpeg jpg jpe # trailing comment\n"
            "text/x-note note\n"
            "application/x-lonely\n"
            "application/x-one one\n");
  WriteFile(dir / "b.types", "application/x-two one\n");
  mime::ExtensionTable t;
  // Neither globs path exists, so all the types files are read in the given order, passing over
  // the missing one. Here later entries replace earlier ones and the built-in ones: "one" ends as
  // the type from b.types, and jpg loses its built-in type. Extensions the files do not mention,
  // such as png, keep theirs.
  t.LoadHost({dir / "no-globs", dir / "no-globs-either"},
             {dir / "a.types", dir / "missing.types", dir / "b.types"});
  EXPECT_EQ(t.Lookup(".jpg"), "image/x-custom-jpeg");
  EXPECT_EQ(t.Lookup(".JPE"), "image/x-custom-jpeg");
  EXPECT_EQ(t.Lookup(".note"), "text/x-note; charset=utf-8");
  EXPECT_EQ(t.Lookup(".one"), "application/x-two");
  EXPECT_EQ(t.Lookup(".comment"), "");
  EXPECT_EQ(t.Lookup(".png"), "image/png");
}

// ---- Sniffing ----

TEST(DetectContentType, Signatures) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes that would end a plain literal. Some letters are written as hex
  // escapes because an escape takes in all hex digits that follow: \x00 followed by a plain "a"
  // would become the single byte 0x0a, hence \x61 in the wasm row, \x41 before IFF and \x66 before
  // typ. In the first mp4 row the box size 0x18 = 24 is exactly the length of the data, and the
  // match comes from mp41 in the list of compatible brands.
  const std::pair<std::string, const char*> cases[] = {
      {""s, "text/plain; charset=utf-8"},
      {"Hello, world\n"s, "text/plain; charset=utf-8"},
      {"caf\xc3\xa9 \x1b[0m"s, "text/plain; charset=utf-8"},  // ESC (1B) is text
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"ab\x0b"s, "application/octet-stream"},
      {"<html><body>"s, "text/html; charset=utf-8"},
      {" \t\r\n<HtMl>"s, "text/html; charset=utf-8"},
      {"<!DOCTYPE html>"s, "text/html; charset=utf-8"},
      {"<!-- c -->"s, "text/html; charset=utf-8"},
      {"<p>x"s, "text/html; charset=utf-8"},
      {"<br/>"s, "text/plain; charset=utf-8"},  // "/" does not end a tag name
      {"<html"s, "text/plain; charset=utf-8"},  // nothing after the name
      {"  <?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhi"s, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM\x00\x00"s, "image/bmp"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1a\n\x00"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"FORM\x00\x00\x00\x00\x41IFF"s, "audio/aiff"},
      {"ID3\x04"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18\x66typisom\x00\x00\x02\x00isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x14\x66typmp42\x00\x00\x00\x00isom"s, "video/mp4"},
      // The major brand's version is no brand.
      {"\x00\x00\x00\x10\x66typabcdmp4x"s, "application/octet-stream"},
      {"\x1a\x45\xdf\xa3\x9f"s, "video/webm"},
      {std::string(34, '\x01') + "LP"s, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"wOF2\x00"s, "font/woff2"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x61sm\x01\x00"s, "application/wasm"},
  };
  for (const auto& [data, want] : cases) {
    // PrintToString escapes control and non-ASCII bytes, so a failure message stays readable for
    // binary input.
    EXPECT_EQ(DetectContentType(data), want) << ::testing::PrintToString(data);
  }
}

// The control byte at index 512 lies just outside the window and is ignored; at index 511 it is
// the last byte that counts and makes the data binary. The box at the end claims 0x40 = 64 bytes
// while 16 are given.
TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  // An mp4 box claiming more bytes than were given is not trusted.
  EXPECT_EQ(DetectContentType(std::string("\x00\x00\x00\x40\x66typmp42\x00\x00\x00\x00", 16)),
            "application/octet-stream");
}

// ---- Over a real connection ----

// Serves files below a directory through ServeFile, with the real server in front.
class FileServeSocketTest : public ::testing::Test {
 protected:
  // Starts the server on its own thread and returns once it has a port, so a test can connect at
  // once.
  void SetUp() override {
    ServerOptions o;
    // Port 0 lets the system pick a free one, so parallel test runs do not collide. The real
    // number is read from Port() afterwards.
    o.address = "127.0.0.1:0";
    // Maps the last segment of the URL to a file directly below the temporary directory. A path
    // below /typed/ reaches the same file with a preset image type, which gives tests control over
    // the type without a second file.
    o.handler = [this](ResponseWriter& w, Request& r) {
      if (r.path.starts_with("/typed/")) w.header().Set("Content-Type", "image/jpeg");
      ServeFile(w, r, dir_.path() + r.path.substr(r.path.rfind('/')));
    };
    server_ = std::make_unique<Server>(std::move(o));
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    // Port() is 0 until the server listens. The loop waits at most 500 * 10 ms = 5 seconds, and
    // the assertion after it turns a server that did not start into a clear failure.
    for (int i = 0; i < 500 && server_->Port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(server_->Port(), 0);
  }
  // Shutdown has to come first: it makes ListenAndServe return, and until then join would block.
  // The thread must be joined before the fixture goes away, since destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    (void)server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }

  // Members are destroyed in reverse order, so the directory outlives the server whose handler
  // reads from it.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(FileServeSocketTest, AnswersOnOneKeepAliveConnection) {
  std::string data = Pattern(100);
  WriteFile(dir_ / "photo", data);
  SetMtime(dir_ / "photo", kMtimeSec, kMtimeNsec);
  // One client is used for the whole test. An answer with a wrong length would leave stray bytes,
  // or too few, and break the request after it.
  ondrel::testing::HttpClient c(server_->Port());

  auto whole = c.Do("GET", "/photo");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.Header("Content-Length"), "100");
  EXPECT_EQ(whole.Header("Last-Modified"), kMtimeText);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");

  auto one = c.Do("GET", "/photo", "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, data.substr(10, 10));
  EXPECT_EQ(one.Header("Content-Range"), "bytes 10-19/100");

  // The URL under /typed/ makes the type image/jpeg. File size, ranges and type are those of the
  // in-memory multipart test, so the length is again 336, this time with the server's own framing
  // around it.
  auto multi = c.Do("GET", "/typed/photo", "", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.Header("Content-Length"), "336");
  EXPECT_EQ(multi.body.size(), 336u);
  std::string ct = multi.Header("Content-Type").value_or("");
  std::vector<Part> parts = ParseMultipart(multi.body, ct.substr(ct.find('=') + 1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].data, data.substr(20, 10));
  EXPECT_EQ(parts[1].contentType, "image/jpeg");

  // The length announces 50 bytes that must not follow. If they were sent, the next answer on this
  // connection would start with file content.
  auto head = c.Do("HEAD", "/photo", "", {{"Range", "bytes=0-49"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Length"), "50");
  EXPECT_EQ(head.body, "");

  auto notModified = c.Do("GET", "/photo", "", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_FALSE(notModified.Header("Content-Type").has_value());

  // 200 lies past the end of the 100-byte file. The refusal must leave the connection usable, as
  // the requests below depend on it.
  auto bad = c.Do("GET", "/photo", "", {{"Range", "bytes=200-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(bad.Header("Content-Range"), "bytes */100");

  auto missing = c.Do("GET", "/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Still the same connection: every answer above was framed exactly.
  auto again = c.Do("GET", "/photo", "", {{"Range", "bytes=-1"}});
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.body, data.substr(99));
}

// Sends 24 MiB so that the transfer has to go on over many socket writes. The second request
// starts at 1000, which is neither a page boundary nor a multiple of the pattern's 676-byte
// period, so a rounded or lost offset would show.
TEST_F(FileServeSocketTest, LargeFileArrivesIntact) {
  std::string data = Pattern(size_t{24} << 20);
  WriteFile(dir_ / "large.bin", data);
  ondrel::testing::HttpClient c(server_->Port());
  auto whole = c.Do("GET", "/large.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), data.size());
  EXPECT_TRUE(whole.body == data);
  auto tail = c.Do("GET", "/large.bin", "", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == data.substr(1000));
}

// Bodies that one sendfile call sends whole go out without a cork: each answer still arrives
// whole and in order on one connection, also where a head written just before waits for the
// body (the parts of a multipart answer) and where a buffered answer follows.
TEST_F(FileServeSocketTest, FilesSentInOneCallArriveWholeOnOneConnection) {
  std::string data = Pattern(size_t{64} << 10);
  WriteFile(dir_ / "poster.jpg", data);
  WriteFile(dir_ / "note", "tiny");
  ondrel::testing::HttpClient c(server_->Port());
  for (int round = 0; round < 3; ++round) {
    auto whole = c.Do("GET", "/poster.jpg");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(whole.body == data);

    // The ranges are 20480, 20480 and 10000 bytes long, 50960 together, less than the 65536 of the
    // file, so they are not replaced by the whole file. The last one is a suffix and starts at
    // 55536.
    auto multi =
        c.Do("GET", "/typed/poster.jpg", "", {{"Range", "bytes=0-20479,30000-50479,-10000"}});
    EXPECT_EQ(multi.status, 206);
    std::string ct = multi.Header("Content-Type").value_or("");
    std::vector<Part> parts = ParseMultipart(multi.body, ct.substr(ct.find('=') + 1));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].data == data.substr(0, 20480));
    EXPECT_TRUE(parts[1].data == data.substr(30000, 20480));
    EXPECT_TRUE(parts[2].data == data.substr(data.size() - 10000));

    // A four-byte file right after the multipart answer: bytes held back or left over from that
    // answer would show up here.
    auto small = c.Do("GET", "/note");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "tiny");
  }
}

// A named pipe or a device is refused at once: the open never waits for a writer, and nothing
// is read from a device.
TEST_F(FileServeSocketTest, PipesAndDevicesAreRefusedWithoutWaiting) {
  const std::string pipe = dir_ / "pipe";
  // Nothing opens the pipe for writing, so a plain blocking open for reading would not return. The
  // link below leads to a device that yields zeros without end, so an attempt to read it whole
  // would not finish either.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "zero").c_str()), 0);
  for (const char* name : {"/pipe", "/zero"}) {
    SCOPED_TRACE(name);
    // A new client for each name keeps one failure from spoiling the other case. Its time limit
    // turns a hanging handler into status 0, which the branch below deals with.
    ondrel::testing::HttpClient c(server_->Port(), std::chrono::seconds(10));
    auto r = c.Do("GET", name);
    if (r.status == 0) {
      // A handler waits in the open: let it go on, so the failure ends instead of hanging.
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Opening with O_NONBLOCK for writing fails when nobody is reading the pipe, so there may be
      // no descriptor to close.
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace ondrel::http
