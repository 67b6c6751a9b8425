// The whole process: start-up and shut-down sequence, log format, exit statuses.

#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// getline drops the newline and yields no empty element after a final one, so back() is the last
// line written. Empty text gives an empty vector, on which back() must not be called.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "YYYY/MM/DD HH:MM:SS file.cc:LINE: [Tag] ..."
bool hasLogPrefix(const std::string& l) {
  // A 'd' stands for any digit and every other character for itself. The shape is 20 characters
  // long, so the file name starts at index 20.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) {
      return false;
    }
  }
  // With "main.cc:42: [" after the timestamp, cc is 24 and the digits start at 28. They end at 30,
  // where ": [" has to follow. A name of length zero, with cc at 20, is refused.
  size_t cc = l.find(".cc:", shape.size());
  if (cc == std::string::npos || cc == shape.size()) return false;
  for (size_t i = shape.size(); i < cc; i++) {
    if (!islower(static_cast<unsigned char>(l[i])) && l[i] != '_') return false;
  }
  size_t i = cc + 4, digits = 0;
  while (i < l.size() && isdigit(static_cast<unsigned char>(l[i]))) i++, digits++;
  // i is at most l.size(), which compare accepts, so a line that ends after the digits gives false
  // and does not throw.
  return digits > 0 && l.compare(i, 3, ": [") == 0;
}

// Position of the first line containing `needle` at or after `from`; npos when absent.
size_t find(const std::vector<std::string>& ls, const std::string& needle, size_t from = 0) {
  // A start past the end, npos included, skips the loop and returns npos, so the result of a
  // failed search can be passed on as `from`.
  for (size_t i = from; i < ls.size(); i++) {
    if (ls[i].find(needle) != std::string::npos) return i;
  }
  return std::string::npos;
}

