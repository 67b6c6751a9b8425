// WebDAV of the running binary with real clients: curl for exact answers and the request log,
// litmus for the protocol as a whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/suite_service.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& cmd, int* status = nullptr) { return RunCommand(cmd, status); }

bool have(const std::string& program) {
  return run("command -v " + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

constexpr char kWebdavProcessService[] = "dav";

class WebdavProcessTest : public SharedServiceTest<kWebdavProcessService> {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("ondrel-dav-work");
    SharedServiceTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    SharedServiceTest::TearDownTestSuite();
    delete work_;
  }

  // Quoted for the shell.
  static std::string url(const std::string& path) {
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
  }
  static std::string curl(const std::string& args) {
    return run("curl -sS --max-time 60 " + args + " 2>&1");
  }

  static inline TempDir* work_ = nullptr;
};

TEST_F(WebdavProcessTest, RoutesOptionsAndLog) {
  EXPECT_NE(proc_->Stderr().find("[API] WebDAV routes registered at /webdav/*"), std::string::npos);
  std::string head = curl("-i -X OPTIONS " + url("/webdav/"));
  for (const char* want :
       {"HTTP/1.1 200 OK\r\n",
        "Allow: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND\r\n", "Dav: 1, 2\r\n",
        "Ms-Author-Via: DAV\r\n", "Access-Control-Allow-Origin: *\r\n",
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n",
        "Access-Control-Allow-Headers: Content-Type\r\n", "Content-Length: 0\r\n"}) {
    EXPECT_NE(head.find(want), std::string::npos) << want << "\n" << head;
  }
  EXPECT_TRUE(proc_->WaitForLog("[WebDAV] OPTIONS /\n", 10s)) << proc_->Stderr();
  EXPECT_TRUE(proc_->WaitForLog("[API] OPTIONS /webdav/ ", 10s));
  // Any method name reaches the handler; one that nothing serves is refused by the delegate
  // and its error is logged with the full path.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X BREW " + url("/webdav")), "405");
  EXPECT_TRUE(proc_->WaitForLog("[WebDAV] BREW /webdav: unsupported method", 10s));
  // A line feed in a path cannot start a log line of its own.
  EXPECT_EQ(
      curl("-o /dev/null -w '%{http_code}' " + url("/webdav/x%0A2026/01/01%2000:00:00%20forged")),
      "404");
  EXPECT_TRUE(proc_->WaitForLog("[WebDAV] GET /x\\n2026/01/01 00:00:00 forged", 10s));
  EXPECT_EQ(proc_->Stderr().find("\n2026/01/01 00:00:00 forged"), std::string::npos);
}

TEST_F(WebdavProcessTest, CurlExactBodies) {
  std::string dir = files_->path() + "/curl";
  WriteFile(work_->path() + "/up.txt", "uploaded\n");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -T " + work_->path() + "/up.txt " +
                 url("/webdav/curl/a%20b&c.txt")),
            "201");
  EXPECT_EQ(ReadFile(dir + "/a b&c.txt"), "uploaded\n");
  EXPECT_EQ(curl(url("/webdav/curl/a%20b&c.txt")), "uploaded\n");
  ::utimensat(AT_FDCWD, (dir + "/a b&c.txt").c_str(),
              std::array<timespec, 2>{timespec{784111777, 0}, timespec{784111777, 0}}.data(), 0);
  EXPECT_EQ(curl(url("/webdav/curl")),
            "[{\"name\":\"a b\\u0026c.txt\",\"type\":\"file\",\"mtime\":\"1994-11-06T08:49:37Z\","
            "\"size\":9}]\n");
  EXPECT_EQ(curl("-X PROPFIND -H 'Depth: 0' " + url("/webdav/curl/a%20b&c.txt")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:multistatus xmlns:D=\"DAV:\">\n"
            "  <D:response>\n"
            "    <D:href>/webdav/curl/a%20b&amp;c.txt</D:href>\n"
            "    <D:propstat>\n"
            "      <D:prop>\n"
            "        <D:resourcetype></D:resourcetype>\n"
            "        <D:getcontentlength>9</D:getcontentlength>\n"
            "        <D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>\n"
            "      </D:prop>\n"
            "      <D:status>HTTP/1.1 200 OK</D:status>\n"
            "    </D:propstat>\n"
            "  </D:response>\n"
            "</D:multistatus>\n");
  EXPECT_EQ(curl("-X MKCOL " + url("/webdav/curl")), "Already exists\n");
  EXPECT_EQ(curl("-X MOVE " + url("/webdav/curl/a%20b&c.txt")), "Destination header required\n");
  EXPECT_EQ(curl("-X DELETE " + url("/webdav/curl/none")), "Not found\n");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X DELETE " + url("/webdav/")), "405");
  // Locks go to the delegate and answer with their token.
  std::string lock = curl(
      "-i -X LOCK -H 'Timeout: Second-100' --data "
      "'<lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope>"
      "<locktype><write/></locktype></lockinfo>' " +
      url("/webdav/curl/a%20b&c.txt"));
  EXPECT_NE(lock.find("HTTP/1.1 200 OK"), std::string::npos) << lock;
  EXPECT_NE(lock.find("Lock-Token: <opaquelocktoken:"), std::string::npos) << lock;
  EXPECT_NE(lock.find("<D:lockroot><D:href>/webdav/curl/a%20b&amp;c.txt</D:href></D:lockroot>"),
            std::string::npos);
}

