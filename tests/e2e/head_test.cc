// HEAD and 405 answers of the running binary as outside tools see them: curl over real sockets,
// and raw bytes where what matters is that nothing follows the header.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/suite_service.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Whether a header's name begins with `prefix`, in any case.
bool HasHeaderStartingWith(const HttpResponse& a, const std::string& prefix) {
  for (const auto& [k, v] : a.headers) {
    if (strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
  }
  return false;
}

// Runs curl with `args` (no shell quoting needed: arguments are plain words and URLs).
HttpResponse Curl(const std::string& args) {
  return ParseCurlOutput(RunCommand("curl -s --max-time 20 " + args));
}

constexpr char kHeadProcessService[] = "head";

class HeadProcessTest : public SharedServiceTest<kHeadProcessService> {
 protected:
  void SetUp() override {
    SharedServiceTest::SetUp();
    if (HasFatalFailure()) return;
    auto& r = RedisServer::Get();
    if (!r.Running()) r.Start();
    r.FlushAll();
  }

  static std::string Url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  // Everything the server sends for a HEAD request on a closing connection.
  static std::string RawHead(const std::string& target) {
    HttpClient c(port_, 10s);
    c.SendRaw("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadUntilClose();
  }
};

// HEAD on GET routes answers with GET's status and headers, Content-Length included, and sends
// nothing after the header.
TEST_F(HeadProcessTest, HeadAnswersAsGetWithoutBody) {
  WriteFile(files_->path() + "/images/poster.jpg", "not really a jpeg");
  ASSERT_EQ(HttpDo(port_, "PUT", "/meta/h1",
                   R"({"title":"A & B","poster":"cid-p","posterPath":"images/poster.jpg"})")
                .status,
            200);
  struct Case {
    std::string target;
    std::vector<std::string> sameHeaders;  // besides Content-Length
  };
  const std::vector<Case> cases = {
      {"/health", {"Content-Type", "Access-Control-Allow-Origin"}},
      {"/meta/h1", {"Content-Type", "Access-Control-Allow-Origin"}},
      {"/meta/h1/title", {"Content-Type"}},
      {"/file/cid-p", {"Content-Type", "Last-Modified", "Accept-Ranges"}},
      {"/api/metadata/h1", {"Content-Type"}},
      {"/file/cid-none", {"Content-Type"}},  // a 404 of the handler, with its JSON length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse get = HttpDo(port_, "GET", c.target);
    HttpResponse head = Curl("-I " + Url(c.target));
    EXPECT_EQ(head.status, get.status);
    EXPECT_NE(head.status, 405);
    EXPECT_EQ(head.Header("Content-Length").value_or("?"), std::to_string(get.body.size()));
    for (const std::string& h : c.sameHeaders) {
      EXPECT_EQ(head.Header(h).value_or("?"), get.Header(h).value_or("!")) << h;
    }
    std::string raw = RawHead(c.target);
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(end + 4), "") << "body sent for HEAD";
  }
  HttpResponse poster = HttpDo(port_, "GET", "/file/cid-p");
  EXPECT_EQ(poster.body, "not really a jpeg");
  EXPECT_EQ(poster.Header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_TRUE(poster.Header("Last-Modified").has_value());
}

// A 405 names the methods the path takes, and stays empty, without CORS headers and unlogged.
TEST_F(HeadProcessTest, RefusedMethodsGetAllowAndNothingElse) {
  struct Case {
    std::string method, target, allow;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/health", "GET, HEAD"},
      {"OPTIONS", "/meta/h1", "GET, HEAD, PUT, PATCH, DELETE"},
      {"POST", "/meta", "GET, HEAD"},
      {"GET", "/data/h1", "HEAD"},
      {"PUT", "/file/cid", "GET, HEAD, POST"},
      {"PATCH", "/api/metadata/h1", "GET, HEAD, PUT, DELETE"},
      {"GET", "/api/mounts/m1/scan", "POST"},
      {"PATCH", "/meta/h1/_add/tags", "POST, GET, HEAD, PUT, DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse a = Curl("-i -X " + c.method + " " + Url(c.target));
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.Header("Allow").value_or(""), c.allow);
    EXPECT_EQ(a.Header("Content-Length").value_or("?"), "0");
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(HasHeaderStartingWith(a, "Access-Control-"));
  }
  // HEAD on a path that takes neither HEAD nor GET is refused like any other method.
  HttpResponse head = Curl("-I " + Url("/api/mounts/m1/mount"));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow").value_or(""), "POST");
  EXPECT_FALSE(HasHeaderStartingWith(head, "Access-Control-"));
  EXPECT_EQ(proc_->Stderr().find("[API] DELETE /health"), std::string::npos);
  EXPECT_EQ(proc_->Stderr().find("[API] OPTIONS /meta/h1"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::testing