class ProcessTest : public RedisTest {
 protected:
  // The Redis port is a parameter so that a test can name one where no server listens. The HTTP
  // port is read at the time of the call, so a change of httpPort_ reaches only maps built later.
  std::map<std::string, std::string> env(int redisPort) {
    return {{"REDIS_PORT", std::to_string(redisPort)},
            {"ONDREL_HTTP_PORT", std::to_string(httpPort_)},
            {"ONDREL_PATH", state_.path()},
            {"FILES_PATH", files_.path()},
            {"TZ", "UTC"}};
  }
  int httpPort_ = FreePort();
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(ProcessTest, StartsServesAndShutsDownInOrder) {
  // The helper gets the address of httpPort_, and the requests and expected log lines below use
  // the value it holds after the start.
  auto p = StartOndrelOnFreePort(env(redis().port()), &httpPort_);
  ASSERT_TRUE(WaitForPort(httpPort_, 5000));
  auto r = HttpDo(httpPort_, "GET", "/health");
  EXPECT_EQ(r.status, 200);

  p->Signal(SIGTERM);
  auto status = p->Wait(20s);
  ASSERT_TRUE(status.has_value()) << p->Stderr();
  EXPECT_EQ(*status, 0) << p->Stderr();

  // The log is read only after the process has ended, since the last lines of the shut-down are
  // among those checked.
  auto ls = lines(p->Stderr());
  // Every line carries the prefix "YYYY/MM/DD HH:MM:SS file.cc:LINE: ".
  for (auto& l : ls) EXPECT_TRUE(hasLogPrefix(l)) << l;

  size_t at = 0;
  const std::vector<std::string> wanted = {
      "[ondrel] Starting version 1.0.0",
      "[ondrel] Service: ondrel, HTTP Port: " + std::to_string(httpPort_),
      "[ondrel] Connecting to Redis at redis://localhost:" + std::to_string(redis().port()),
      "[Storage] Connected to Redis at localhost:",
      "[ondrel] Connected to Redis",
      "[API] Starting HTTP server on 127.0.0.1:",
      "[ondrel] Ready and serving requests",
      "[ondrel] Shutting down...",
      "[API] Stopping HTTP server...",
      "[ondrel] Shutdown complete"};
  for (const auto& want : wanted) {
    // Each search starts at the line of the previous match, which enforces the order while letting
    // other lines stand in between.
    size_t next = find(ls, want, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << want << "\n"
                                       << p->Stderr();
    at = next;
  }
  EXPECT_EQ(ls.back().find("[ondrel] Shutdown complete") != std::string::npos, true);
  // An I/O thread writes its request lines at the end of its loop's pass, which may come just
  // after another thread's line; they are out before the server has stopped.
  size_t ready = find(ls, "[ondrel] Ready and serving requests", 0);
  size_t request = find(ls, "[API] GET /health ", ready);
  ASSERT_NE(request, std::string::npos) << p->Stderr();
  EXPECT_LT(request, find(ls, "[ondrel] Shutdown complete", ready)) << p->Stderr();
}

// A listener of the test's own on 127.0.0.1:port; closed with the object.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ becomes true only when all three calls succeed; a failed socket or bind skips the rest.
    // The address is the loopback one that the service listens on, so the two collide.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(ProcessTest, TakenPortEndsTheStartWithStatusOneAfterStoppingWhatStarted) {
  // The port is held until the end of the test, so the service cannot get it however late it tries
  // to bind.
  PortHolder taken(httpPort_);
  ASSERT_TRUE(taken.ok());
  auto p = StartOndrel(env(redis().port()), false);
  auto status = p->Wait(30s);
  ASSERT_TRUE(status.has_value()) << p->Stderr();
  EXPECT_EQ(*status, 1) << p->Stderr();

  auto ls = lines(p->Stderr());
  const std::string port = std::to_string(httpPort_);
  size_t failed = find(ls, "[ondrel] Failed to start API server: listen tcp 127.0.0.1:" + port +
                               ": bind: address already in use");
  ASSERT_NE(failed, std::string::npos) << p->Stderr();
  // A missing start line would give npos, the largest size_t, and so fail this comparison too.
  EXPECT_LT(find(ls, "[API] Starting HTTP server on 127.0.0.1:" + port), failed);
  // What had started stops in reverse order, after the failure.
  size_t cleaner = find(ls, "[Cleaner] Stopping dead service cleanup...", failed);
  size_t discovery = find(ls, "[Discovery] Stopping service discovery...", failed);
  // Both lines have to be checked for presence first: if only the discovery line were missing, its
  // npos would satisfy the order check that follows.
  EXPECT_NE(cleaner, std::string::npos) << p->Stderr();
  EXPECT_NE(discovery, std::string::npos) << p->Stderr();
  EXPECT_LT(cleaner, discovery) << p->Stderr();
  // These lines belong to a server that ran or to the ordinary shut-down, and a failed start has
  // to go through neither.
  for (const char* absent : {"[API] HTTP server error", "[ondrel] Ready and serving requests",
                             "[API] Stopping HTTP server...", "[ondrel] Shutting down..."}) {
    EXPECT_EQ(find(ls, absent), std::string::npos) << absent << "\n" << p->Stderr();
  }
  // The registration is gone with the stopped discovery.
  std::error_code ec;
  // A missing directory passes as well as an empty one. The overloads with an error code report
  // trouble without throwing.
  EXPECT_FALSE(std::filesystem::exists(state_.path() + "/services", ec) &&
               !std::filesystem::is_empty(state_.path() + "/services", ec))
      << p->Stderr();
}

TEST_F(ProcessTest, SecondSignalDuringShutdownIsSwallowed) {
  auto p = StartOndrelOnFreePort(env(redis().port()), &httpPort_);
  p->Signal(SIGTERM);
  // Equal signals that are still pending merge into one, so the second SIGTERM may vanish. The
  // SIGINT is a different signal and is delivered separately.
  p->Signal(SIGTERM);
  p->Signal(SIGINT);
  auto status = p->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p->Stderr();
  EXPECT_NE(p->Stderr().find("[ondrel] Shutdown complete"), std::string::npos);
}

// SIGTERM while a request hashes a file far too large to finish: the shut-down waits its grace
// period (10 s) for the request, then stops the hash and shuts its socket; the process is gone
// within the grace period plus a second.
TEST_F(ProcessTest, ExitsWithinTheGracePeriodWhileAHashRuns) {
  std::string huge = files_.path() + "/huge.bin";
  int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing data, and the hole reads as zeros, so the hash has a
  // terabyte to read while the disk stays almost empty. The shift needs off_t because 40 bits
  // exceed an int.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // 1 TiB, sparse
  ::close(fd);
  auto p = StartOndrelOnFreePort(env(redis().port()), &httpPort_);
  ASSERT_TRUE(WaitForPort(httpPort_, 5000));
  // The request blocks until the service answers or drops it, so it runs on a thread of its own
  // while this one watches and signals the process.
  auto hash = std::async(std::launch::async, [&] {
    return HttpDo(httpPort_, "POST", "/file/cid", "{\"path\":\"huge.bin\"}");
  });
  // Under way once the process has read a good part of the file.
  auto readBytes = [&] {
    // rchar counts the bytes returned by read calls even when no disk is touched, which is what
    // reading a hole amounts to. It covers the whole process, start-up included. If the file
    // cannot be read the result is 0.
    std::ifstream io("/proc/" + std::to_string(p->pid()) + "/io");
    std::string key;
    long long v = 0;
    while (io >> key >> v) {
      if (key == "rchar:") return v;
    }
    return 0LL;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  // The threshold is 268435456 bytes, far above what start-up reads, so passing it means the hash
  // is running. The loop gives up after 30 s, and the assertion below tells that case apart.
  while (readBytes() < (256LL << 20) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(readBytes(), 256LL << 20) << p->Stderr();
  auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  // The wait is much longer than the limit checked below, so a late exit shows up as a measured
  // time and not just as a missing status.
  auto status = p->Wait(60s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status.has_value()) << p->Stderr();
  EXPECT_EQ(*status, 0) << p->Stderr();
  EXPECT_LT(took, 10s + 1s + 3s);  // grace + 1 s, with room for a loaded machine
  EXPECT_NE(p->Stderr().find("[ondrel] Shutdown complete"), std::string::npos);
  // This joins the client's thread. The response is ignored, as the shut-down cuts the request
  // off.
  hash.get();
}

TEST_F(ProcessTest, SigintDuringRedisRetriesEndsAtOnce) {
  auto p = StartOndrel(env(FreePort()), false);
  ASSERT_TRUE(p->WaitForLog("Redis connection attempt 1/30 failed", 15s)) << p->Stderr();
  p->Signal(SIGINT);
  auto status = p->Wait(5s);
  ASSERT_TRUE(status.has_value());
  // 128 + SIGINT is 130, the usual status for an end by that signal. It differs from the 0 of a
  // graceful stop, and the missing "Shutting down" line confirms that the ordinary sequence did
  // not run.
  EXPECT_EQ(*status, 128 + SIGINT);
  EXPECT_EQ(p->Stderr().find("Shutting down"), std::string::npos);
}

TEST_F(ProcessTest, RedisArrivingDuringRetriesIsUsed) {
  int port = redis().port();
  redis().Stop();
  auto p = StartOndrel(env(port), false);
  // Waiting for the second failure proves that the service is in its retry loop before Redis comes
  // back.
  ASSERT_TRUE(p->WaitForLog("Redis connection attempt 2/30 failed", 20s)) << p->Stderr();
  redis().Start();
  EXPECT_TRUE(p->WaitForLog("[ondrel] Ready and serving requests", 20s)) << p->Stderr();
  p->Signal(SIGTERM);
  // A timeout becomes -1, which cannot equal the expected 0.
  EXPECT_EQ(p->Wait(20s).value_or(-1), 0);
}

// Takes 30 s and more: thirty attempts one second apart.
TEST_F(ProcessTest, ExitsWithStatusOneAfterThirtyFailedAttempts) {
  auto p = StartOndrel(env(FreePort()), false);
  auto status = p->Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto ls = lines(p->Stderr());
  for (int i = 1; i <= 30; i++) {
    // The space before the number and the slash after it keep the attempts apart: "attempt 1/30"
    // does not match "attempt 11/30". Each search starts at the top, so presence is checked and
    // order is not.
    EXPECT_NE(find(ls, "[ondrel] Redis connection attempt " + std::to_string(i) + "/30 failed: "),
              std::string::npos)
        << i;
  }
  EXPECT_NE(find(ls, "[ondrel] Failed to connect to Redis after 30 attempts: "), std::string::npos);
  EXPECT_EQ(find(ls, "Ready and serving"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::testing