// A 500 answer names files as the client does; the log keeps the host's full path.
TEST_F(WebdavProcessTest, ServerErrorBodiesHideTheFilesDirectory) {
  fs::create_directories(files_->path() + "/err/adir");
  EXPECT_EQ(curl("-w '%{http_code}' -X PUT --data x " + url("/webdav/err/adir")),
            "open /err/adir: is a directory\n500");
  EXPECT_TRUE(proc_->WaitForLog(
      "[WebDAV] Warning: open " + files_->path() + "/err/adir: is a directory", 10s))
      << proc_->Stderr();
}

// The bounds of the in-memory state hold at their defaults: a lock owner past 4 KiB is refused
// with 413, and dead properties past 64 KiB on one resource with 507 inside the multistatus;
// what an ordinary client sends still passes.
TEST_F(WebdavProcessTest, StateBoundsAnswerWithStandardStatuses) {
  fs::create_directories(files_->path() + "/bounds");
  WriteFile(files_->path() + "/bounds/f.txt", "x");
  auto lockInfo = [](const std::string& owner) {
    return "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype>"
           "<D:write/></D:locktype><D:owner><D:href>" +
           owner + "</D:href></D:owner></D:lockinfo>";
  };
  auto patch = [](const std::string& value) {
    return "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:note xmlns:Z=\"urn:z\">" + value +
           "</Z:note></D:prop></D:set></D:propertyupdate>";
  };
  const std::string body = work_->path() + "/bounds.xml";
  auto send = [&](const std::string& method, const std::string& content) {
    WriteFile(body, content);
    return curl("-w '\n%{http_code}' -X " + method + " --data-binary @" + body + " " +
                url("/webdav/bounds/f.txt"));
  };
  std::string over = send("PROPPATCH", patch(std::string(70 * 1024, 'v')));
  EXPECT_TRUE(over.ends_with("\n207")) << over.substr(0, 300);
  EXPECT_NE(over.find("<D:status>HTTP/1.1 507 Insufficient Storage</D:status>"), std::string::npos)
      << over.substr(0, 300);
  std::string fits = send("PROPPATCH", patch("a short note"));
  EXPECT_NE(fits.find("<D:status>HTTP/1.1 200 OK</D:status>"), std::string::npos) << fits;

  std::string big = send("LOCK", lockInfo(std::string(5000, 'o')));
  EXPECT_TRUE(big.ends_with("\n413")) << big;
  std::string normal = send("LOCK", lockInfo("mailto:someone@example.org"));
  EXPECT_TRUE(normal.ends_with("\n200")) << normal;
  EXPECT_TRUE(proc_->WaitForLog("[WebDAV] LOCK /webdav/bounds/f.txt: lock owner too large", 10s));
}

