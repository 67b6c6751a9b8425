/*
 * Drives a real HTTP server over loopback sockets and checks what comes back, often byte for byte:
 * response framing, refused requests, body reading, connection reuse, time limits and shutdown. A
 * test typically starts a server with a lambda handler that picks its behaviour from the path or
 * query, then sends requests through a parsing client or a raw socket. Handlers run on the
 * server's threads, so what they report back goes through atomics, promises or a mutex declared
 * before the server, which therefore outlive it. Many cases share one connection on purpose,
 * because a stray or missing byte in one answer then spoils the next. The timing tests pair a
 * short limit with sleeps on one side of it, so changing either number means checking the other.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"
#include "http/test_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace ondrel::http {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::HttpClient;
using ondrel::testing::HttpDo;
using ondrel::testing::HttpResponse;
using testing::TestServer;

// Arguments fill in from the left, so Short(300ms) shortens the read limit alone and leaves 2 s
// for writing and 5 s for idling.
ServerOptions Short(std::chrono::milliseconds read = 2s, std::chrono::milliseconds write = 2s,
                    std::chrono::milliseconds idle = 5s) {
  ServerOptions o;
  o.readTimeout = read;
  o.writeTimeout = write;
  o.idleTimeout = idle;
  return o;
}

// Returns once the stream ends, so it suits requests after which the server closes: a refusal,
// HTTP/1.0, Connection: close, or an expired write limit. The result is the unparsed stream, which
// lets callers compare status line, headers and body exactly.
std::string RawExchange(int port, const std::string& bytes) {
  HttpClient c(port, 5s);
  c.SendRaw(bytes);
  return c.ReadUntilClose();
}

// Resident set size of this process in KiB.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 is a prefix test. stol skips the padding after the colon and stops at
    // the unit, so a line such as "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the file can't be read or has no such line.
  return -1;
}

// ---- framing ----

TEST(ServerFramingTest, LengthChunkedAndBodilessAnswers) {
  // Each value of `what` takes the writer down a different framing path. "empty" has no branch
  // here: the handler returns without touching the writer, and the server has to produce a
  // complete answer by itself.
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string what = r.query.Get("what");
    if (what == "small") {
      // A line break copied into the header block would start a new header line. The check on the
      // raw answer expects the CR and the LF to become one space each, hence two spaces between
      // "line1" and "line2", and the lower-case name to go out as X-Kv-Index-Warning.
      w.header().Set("x-kv-index-warning", "line1\r\nline2");
      (void)w.Write("hello");
      (void)w.Write(" world");
    } else if (what == "big") {
      (void)w.Write(std::string(1500, 'a'));
      (void)w.Write(std::string(1500, 'b'));
    } else if (what == "bigcl") {
      // Declaring the length first is what separates this case from "big": the same 3000 bytes go
      // out with Content-Length instead of chunked.
      w.header().Set("Content-Length", "3000");
      (void)w.Write(std::string(3000, 'c'));
    } else if (what == "204") {
      w.WriteHeader(204);
      // A 204 answer has no body by definition, so the write has to report failure to the handler
      // rather than put a byte on the connection.
      EXPECT_TRUE(w.Write("x").failed());
    } else if (what == "304") {
      w.header().Set("Etag", "\"1\"");
      w.WriteHeader(304);
    } else if (what == "status") {
      w.WriteHeader(201);
      // The status is already fixed by WriteHeader, so a header set afterwards must not show up;
      // the loop below checks for its absence.
      w.header().Set("X-Late", "ignored");
    }
  });
  struct Case {
    std::string method, query;
    int status;
    std::string body;
    // nullopt means that the header must be absent, which is a different expectation from an empty
    // value.
    std::optional<std::string> length, te;
  };
  // The two writes of "small" total 5 + 6 = 11 bytes and are sent with a computed length, while
  // the 2 x 1500 bytes of "big" go out chunked. HEAD repeats the length GET would give for "small"
  // and "bigcl", but for "empty" it states none where GET says 0. "status" shows that a bare
  // WriteHeader(201) still gets Content-Length: 0.
  const std::vector<Case> cases = {
      {"GET", "small", 200, "hello world", "11", std::nullopt},
      {"HEAD", "small", 200, "", "11", std::nullopt},
      {"GET", "empty", 200, "", "0", std::nullopt},
      {"HEAD", "empty", 200, "", std::nullopt, std::nullopt},
      {"GET", "big", 200, std::string(1500, 'a') + std::string(1500, 'b'), std::nullopt, "chunked"},
      {"GET", "bigcl", 200, std::string(3000, 'c'), "3000", std::nullopt},
      {"HEAD", "bigcl", 200, "", "3000", std::nullopt},
      {"GET", "204", 204, "", std::nullopt, std::nullopt},
      {"GET", "304", 304, "", std::nullopt, std::nullopt},
      {"GET", "status", 201, "", "0", std::nullopt},
  };
  // One client for the whole table, so that bytes left over from one answer would be read as the
  // start of the next.
  HttpClient c(srv.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.query);
    HttpResponse r = c.Do(tc.method, "/x?what=" + tc.query);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Length"), tc.length);
    EXPECT_EQ(r.Header("Transfer-Encoding"), tc.te);
    EXPECT_TRUE(r.Header("Date").has_value());
    EXPECT_FALSE(r.Header("X-Late").has_value());
    if (tc.query == "small" && tc.method == "GET") {
      // Looked up in the raw text, because the point is the exact bytes of the header line.
      EXPECT_NE(r.raw.find("\r\nX-Kv-Index-Warning: line1  line2\r\n"), std::string::npos) << r.raw;
    }
  }
  // The same connection served every case: HEAD, 204 and 304 left no stray bytes.
  EXPECT_EQ(c.Do("GET", "/x?what=small").body, "hello world");
}

TEST(ServerFramingTest, SendFileWithLengthChunkedAndSmall) {
  ondrel::testing::TempDir dir;
  std::string big(300000, '\0');
  // A repeating alphabet makes a wrong file offset visible: a shift by anything but a multiple of
  // 26 changes the bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ondrel::testing::WriteFile(dir / "f", big);
  std::string path = dir / "f";
  // `big` is captured by reference and is declared before the server, so it is still alive
  // whenever the handler runs.
  TestServer srv([path, &big](ResponseWriter& w, Request& r) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string mode = r.query.Get("mode");
    Error e;
    if (mode == "length") {
      // Skipping the first 10 bytes leaves 299990, and the declared length has to match what
      // SendFile is asked to send.
      w.header().Set("Content-Length", std::to_string(big.size() - 10));
      e = w.SendFile(fd, 10, big.size() - 10);
    } else if (mode == "chunked") {
      (void)w.Write("head:");
      // The earlier write without a declared length is what leads to chunked framing, so the file
      // content has to follow "head:" within the same chunked body.
      e = w.SendFile(fd, 0, big.size());
    } else {
      // No length is set here; the client still expects Content-Length: 100, so it must come from
      // the size passed to SendFile.
      e = w.SendFile(fd, 5, 100);
    }
    // This also runs for the HEAD request, where SendFile has to report success although no file
    // content may be sent.
    EXPECT_TRUE(e.ok()) << e.message();
    ::close(fd);
  });
  HttpClient c(srv.port());
  HttpResponse r = c.Do("GET", "/?mode=length");
  EXPECT_EQ(r.body, big.substr(10));
  r = c.Do("GET", "/?mode=chunked");
  EXPECT_EQ(r.Header("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(r.body, "head:" + big);
  r = c.Do("GET", "/?mode=small");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "100");
  EXPECT_EQ(r.body, big.substr(5, 100));
  // HEAD announces the 299990 bytes without sending them. The GET that follows on the same client
  // would read file content as its status line if they had been sent.
  r = c.Do("HEAD", "/?mode=length");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(big.size() - 10));
  EXPECT_EQ(c.Do("GET", "/?mode=small").body, big.substr(5, 100));
}

TEST(ServerFramingTest, RequestFieldsReachTheHandler) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // Joins the fields with "|" so that one string comparison covers them together and a mismatch
    // shows which one is off.
    std::string out = r.method + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" +
                      r.query.Get("q") + "|" + r.query.Get("a") + "|" + r.host + "|" +
                      r.header.Get("x-custom") + "|" + std::to_string(r.versionMinor);
    (void)w.Write(out);
  });
  // In the path %20 becomes a space and %2F a slash, giving "//", while "+" stays as it is. In the
  // query "+" becomes a space and %2B a plus, so q reads "a b+c". Of the two values for `a`, Get
  // returns the first, and target and rawQuery keep the undecoded text.
  HttpResponse r = HttpDo(srv.port(), "PROPFIND", "/a%20b/%2Fc+d?q=a+b%2Bc&a=1&a=2", "",
                          {{"X-Custom", "v"}, {"Host", "example:81"}});
  EXPECT_EQ(r.body,
            "PROPFIND|/a%20b/%2Fc+d?q=a+b%2Bc&a=1&a=2|/a b//c+d|q=a+b%2Bc&a=1&a=2|a b+c|1|"
            "example:81|v|1");
  // HTTP/1.0 needs no Host and closes after the answer.
  std::string raw = RawExchange(srv.port(), "GET /x HTTP/1.0\r\n\r\n");
  // The status line names HTTP/1.1 even though the request was HTTP/1.0.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
}

// ---- refused before routing ----

TEST(ServerRefusalTest, MalformedRequestsGetExactAnswers) {
  // Counts entries into the handler, which shows that a refusal happened before any routing. It is
  // atomic because the handler runs on a server thread.
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  // Compared in full, so these refusals carry neither Date nor Content-Length; the close marks the
  // end of the body.
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string noHost =
      "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: missing required Host header";
  struct Case {
    std::string request, answer;
  };
  // In order: no valid request line, a space inside the target, a percent escape with non-hex
  // digits, one cut short after a single digit, a control byte in a header value, and a missing
  // Host. In "a\x01z" the letter z is not a hex digit, so the escape ends before it and the value
  // holds byte 0x01.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", bad},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Bad: a\x01z\r\n\r\n", bad},
      {"GET /a HTTP/1.1\r\n\r\n", noHost},
      // A bad request after a good one on the same connection.
      {"GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /%%% HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    std::string raw = RawExchange(srv.port(), tc.request);
    // The 200 prefix marks the mixed case. The good request's body "ok" must be followed directly
    // by the complete refusal, which shows that the first answer was finished before the second
    // request was judged.
    if (tc.answer.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_EQ(raw.rfind(tc.answer, 0), 0u) << raw;
      EXPECT_NE(raw.find("\r\n\r\nok" + bad), std::string::npos) << raw;
    } else {
      EXPECT_EQ(raw, tc.answer);
    }
  }
  // The one call is /ok from the last case; none of the malformed requests got through.
  EXPECT_EQ(calls.load(), 1);

  // Each filler line is 8 + 1000 + 2 = 1010 bytes, and the loop runs until the header passes 1 MiB
  // by at least 50000 bytes. The whole request is well formed, so size is the sole reason to
  // refuse it.
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (huge.size() < (1u << 20) + 50000) huge += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  huge += "\r\n";
  EXPECT_EQ(RawExchange(srv.port(), huge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");

  // The server answers "OPTIONS *" itself, which the unchanged call count below confirms.
  // Connection: close is needed for RawExchange to return promptly.
  std::string options = RawExchange(srv.port(),
                                    "OPTIONS * HTTP/1.1\r\nHost: x\r\n"
                                    "Connection: close\r\n\r\n");
  EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << options;
  EXPECT_NE(options.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerRefusalTest, HeadRefusalsCarryNoBody) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  // Ends with the blank line that closes the header block. Comparing a whole answer with text
  // ending in `ct` therefore proves that not one body byte follows.
  const std::string ct = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  std::string huge = "HEAD / HTTP/1.1\r\nHost: x\r\n";
  while (huge.size() < (1u << 20) + 50000) huge += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  huge += "\r\n";
  struct Case {
    std::string request, answer;
  };
  // The method has to be recognised even when the request is refused during parsing: with a bad
  // target, a bad header, an oversized header, or an empty line ahead of the request line. HEADX
  // guards against matching by prefix; it is a different method and keeps its body.
  const std::vector<Case> cases = {
      {"HEAD /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request" + ct},
      {"HEAD /a b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request" + ct},
      {"\r\nHEAD /a HTTP/1.1\r\nHost: x\r\nX-Bad: a\x01z\r\n\r\n", "HTTP/1.1 400 Bad Request" + ct},
      {"HEAD /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header" + ct},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + ct},
      {huge, "HTTP/1.1 431 Request Header Fields Too Large" + ct},
      // Only HEAD loses the body.
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + ct + "400 Bad Request"},
      {"HEADX /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + ct + "400 Bad Request"},
  };
  for (const Case& tc : cases) {
    // Cut to 60 characters so that a failure in the oversized case doesn't print more than a
    // megabyte.
    SCOPED_TRACE(tc.request.substr(0, 60));
    EXPECT_EQ(RawExchange(srv.port(), tc.request), tc.answer);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerRefusalTest, TransferCodingsOtherThanChunkedAre501) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body.ok() ? "got " + *body : "error");
  });
  // A coding the server can't decode leaves it unable to tell where the body ends, so the answer
  // comes with Connection: close.
  const std::string notImplemented =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n501 Not Implemented";
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  // Having "chunked" last is not enough: any further coding leads to refusal, and so does
  // "chunked" given twice. Two separate fields count as one list, so gzip followed by chunked on
  // its own line is refused like "gzip, chunked".
  const std::vector<std::string> refused = {
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: x-custom ,chunked\r\n",
  };
  for (const std::string& te : refused) {
    SCOPED_TRACE(te);
    EXPECT_EQ(RawExchange(srv.port(), "PUT /v HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + chunks),
              notImplemented);
  }
  // A field without any coding is malformed.
  for (const char* te : {"", " ", ", ,"}) {
    SCOPED_TRACE(te);
    // Checks the status line prefix alone. The Content-Length: 0 beside the empty coding list must
    // not rescue the request.
    EXPECT_EQ(RawExchange(srv.port(), std::string("PUT /v HTTP/1.1\r\nHost: x\r\n"
                                                  "Transfer-Encoding:") +
                                          te + "\r\nContent-Length: 0\r\n\r\n")
                  .rfind("HTTP/1.1 400 Bad Request\r\n", 0),
              0u);
  }
  // Neither the 501 nor the 400 cases may reach the handler, so this has to be checked before the
  // accepted spellings below raise the count.
  EXPECT_EQ(calls.load(), 0);
  // "chunked" alone, in any case and with blanks around it, is read.
  for (const char* te : {"chunked", "Chunked", " chunked "}) {
    SCOPED_TRACE(te);
    HttpClient c(srv.port());
    // No space follows the colon in the literal, so the first two values touch it directly and the
    // third brings its own blanks.
    c.SendRaw(std::string("PUT /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:") + te + "\r\n\r\n" +
              chunks);
    EXPECT_EQ(c.ReadResponse().body, "got hello");
  }
}

TEST(ServerRequestFramingTest, TrailerFieldsDoNotChangeFramingAndTheNextRequestIsAnswered) {
  std::vector<std::string> seen;  // the server runs one request at a time here
  std::mutex mu;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    std::string body = "unread";
    // On /ignore the handler leaves the body alone, so the server itself has to consume the chunks
    // and the trailer before it can find the next request.
    if (r.path != "/ignore") {
      auto b = r.ReadBody(1 << 20);
      body = b.ok() ? *b : "error: " + b.error().message();
    }
    {
      std::lock_guard lk(mu);
      seen.push_back(r.path + " " + body);
    }
    (void)w.Write(body);
  });
  const std::vector<std::string> trailers = {
      "",
      "Content-Length: 5\r\n",
      "Content-Length: 100000\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: gzip\r\nX-Checksum: abc\r\n",
      "X-Empty:\r\n",
  };
  for (const char* path : {"/read", "/ignore"}) {
    for (const std::string& t : trailers) {
      SCOPED_TRACE(std::string(path) + " trailer: " + t);
      HttpClient c(srv.port(), 5s);
      // The trailer text goes between the final "0" chunk and the blank line, with a second
      // request right behind it. If "Content-Length: 5" from a trailer were applied as framing,
      // the server would swallow the beginning of "GET /next" or wait for bytes that don't come.
      c.SendRaw(std::string("POST ") + path +
                " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n2\r\nde\r\n0\r\n" +
                t + "\r\nGET /next HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
      HttpResponse first = c.ReadResponse();
      EXPECT_EQ(first.status, 200);
      // The chunks "abc" and "de" join to "abcde", while /ignore answers with the handler's
      // initial "unread".
      EXPECT_EQ(first.body, std::string(path) == "/read" ? "abcde" : "unread");
      // The absence of a Connection header shows that the server means to keep the connection
      // after such a trailer.
      EXPECT_FALSE(first.Header("Connection").has_value());
      HttpResponse next = c.ReadResponse();
      EXPECT_EQ(next.status, 200);
      // "hi" is the second request's own 2-byte body, so reading it back proves that both its
      // header and its body were found at the right place.
      EXPECT_EQ(next.body, "hi");
    }
  }
  // A body split so that the trailer arrives in pieces.
  HttpClient c(srv.port(), 5s);
  c.SendRaw("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n");
  std::this_thread::sleep_for(50ms);
  // The cut falls inside the field name, so the trailer parser has to keep the partial line until
  // the rest arrives. The pauses before and after make it likely that the pieces are read
  // separately.
  c.SendRaw("0\r\nContent-Len");
  std::this_thread::sleep_for(50ms);
  c.SendRaw("gth: 9\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n!");
  EXPECT_EQ(c.ReadResponse().body, "wxyz");
  EXPECT_EQ(c.ReadResponse().body, "!");
}

TEST(ServerRequestFramingTest, MalformedChunkedBodyIs400) {
  // The handler has two ways to react to a failed body read. On /own it answers 400 itself and
  // that answer is kept; elsewhere it answers 500 with the error text, and the client must still
  // see a 400 with a fixed message, since the fault lies in the request.
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (r.path == "/own") {  // a handler's own client-error answer stays
      if (body.failed()) return JSONError(w, 400, "invalid body");
    }
    // As a handler that takes any failure of its body for its own fault.
    if (body.failed()) return PlainError(w, body.error().message(), 500);
    (void)w.Write("got " + *body);
  });
  const std::string prefix = "PUT /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last three break in the trailer, after the data "abc" has been decoded in full. ReadBody
  // must fail there too, otherwise the handler would answer "got abc".
  const std::vector<std::string> bodies = {
      "zz\r\nabc\r\n0\r\n\r\n",             // not a chunk size
      "3\r\nabcdef\r\n0\r\n\r\n",           // data longer than its size
      "3;=x\r\nabc\r\n0\r\n\r\n",           // broken extension
      "3\r\nabc\r\n0\r\nno colon\r\n\r\n",  // broken trailer line
      "3\r\nabc\r\n0\r\n: empty\r\n\r\n",
      "3\r\nabc\r\n0\r\nX: a\x01\r\n\r\n",
  };
  for (const std::string& b : bodies) {
    SCOPED_TRACE(b);
    HttpClient c(srv.port(), 5s);
    c.SendRaw(prefix + b);
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "malformed request body\n");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection").value_or(""), "close");
    // After broken chunk framing the start of a next request can't be located, so the connection
    // can't be reused.
    EXPECT_TRUE(c.ClosedByPeer());
  }
  HttpClient c(srv.port(), 5s);
  c.SendRaw("PUT /own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("invalid body"), std::string::npos) << r.body;
}

// ---- bodies ----

TEST(ServerBodyTest, StreamsA200MBBodyWithoutHoldingIt) {
  // 200 x 1048576 = 209715200 bytes.
  constexpr size_t kSize = 200u << 20;
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::vector<char> buf(1 << 16);
    uint64_t total = 0, sum = 0;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      // ASSERT_TRUE returns from the enclosing function on failure, which is allowed here because
      // the lambda returns void.
      ASSERT_TRUE(n.ok()) << n.error().message();
      // A successful read of 0 bytes marks the end of the body; a failure is reported through `n`
      // instead.
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    (void)w.Write(std::to_string(total) + " " + std::to_string(sum));
  });
  // Client and server share this process, so the measurement covers both. The client adds just its
  // 1 MiB chunk, which it sends again and again.
  long before = RssKiB();
  HttpClient c(srv.port(), 60s);
  std::string chunk(1 << 20, '\x01');
  c.SendRaw("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  for (size_t sent = 0; sent < kSize; sent += chunk.size()) c.SendRaw(chunk);
  HttpResponse r = c.ReadResponse();
  // Each byte has the value 1, so the sum equals the count. A lost byte changes both numbers, a
  // corrupted one the sum.
  EXPECT_EQ(r.body, std::to_string(kSize) + " " + std::to_string(kSize));
  // Both sides are in KiB, so the bound is 64 MiB, under a third of the body. The margin leaves
  // room for buffers and allocator growth.
  EXPECT_LT(RssKiB() - before, 64 * 1024) << "the body was held in memory";

  // Chunked request bodies decode the same way.
  c.SendRaw(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n\x01\x01\x01\r\n2;ext=1\r\n\x02\x02\r\n0\r\n\r\n");
  // Three bytes of value 1 and two of value 2 make 5 bytes with the sum 7. The chunk extension
  // ";ext=1" must not be counted as data.
  EXPECT_EQ(c.ReadResponse().body, "5 7");
}

TEST(ServerBodyTest, ReadBodyLimitsExpectContinueAndUnreadBodies) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") {
      (void)w.Write("ignored");
      return;
    }
    bool truncated = false;
    // A body over the limit isn't an error: the first 8 bytes are returned and the flag is set.
    // "12345678" fits exactly and is whole, while "123456789" loses its last byte.
    auto body = r.ReadBody(8, &truncated);
    ASSERT_TRUE(body.ok());
    (void)w.Write(*body + (truncated ? " truncated" : " whole"));
  });
  HttpClient c(srv.port());
  EXPECT_EQ(c.Do("POST", "/read", "12345678").body, "12345678 whole");
  EXPECT_EQ(c.Do("POST", "/read", "123456789").body, "12345678 truncated");
  // A small unread body is discarded and the connection kept.
  EXPECT_EQ(c.Do("POST", "/ignore", "abc").body, "ignored");
  // Works only if the unread "abc" was taken off the connection; otherwise those bytes would
  // precede this request line.
  EXPECT_EQ(c.Do("POST", "/read", "again").body, "again whole");

  // 100-continue: the interim answer comes once the handler reads.
  c.SendRaw("PUT /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The body is held back until the interim answer has been read, so a server that waited for data
  // first would get stuck here.
  HttpResponse interim = c.ReadResponse();
  EXPECT_EQ(interim.status, 100);
  c.SendRaw("data");
  EXPECT_EQ(c.ReadResponse().body, "data whole");

  // A large unread body ends the connection after the answer.
  HttpClient big(srv.port());
  // Announces 10000000 bytes but sends 1048576. The answer must therefore come without waiting for
  // the rest, and reading the remainder just to keep the connection isn't worth it.
  big.SendRaw("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
              std::string(1 << 20, 'x'));
  HttpResponse r = big.ReadResponse();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.Header("Connection").value_or(""), "close");
}

TEST(ServerBodyTest, ClientVanishingMidBodyOrStallingDoesNotHang) {
  // A promise accepts one value, so /up may be requested once in this test.
  std::promise<std::string> readErr;
  auto readErrF = readErr.get_future();
  TestServer srv(
      [&readErr](ResponseWriter& w, Request& r) {
        if (r.path == "/up") {
          auto body = r.ReadBody(1 << 20);
          readErr.set_value(body.ok() ? "no error" : body.error().message());
          return;
        }
        (void)w.Write("alive");
      },
      Short(300ms));
  {
    // The client's scope ends right after sending, which closes the socket with 13 of the
    // announced 100000 bytes delivered.
    HttpClient c(srv.port());
    c.SendRaw("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nonly a little");
  }
  // Waiting with a bound turns a handler stuck in its read into a failed assertion.
  ASSERT_EQ(readErrF.wait_for(10s), std::future_status::ready);
  // The close arrives well inside the 300 ms read limit, so the error has to be the early end of
  // the stream and not a timeout.
  EXPECT_EQ(readErrF.get(), "unexpected EOF");

  // A header that never completes: the read limit closes the connection without an answer.
  HttpClient slow(srv.port(), 10s);
  slow.SendRaw("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(slow.ReadUntilClose(), "");
  // The vanished and the stalled client must not have cost the server its ability to answer
  // others.
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "alive");
}

// ---- connections ----

TEST(ServerConnectionTest, KeepAliveReusesOneConnectionAndPipelines) {
  // The remote address includes the client's port, so an equal prefix in later answers proves that
  // the same connection was used.
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.remoteAddr + r.path); },
                 Short(2s, 2s, 300ms));
  HttpClient c(srv.port());
  std::string first = c.Do("GET", "/1").body;
  ASSERT_FALSE(first.empty());
  // Drops the two characters "/1" and leaves the address with its port.
  std::string addr = first.substr(0, first.size() - 2);
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(c.Do("GET", "/2").body, addr + "/2");
  // Long enough for the connection to go back to waiting for its next request.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(c.Do("GET", "/3").body, addr + "/3");
  // Both requests leave in one send, so the second is already buffered while the first is handled.
  // Answers have to come back in request order.
  c.SendRaw("GET /4 HTTP/1.1\r\nHost: x\r\n\r\nGET /5 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, addr + "/4");
  EXPECT_EQ(c.ReadResponse().body, addr + "/5");
  // Past the idle limit the server closes the connection.
  EXPECT_EQ(c.ReadUntilClose(), "");
}

// A client that ends its side after a request (on a fresh connection, and after earlier
// requests had read the socket dry) gets its answer and then the close at once, not at the
// idle limit; so does one that half-closes while the connection waits for its next request.
TEST(ServerConnectionTest, HalfCloseAfterRequestEndsTheConnectionAfterTheAnswer) {
  // With 30 s limits, a close seen by a client limited to 5 s can't come from a timeout; it has to
  // be the reaction to the half-close.
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("r" + r.path); },
                 Short(30s, 30s, 30s));
  // 0 covers a fresh connection, 1 and 3 a connection that has already gone through the wait for a
  // next request.
  for (int earlier : {0, 1, 3}) {
    HttpClient c(srv.port(), 5s);
    for (int i = 0; i < earlier; ++i) ASSERT_EQ(c.Do("GET", "/k").body, "r/k");
    c.SendRaw("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
    c.HalfClose();
    EXPECT_EQ(c.ReadResponse().body, "r/last") << earlier;
    EXPECT_TRUE(c.ClosedByPeer()) << earlier;
  }
  HttpClient idle(srv.port(), 5s);
  ASSERT_EQ(idle.Do("GET", "/k").body, "r/k");
  std::this_thread::sleep_for(100ms);  // the connection waits for its next request
  idle.HalfClose();
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(ServerConnectionTest, OutOfDescriptorsIdleConnectionsMakeRoomForANewClient) {
#if defined(__SANITIZE_ADDRESS__)
  // That build checks dynamic types with UndefinedBehaviorSanitizer, which probes memory through
  // a pipe: with every descriptor taken the probe fails and reports a false "invalid vptr". The
  // ThreadSanitizer and release builds run this test.
  GTEST_SKIP() << "the sanitizer's type check needs descriptors";
#endif
  // The 60 s idle limit keeps the held connections from expiring during the test, so room can come
  // only from the server giving some up early.
  ServerOptions o = Short(2s, 2s, 60s);
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int used = 0;
  // F_GETFD fails for a number that isn't open, so this counts the descriptors in use below 4096.
  for (int fd = 0; fd < 4096; ++fd) used += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  rlimit low = old;
  // Leaves about 400 free descriptors. A connection takes two of them, its client and its server
  // end, so roughly 200 connections fill the process.
  low.rlim_cur = static_cast<rlim_t>(used + 400);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Idle connections until this process (client and server side) has no descriptor left.
  std::vector<int> held;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // Failing to get a socket is the expected way out of this loop: it means that the descriptors
    // have run out.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    held.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    if (held.size() % 64 == 0) std::this_thread::sleep_for(5ms);  // let the server accept
  }
  // A connect can succeed in the kernel before the server accepts it, so the server gets time to
  // take its remaining connections and use up descriptors.
  std::this_thread::sleep_for(200ms);
  // One descriptor for the new client; every other one is taken.
  ::close(held.back());
  held.pop_back();
  HttpClient c(srv.port(), 10s);
  std::vector<int> filler;
  // Takes up whatever is still free after the new client has its socket. Without this the server
  // could accept the client from a leftover descriptor and wouldn't need to close an idle
  // connection.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

  HttpResponse r = c.Do("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  for (int fd : filler) ::close(fd);
  for (int fd : held) ::close(fd);
  // The limit applies to the whole process, so it has to be restored for the tests that follow.
  // The descriptors are released first.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Guards against a hollow pass: had the loop stopped early, the server would not have been full
  // of idle connections.
  EXPECT_GT(held.size(), 100u);
}

TEST(ServerConnectionTest, ThousandConcurrentConnections) {
  constexpr int kConns = 1000;
  std::atomic<int> inside{0}, peak{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    int now = ++inside;
    int p = peak.load();
    // Raises the peak without a lock. A failed exchange reloads `p`, so the loop ends once this
    // thread has stored its value or another has stored one at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // A handler that waits (here for a timer) frees its thread for the others meanwhile.
    Event never;
    // Nothing sets this event, so the wait ends at its deadline. The 200 ms give the requests time
    // to overlap.
    never.WaitUntil(std::chrono::steady_clock::now() + 200ms);
    --inside;
    (void)w.Write("r" + r.path);
  });
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<HttpClient>(srv.port()));
  for (int i = 0; i < kConns; ++i) {
    // The requests are all sent before the first answer is read; reading in the same loop would
    // run them one after another.
    clients[i]->SendRaw("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int ok = 0;
  for (int i = 0; i < kConns; ++i) {
    HttpResponse r = clients[i]->ReadResponse();
    if (r.status == 200 && r.body == "r/" + std::to_string(i)) ++ok;
  }
  EXPECT_EQ(ok, kConns);
  // Far more handlers than cores ran at once.
  EXPECT_GT(peak.load(), 100);
}

// ---- limits and shut-down ----

TEST(ServerLimitTest, WriteLimitDropsTheAnswerUnlessRestarted) {
  // The write limit is 1 s. /slow writes after 1.4 s and is too late. /reset also takes 1.2 s in
  // total, but restarts the limit at 0.6 s and so writes 0.6 s into a new one.
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // Margins of 400 ms and more either way, for a loaded machine.
        if (r.path == "/slow") {
          std::this_thread::sleep_for(1400ms);
          (void)w.Write("late");
        } else if (r.path == "/reset") {
          std::this_thread::sleep_for(600ms);
          w.ResetWriteDeadline();
          std::this_thread::sleep_for(600ms);
          (void)w.Write("in time");
        } else {
          (void)w.Write("quick");
        }
      },
      Short(5s, 1s));
  // Not even a status line may arrive: the client sees a bare close.
  EXPECT_EQ(RawExchange(srv.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/reset").body, "in time");
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/q").body, "quick");
}

TEST(ServerShutdownTest, WaitsForRunningRequestsAndClosesIdleOnes) {
  std::promise<void> started;
  auto startedF = started.get_future();
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      // Signals that the handler is running. It may happen once, because a second set_value would
      // throw.
      started.set_value();
      std::this_thread::sleep_for(300ms);
    }
    (void)w.Write("done");
  });
  HttpClient idle(srv.port());
  EXPECT_EQ(idle.Do("GET", "/").body, "done");
  // Runs on its own thread because the request has to be in progress while this thread calls
  // Shutdown.
  auto slow = std::async(std::launch::async, [&] { return HttpDo(srv.port(), "GET", "/slow"); });
  ASSERT_EQ(startedF.wait_for(5s), std::future_status::ready);
  Error e = srv.server().Shutdown(5s);
  EXPECT_TRUE(e.ok()) << e.message();
  HttpResponse r = slow.get();
  EXPECT_EQ(r.body, "done");
  // The running request is answered in full, and the header tells its client that the connection
  // won't be reused.
  EXPECT_EQ(r.Header("Connection").value_or(""), "close");
  // The idle connection is closed without any further bytes.
  EXPECT_EQ(idle.ReadUntilClose(), "");
  Error served = srv.Stop();
  // The serving loop reports an orderly shutdown as an error with this text, the same one that
  // ServerClosed() gives.
  EXPECT_EQ(served.message(), "http: Server closed");
  EXPECT_EQ(Server::ServerClosed().message(), "http: Server closed");
}

TEST(ServerShutdownTest, GraceRunsOutWithContextDeadlineExceeded) {
  std::promise<void> started;
  auto startedF = started.get_future();
  TestServer srv([&](ResponseWriter& w, Request&) {
    started.set_value();
    std::this_thread::sleep_for(1s);
    (void)w.Write("late");
  });
  auto slow = std::async(std::launch::async, [&] { return HttpDo(srv.port(), "GET", "/"); });
  ASSERT_EQ(startedF.wait_for(5s), std::future_status::ready);
  // 100 ms of grace against a handler that sleeps for 1 s, so the wait has to give up while the
  // request is still running.
  Error e = srv.server().Shutdown(100ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  // The answer isn't checked; this joins the client task before the server it refers to is
  // destroyed.
  slow.get();
}

TEST(ServerListenTest, BindErrorText) {
  TestServer first([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  // Reuses the port that the first server is listening on, which makes the bind fail.
  o.address = "127.0.0.1:" + std::to_string(first.port());
  o.handler = [](ResponseWriter&, Request&) {};
  Server second(o);
  EXPECT_EQ(second.ListenAndServe().message(),
            "listen tcp " + o.address + ": bind: address already in use");
}

TEST(ServerListenTest, StartReturnsOnceListeningOrWithTheBindError) {
  ServerOptions o;
  // Port 0 lets the system choose a free port, which Port() reports after Start.
  o.address = "127.0.0.1:0";
  o.handler = [](ResponseWriter& w, Request&) { (void)w.Write("up"); };
  Server first(o);
  ASSERT_TRUE(first.Start().ok());
  // Listening when Start returns: no wait for the port.
  ASSERT_NE(first.Port(), 0);
  EXPECT_EQ(HttpDo(first.Port(), "GET", "/").body, "up");
  // A server that has been started can't be started again, not even while it is running; the
  // result is the same error as after a shutdown.
  EXPECT_EQ(first.Start(), Server::ServerClosed());

  ServerOptions taken = o;
  taken.address = "127.0.0.1:" + std::to_string(first.Port());
  Server second(taken);
  Error err = second.Start();
  EXPECT_EQ(err.message(), "listen tcp " + taken.address + ": bind: address already in use");
  EXPECT_TRUE(err.Is(ErrorCode::kUnavailable));
  // A failed bind leaves no port behind, and Shutdown on a server that isn't listening succeeds.
  EXPECT_EQ(second.Port(), 0);
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(1)).ok());

  EXPECT_TRUE(first.Shutdown(std::chrono::seconds(5)).ok());
  // Shutdown is final: the object can't be started a second time.
  EXPECT_EQ(first.Start(), Server::ServerClosed());
}

TEST(ServerHandlerTest, ExceptionBecomesInternalServerError) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // Set ahead of the throw, so the missing X-Before below shows that the 500 answer discards
    // what the handler had prepared.
    w.header().Set("X-Before", "1");
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  HttpClient c(srv.port());
  HttpResponse r = c.Do("GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_FALSE(r.Header("X-Before").has_value());
  // A fresh client shows that the exception stayed within its request and the server goes on
  // serving.
  EXPECT_EQ(HttpDo(srv.port(), "GET", "/").body, "fine");
}

// ---- limits on file bodies: lack of progress, not the whole transfer ----

// A raw client socket with a small receive buffer, so that a slow reader holds the server back.
class SlowPeer {
 public:
  explicit SlowPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the receive window is negotiated while the connection is set up.
    // A small buffer fills quickly and makes the sender feel the reader's pace.
    int rcv = 64 * 1024;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // A receive that gets nothing for 10 s fails, so ReadPaced returns instead of blocking
    // forever.
    timeval tv{10, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~SlowPeer() { ::close(fd_); }
  // False once the server has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
      // SIGPIPE would end the test process. A send may also take just part of the data, hence the
      // loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the end of the stream, at most `chunk` bytes every `pause` (after `stall`
  // first). Returns everything received.
  std::string ReadPaced(size_t chunk, std::chrono::milliseconds pause,
                        std::chrono::milliseconds stall = 0ms) {
    std::string got;
    std::this_thread::sleep_for(stall);
    std::string buf(chunk, '\0');
    for (;;) {
      size_t have = 0;
      // Collects a full chunk before pausing, so the rate is chunk / pause however the data is
      // split up on arrival.
      while (have < chunk) {
        ssize_t n = ::recv(fd_, buf.data() + have, chunk - have, 0);
        // The end of the stream, an error and the 10 s receive limit end up here alike. The partly
        // filled chunk is included in the result.
        if (n <= 0) return got + buf.substr(0, have);
        have += static_cast<size_t>(n);
      }
      got.append(buf, 0, have);
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  int fd_ = -1;
};

size_t BodySize(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  // The 4 skips the blank line's CR LF CR LF. Everything behind it counts, so a chunked answer
  // measures larger than its content.
  return at == std::string::npos ? 0 : answer.size() - at - 4;
}

TEST(ServerProgressLimitTest, FileAnswerToASlowSteadyReaderGoesOutWholeAStalledOneIsCut) {
  ondrel::testing::TempDir dir;
  // 16 MiB, far more than the client's receive buffer, so the server can't hand the file over in
  // one go and has to wait for the reader.
  const size_t size = 16u << 20;
  {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    ondrel::testing::WriteFile(dir / "f", data);
  }
  std::string path = dir / "f";
  std::promise<std::string> stalledErr;
  TestServer srv(
      [path, size, &stalledErr](ResponseWriter& w, Request& r) {
        int fd = ::open(path.c_str(), O_RDONLY);
        // The stalling request names no framing and so takes the Content-Length path.
        if (r.query.Get("framing") != "chunked") {
          w.header().Set("Content-Length", std::to_string(size));
        }
        Error e = w.SendFile(fd, 0, size);
        ::close(fd);
        // Only the stalling request reports through the promise, which can be set once; the two
        // steady ones check their result in place.
        if (r.query.Get("reader") == "stalls") {
          stalledErr.set_value(e.ok() ? "no error" : e.message());
        } else {
          EXPECT_TRUE(e.ok()) << e.message();
        }
      },
      Short(5s, 1s));
  // About 3.2 s at 5 MiB/s, each read within 50 ms of the last: three times the write limit.
  for (std::string framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    SlowPeer c(srv.port());
    // Connection: close gives ReadPaced an end of stream to stop at.
    ASSERT_TRUE(c.Send("GET /?reader=steady&framing=" + framing +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer = c.ReadPaced(256 * 1024, 50ms);
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
    if (framing == "length") {
      EXPECT_EQ(BodySize(answer), size);
    } else {
      EXPECT_GT(BodySize(answer), size);  // with the chunk framing
      // The final zero-size chunk shows that the answer was completed and not cut off.
      EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n"));
    }
  }
  // A reader that stops is cut off after about the limit without progress.
  SlowPeer c(srv.port());
  ASSERT_TRUE(c.Send("GET /?reader=stalls HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto errF = stalledErr.get_future();
  // Nothing is read from the socket until the handler has reported, so the buffers stay full and
  // SendFile makes no progress.
  ASSERT_EQ(errF.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(errF.get(), "i/o timeout");
  // Reads what was already in the buffers when the server gave up, which has to be less than the
  // file.
  EXPECT_LT(BodySize(c.ReadPaced(1 << 20, 0ms)), size);
}

TEST(ServerProgressLimitTest, UploadTricklingInSteadilyCompletesAStalledOneIsCut) {
  std::promise<std::string> result;
  TestServer srv(
      [&result](ResponseWriter& w, Request& r) {
        // Changes what the read limit measures: the time without new data instead of the time for
        // the whole body.
        r.body->LimitByProgress();
        char buf[65536];
        size_t total = 0;
        for (;;) {
          auto n = r.body->Read(buf, sizeof buf);
          if (n.failed()) {
            result.set_value(n.error().message());
            return;
          }
          if (*n == 0) break;
          total += *n;
        }
        result.set_value("read " + std::to_string(total));
        w.WriteHeader(201);
        (void)w.Write(std::to_string(total));
      },
      Short(1s, 1s));
  const std::string piece(64 * 1024, 'u');
  struct Case {
    std::string name, head;
    size_t pieces;       // sent 50 ms apart
    bool stallsAfter;    // then sends nothing more
    std::string result;  // what the handler's body read ended with
    std::string answer;  // the start of what the client got
  };
  // 48 x 65536 = 3145728 bytes. The stalling case announces the same length but stops after 20
  // pieces, 1310720 bytes.
  const std::string len = "Content-Length: " + std::to_string(48 * piece.size()) + "\r\n";
  const Case cases[] = {
      // 48 pieces take about 2.4 s: well past the 1 s limit, but never a pause of it.
      {"length", "PUT /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + len, 48, false,
       "read 3145728", "HTTP/1.1 201 Created\r\n"},
      {"stalls", "PUT /up HTTP/1.1\r\nHost: x\r\n" + len, 20, true, "i/o timeout", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A promise takes one value, so each case installs a new one. This has to happen before the
    // request is sent, since the handler reaches the promise through a reference.
    result = std::promise<std::string>();
    SlowPeer c(srv.port());
    ASSERT_TRUE(c.Send(tc.head + "\r\n"));
    for (size_t i = 0; i < tc.pieces; ++i) {
      ASSERT_TRUE(c.Send(piece));
      std::this_thread::sleep_for(50ms);
    }
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(f.get(), tc.result);
    std::string answer = c.ReadPaced(1, 0ms);
    EXPECT_TRUE(answer.starts_with(tc.answer)) << answer;
    // Every string starts with the empty string, so the check above proves nothing for the stalled
    // case; this one requires that no byte was sent.
    if (tc.answer.empty()) {
      EXPECT_EQ(answer, "");
    }
  }
}

// Only a body its handler reads as a file is limited by progress; every other body, of any
// method, length or framing, keeps the request's limit.
TEST(ServerProgressLimitTest, OnlyBodiesReadAsFilesAreLimitedByProgress) {
  std::promise<std::string> result;
  TestServer srv(
      [&result](ResponseWriter& w, Request& r) {
        // The path is all that differs between the cut and the completed cases; both use the same
        // ReadBody call.
        if (r.path == "/file") r.body->LimitByProgress();
        auto body = r.ReadBody(8u << 20);
        result.set_value(body.ok() ? "read " + std::to_string(body->size())
                                   : body.error().message());
        (void)w.Write("done");
      },
      Short(1s, 1s));
  struct Case {
    std::string name, head;
    std::string piece;
    size_t pieces;  // sent 100 ms apart, then the end
    std::string end;
    std::string result;
  };
  // Chunk sizes are hexadecimal: "1000" announces 4096 bytes. Twenty such pieces make the 81920
  // bytes expected for the chunked file.
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  const Case cases[] = {
      // A body trickling in for 2 s is still cut off by the request's 1 s limit.
      {"small PUT", "PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n", "x", 20, "",
       "i/o timeout"},
      {"small POST", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n", "x", 20, "",
       "i/o timeout"},
      {"chunked PUT", "PUT /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", chunk, 20,
       "0\r\n\r\n", "i/o timeout"},
      // Read as a file, a body of any size comes at the client's pace.
      {"small file", "PUT /file HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n", "x", 20, "",
       "read 20"},
      {"chunked file", "PUT /file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", chunk, 20,
       "0\r\n\r\n", "read 81920"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    result = std::promise<std::string>();
    SlowPeer c(srv.port());
    ASSERT_TRUE(c.Send(tc.head + "\r\n"));
    // In the cut cases the server may close while pieces are still being sent, so a failed Send
    // ends the loop and isn't an error. The verdict comes from the handler's result.
    bool open = true;
    for (size_t i = 0; i < tc.pieces && open; ++i) {
      open = c.Send(tc.piece);
      std::this_thread::sleep_for(100ms);
    }
    if (open) (void)c.Send(tc.end);
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(f.get(), tc.result);
  }
}

}  // namespace
}  // namespace ondrel::http
