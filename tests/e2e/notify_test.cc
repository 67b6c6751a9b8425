// The service manager's notifications of the running binary, received on a socket of the test:
// READY=1 once the port answers, WATCHDOG=1 repeating while the event loops run and stopping
// while they are wedged, STOPPING=1 when the shut-down begins.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket that the service sends its notifications to.
class NotifySocket {
 public:
  // `name` is a path, or an abstract name written with a leading "@".
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The messages that arrive within `d`.
  std::vector<std::string> Collect(std::chrono::milliseconds d) {
    std::vector<std::string> out;
    auto until = Clock::now() + d;
    while (auto m = Next(until)) out.push_back(*m);
    return out;
  }
  // The next message, waiting until `until`.
  std::optional<std::string> Next(Clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      if (errno != EINTR && errno != EAGAIN) return std::nullopt;
    }
  }
  // Waits for `msg`; the messages before it in `*before`.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds d,
               std::vector<std::string>* before = nullptr) {
    auto until = Clock::now() + d;
    while (auto m = Next(until)) {
      if (*m == msg) return true;
      if (before) before->push_back(*m);
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

size_t count(const std::vector<std::string>& ms, const std::string& m) {
  return static_cast<size_t>(std::count(ms.begin(), ms.end(), m));
}

class NotifyProcessTest : public RedisTest {
 protected:
  std::map<std::string, std::string> env(const NotifySocket& s) {
    return {{"REDIS_PORT", std::to_string(redis().port())},
            {"ONDREL_PATH", state_.path()},
            {"FILES_PATH", files_.path()},
            {"ENABLE_FILE_WATCHER", "false"},
            {"NOTIFY_SOCKET", s.name()}};
  }
  TempDir state_{"ondrel-notify-state"};
  TempDir files_{"ondrel-notify-files"};
};

TEST_F(NotifyProcessTest, ReadyWatchdogAndStoppingInOrder) {
  NotifySocket sock("@ondrel-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(sock.bound());
  auto e = env(sock);
  e["WATCHDOG_USEC"] = "400000";  // a message every 200 ms
  e["ONDREL_TEST_WEDGE_LOOPS"] = "1";
  int port = 0;
  auto p = StartOndrelOnFreePort(e, &port);

  // The watchdog speaks from the start (during the connection to Redis too); READY=1 comes
  // once, when the port already answers.
  std::vector<std::string> before;
  ASSERT_TRUE(sock.WaitFor("READY=1", 10s, &before)) << p->Stderr();
  EXPECT_EQ(HttpDo(port, "GET", "/health").status, 200);
  for (const auto& m : before) EXPECT_EQ(m, "WATCHDOG=1");
  std::vector<std::string> running = sock.Collect(1500ms);
  EXPECT_GE(count(running, "WATCHDOG=1"), 4u);
  EXPECT_EQ(count(running, "WATCHDOG=1"), running.size());

  // Wedged loops: no answer, and the watchdog falls silent (after what was under way).
  p->Signal(SIGUSR2);
  ASSERT_TRUE(p->WaitForLog("test hook on", 1s));
  std::this_thread::sleep_for(600ms);
  (void)sock.Collect(10ms);
  {
    HttpClient c(port, 800ms);
    EXPECT_EQ(c.Do("GET", "/health").status, 0) << "a wedged loop answered";
  }
  EXPECT_EQ(sock.Collect(1500ms), std::vector<std::string>{});

  // Running again: the messages resume.
  p->Signal(SIGUSR2);
  EXPECT_TRUE(sock.WaitFor("WATCHDOG=1", 2s));
  EXPECT_EQ(HttpDo(port, "GET", "/health").status, 200);

  p->Signal(SIGTERM);
  std::vector<std::string> beforeStop;
  EXPECT_TRUE(sock.WaitFor("STOPPING=1", 10s, &beforeStop));
  EXPECT_EQ(count(beforeStop, "READY=1"), 0u);
  auto st = p->Wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << p->Stderr();
  for (const auto& m : sock.Collect(100ms)) EXPECT_EQ(m, "WATCHDOG=1");
}

// A socket named by a path; no watchdog unless asked for, and none for another process.
TEST_F(NotifyProcessTest, PathSocketAndWatchdogOnlyWhenMeantForThisProcess) {
  TempDir dir("ondrel-notify-sock");
  struct Case {
    std::map<std::string, std::string> extra;
  };
  const std::vector<Case> cases = {
      {{}},
      {{{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}},
  };
  for (const Case& c : cases) {
    NotifySocket sock(dir.path() + "/notify-" + std::to_string(c.extra.size()));
    ASSERT_TRUE(sock.bound());
    auto e = env(sock);
    e.insert(c.extra.begin(), c.extra.end());
    int port = 0;
    auto p = StartOndrelOnFreePort(e, &port);
    std::vector<std::string> before;
    ASSERT_TRUE(sock.WaitFor("READY=1", 10s, &before)) << p->Stderr();
    EXPECT_EQ(before, std::vector<std::string>{});
    EXPECT_EQ(sock.Collect(500ms), std::vector<std::string>{});
    p->Signal(SIGTERM);
    std::vector<std::string> beforeStop;
    EXPECT_TRUE(sock.WaitFor("STOPPING=1", 10s, &beforeStop));
    EXPECT_EQ(beforeStop, std::vector<std::string>{});
    EXPECT_EQ(p->Wait(30s), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace ondrel::testing