// An upload cut off by kill -9 leaves its temporary file; it is never listed, and the next
// start removes it, while a user's file of a similar name stays.
TEST(WebdavRestartTest, KilledUploadIsHiddenAndRemovedAtStart) {
  TempDir state("ondrel-dav-state"), files("ondrel-dav-files"), work("ondrel-dav-work");
  WriteFile(files.path() + "/up/.x.upload-0123456789ABCDEF", "mine");
  std::map<std::string, std::string> env = {
      {"REDIS_PORT", std::to_string(RedisServer::Get().port())},
      {"ONDREL_PATH", state.path()},
      {"FILES_PATH", files.path()},
      {"TZ", "UTC"}};
  int port = FreePort();
  env["ONDREL_HTTP_PORT"] = std::to_string(port);
  auto proc = StartOndrel(env);
  std::string base = "'http://127.0.0.1:" + std::to_string(port);
  // curl sends a part of the body and then waits: the upload is under way.
  std::string fifo = work.path() + "/body";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  run("(printf partial; sleep 20) </dev/null 2>/dev/null >" + fifo +
      " & curl -sS --max-time 30 -T - " + base + "/webdav/up/x' <" + fifo + " >/dev/null 2>&1 &");
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(files.path() + "/up")) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".x.upload-") && n != ".x.upload-0123456789ABCDEF") out.push_back(n);
    }
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (temporaries().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(temporaries().size(), 1u);
  std::string listing = run("curl -sS " + base + "/webdav/up'");
  std::string props = run("curl -sS -X PROPFIND " + base + "/webdav/up'");
  EXPECT_EQ(listing.find(temporaries()[0]), std::string::npos) << listing;
  EXPECT_EQ(props.find(temporaries()[0]), std::string::npos) << props;
  EXPECT_NE(listing.find(".x.upload-0123456789ABCDEF"), std::string::npos) << listing;
  proc->Signal(SIGKILL);
  ASSERT_TRUE(proc->Wait(20s).has_value());
  ASSERT_EQ(temporaries().size(), 1u);

  port = FreePort();
  env["ONDREL_HTTP_PORT"] = std::to_string(port);
  proc = StartOndrel(env);
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!temporaries().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(ReadFile(files.path() + "/up/.x.upload-0123456789ABCDEF"), "mine");
  EXPECT_FALSE(fs::exists(files.path() + "/up/x"));
  proc->Signal(SIGTERM);
  EXPECT_TRUE(proc->Wait(20s).has_value());
}

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  }
  return out;
}

// rclone's WebDAV backend takes a tree of 1000 files up, syncs a change, checks and brings the
// tree back down; every byte arrives, in the files directory and back on the client's side.
TEST_F(WebdavProcessTest, RcloneCopySyncCheck) {
  if (!have("rclone")) GTEST_SKIP() << "rclone is not installed";
  std::string src = work_->path() + "/rclone-src", down = work_->path() + "/rclone-down";
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 1000; ++i) {
    std::string content(next() % 6000, '\0');
    for (auto& c : content) c = static_cast<char>(next() >> 16);
    WriteFile(src + "/d" + std::to_string(i % 20) + "/e" + std::to_string(i % 3) + "/f" +
                  std::to_string(i) + ".bin",
              content);
  }
  const std::string remote = " ':webdav:tree' --webdav-url " + url("/webdav/") +
                             " --webdav-vendor other --transfers 8 --checkers 8 --retries 1"
                             " --low-level-retries 1";
  const std::string env = "RCLONE_CONFIG=" + work_->path() + "/rclone.conf ";
  int status = -1;
  std::string out = run(env + "rclone copy " + src + remote + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(treeOf(files_->path() + "/tree"), treeOf(src));

  // A changed, a removed and a new file travel with sync.
  WriteFile(src + "/d0/e0/f0.bin", "changed and of another size");
  fs::remove(src + "/d1/e1/f1.bin");
  WriteFile(src + "/d19/new.bin", "new");
  out = run(env + "rclone sync " + src + remote + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(treeOf(files_->path() + "/tree"), treeOf(src));
  out = run(env + "rclone check " + src + remote + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("0 differences found"), std::string::npos) << out;

  out = run(env + "rclone copy" + remote + " " + down + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(treeOf(down), treeOf(src));
}

// Every litmus result of one run, by suite and "number.name".
std::map<std::string, std::map<std::string, std::string>> parseLitmus(const std::string& out) {
  std::map<std::string, std::map<std::string, std::string>> results;
  std::string suite, current;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("-> running `")) {
      suite = line.substr(12, line.find('\'') - 12);
      continue;
    }
    // The last "N. name" on the line names the test; what follows its dots is the result,
    // which may also come on a later line.
    size_t rest = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(line[i])) ||
          (i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1])))) {
        continue;
      }
      size_t j = i;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      if (line.compare(j, 2, ". ") != 0) continue;
      size_t k = j + 2;
      while (k < line.size() &&
             (std::islower(static_cast<unsigned char>(line[k])) ||
              std::isdigit(static_cast<unsigned char>(line[k])) || line[k] == '_')) {
        ++k;
      }
      if (k == j + 2) continue;
      current = line.substr(i, j - i) + "." + line.substr(j + 2, k - j - 2);
      rest = k;
    }
    std::string tail = line.substr(rest);
    size_t first = tail.find_first_not_of(". ");
    if (first == std::string::npos || current.empty()) continue;
    tail = tail.substr(first);
    for (const char* word : {"pass", "FAIL", "SKIPPED"}) {
      if (tail.starts_with(word)) results[suite][current] = word;
    }
  }
  return results;
}

