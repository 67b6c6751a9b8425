/*
 * Builds FramingInput values by hand, passes them to DecideFraming and compares the Framing that
 * comes back, with no server or socket involved. The table test looks at the decision alone. The
 * second test hands the decision on to AppendHead with the same headers, so it also covers how
 * both combine into the bytes of a response head.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::http {
namespace {

// One row: the handler's situation and the framing it must get.
struct Case {
  const char* name;
  int status;
  bool head;
  int version;
  bool keepAlive;
  bool final;
  // Absent and zero are different inputs: the 204 row declares 0 and expects that length to be
  // dropped, while rows with {} have nothing to drop.
  std::optional<uint64_t> declared;
  uint64_t written;
  const char* te;    // handler's Transfer-Encoding, "" for none
  const char* conn;  // handler's Connection, "" for none
  // expected
  bool chunked, addTE, dropCL, close;
  std::optional<uint64_t> addCL;
  bool keepAliveHeader;
};

TEST(FramingTest, DecisionTable) {
  // clang-format off
  const Case cases[] = {
      {"small final answer gets its length", 200, false, 11, true, true, {}, 5, "", "",
       false, false, false, false, 5, false},
      {"long answer without length goes chunked", 200, false, 11, true, false, {}, 4096, "", "",
       true, true, false, false, {}, false},
      {"declared length is kept", 200, false, 11, true, false, 10, 0, "", "", false, false, false,
       false, {}, false},
      {"HTTP/1.0 without length ends with the close", 200, false, 10, true, false, {}, 4096, "",
       "", false, false, false, true, {}, false},
      {"HTTP/1.0 keep-alive with length says so", 200, false, 10, true, true, {}, 3, "", "",
       false, false, false, false, 3, true},
      {"handler chunking drops its length", 200, false, 11, true, false, 10, 0, "chunked", "",
       true, false, true, false, {}, false},
      {"204 drops length and chunks", 204, false, 11, true, true, 0, 0, "chunked", "", false,
       false, true, false, {}, false},
      {"HEAD without body gets no length", 200, true, 11, true, true, {}, 0, "", "", false,
       false, false, false, {}, false},
      {"HEAD with a counted body gets its length", 200, true, 11, true, true, {}, 7, "", "",
       false, false, false, false, 7, false},
      {"Connection: close from the handler closes", 200, false, 11, true, true, {}, 1, "",
       "close", false, false, false, true, 1, false},
      {"request without keep-alive closes", 200, false, 11, false, true, {}, 1, "", "", false,
       false, false, true, 1, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // An empty string leaves the field out altogether, so those rows test a missing header and not
    // one with an empty value.
    if (*c.te) h.Set("Transfer-Encoding", c.te);
    if (*c.conn) h.Set("Connection", c.conn);
    FramingInput in;
    in.status = c.status;
    in.head = c.head;
    in.version = c.version;
    in.keepAlive = c.keepAlive;
    in.final = c.final;
    in.declared = c.declared;
    in.written = c.written;
    in.header = &h;
    Framing f = DecideFraming(in);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.addTransferEncoding, c.addTE);
    EXPECT_EQ(f.dropContentLength, c.dropCL);
    EXPECT_EQ(f.close, c.close);
    // Both sides are optionals, so {} in a row demands that no length is added and does not match
    // an added 0.
    EXPECT_EQ(f.addContentLength, c.addCL);
    EXPECT_EQ(f.addKeepAlive, c.keepAliveHeader);
  }
}

TEST(FramingTest, ShuttingDownClosesAndTheHeadIsWrittenExactly) {
  Headers h;
  h.Set("content-type", "text/plain");
  // CR and LF each come out as a space, giving two in a row, so the value cannot begin a header
  // line of its own.
  h.Set("X-Evil", "a\r\nInjected: 1");
  h.Set("Connection", "keep-alive");
  // A Date already in the headers is written as it stands, which lets the whole head be compared.
  // The second head below has none, so its check stops at "Date: ".
  h.Set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
  FramingInput in;
  in.final = true;
  in.written = 2;
  in.shutting = true;
  in.header = &h;
  Framing f = DecideFraming(in);
  EXPECT_TRUE(f.close);
  std::string out;
  AppendHead(out, 200, h, f);
  EXPECT_EQ(
      out,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Evil: a  Injected: 1\r\n"
      "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  out.clear();
  AppendHead(out, 299, Headers(), Framing());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("HTTP/1.1 299 status code 299\r\nDate: ", 0), 0u) << out;
}

}  // namespace
}  // namespace ondrel::http