// The litmus results that the handler's own rules give: creating missing parents (PUT,
// MKCOL, COPY), ignoring MKCOL bodies and the Overwrite header, COPY of single files only, a
// fixed PROPFIND property set that neither reads the request body nor reports dead properties
// or lock discovery, and PUT, DELETE and COPY that neither check nor honour locks and If
// headers. The conditional PUTs that follow the not-owner DELETE are skipped: that DELETE
// removed their resource, so it has no entity tag to condition on.
TEST_F(WebdavProcessTest, Litmus) {
  if (!have("litmus")) GTEST_SKIP() << "litmus is not installed";
  int status = 0;
  std::string out =
      run("cd " + work_->path() + " && litmus -k " + url("/webdav/") + " 2>&1", &status);
  auto results = parseLitmus(out);
  const std::map<std::string, std::set<std::string>> expectedFail = {
      {"basic", {"5.put_no_parent", "13.mkcol_no_parent", "14.mkcol_with_body"}},
      {"copymove",
       {"4.copy_overwrite", "5.copy_nodestcoll", "7.copy_coll", "8.copy_shallow", "9.move",
        "10.move_coll"}},
      {"props",
       {"2.propfind_invalid", "3.propfind_invalid2", "7.propget", "10.propget", "12.propget",
        "14.propget", "16.propget", "18.propget", "20.propget", "27.propget"}},
      {"locks",
       {"9.notowner_modify", "12.notowner_modify", "14.copy", "18.cond_put_corrupt_token",
        "20.fail_complex_cond_put", "22.fail_cond_put_unlocked", "24.notowner_modify",
        "28.notowner_modify", "34.notowner_modify"}},
      {"http", {}},
  };
  const std::map<std::string, size_t> counts = {
      {"basic", 16}, {"copymove", 13}, {"props", 30}, {"locks", 41}, {"http", 4}};
  for (const auto& [suite, fails] : expectedFail) {
    const auto& got = results[suite];
    EXPECT_EQ(got.size(), counts.at(suite)) << suite << "\n" << out;
    std::set<std::string> failed, skipped;
    for (const auto& [test, result] : got) {
      if (result == "FAIL") failed.insert(test);
      if (result == "SKIPPED") skipped.insert(test);
    }
    EXPECT_EQ(failed, fails) << suite << "\n" << out;
    if (suite == "locks") {
      EXPECT_EQ(skipped, (std::set<std::string>{"15.cond_put", "16.fail_cond_put"}));
    } else {
      EXPECT_TRUE(skipped.empty()) << suite;
    }
  }
}

}  // namespace
}  // namespace ondrel::testing
