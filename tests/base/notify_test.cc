/*
 * Checks the watchdog interval and the datagram notifications that a process takes from its
 * environment. A scope guard sets each variable before the call under test and puts the earlier
 * state back afterwards, so that no case leaks into the next. The sending test binds real Unix
 * sockets and reads back what arrived.
 */
#include "base/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ondrel::notify {
namespace {

// Sets (or, for nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the variable changes, because the pointer from getenv may not
    // survive setenv. old_ stays empty if the variable was unset, and the destructor then unsets
    // it again.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Notify, WatchdogIntervalFromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<int64_t> want;  // microseconds
  };
  // The whole text must be a positive number: "30s" gives no interval rather than 30. A process id
  // that isn't a number rules the interval out just as a foreign one does.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"400000", std::nullopt, 400000},
      {"400000", self, 400000},
      {"400000", "", 400000},
      {"400000", "1", std::nullopt},  // meant for another process
      {"400000", "x", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"30s", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    auto got = WatchdogInterval();
    SCOPED_TRACE(c.usec.value_or("(unset)") + " " + c.pid.value_or("(unset)"));
    // Compared first, so that *c.want below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

// A datagram socket bound to `name` (a path, or "@" and an abstract name).
int bindDatagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The name must fit into sun_path. No terminator is copied; the zeroed struct supplies it.
  std::memcpy(a.sun_path, name.data(), name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  // Counts only the bytes of the name. In the abstract namespace trailing zeros would be part of
  // the name, so passing sizeof a would bind a different one.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Notify, SendsOneDatagramToAPathOrAnAbstractName) {
  ondrel::testing::TempDir dir("ondrel-notify");
  for (const std::string& name :
       {dir.path() + "/notify.sock", "@ondrel-notify-unit-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    int fd = bindDatagram(name);
    ASSERT_GE(fd, 0);
    ScopedEnv sock("NOTIFY_SOCKET", name);
    EXPECT_TRUE(Send("READY=1"));
    char buf[64];
    // Without MSG_DONTWAIT a datagram that was never sent would hang the test; this way recv
    // returns -1 and the comparison fails.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
    ::close(fd);
  }
  // No socket, a relative name, nobody listening: nothing sent, and no failure of the caller.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("relative.sock"),
        std::optional<std::string>(dir.path() + "/absent.sock")}) {
    ScopedEnv sock("NOTIFY_SOCKET", name);
    EXPECT_FALSE(Send("READY=1"));
  }
}

}  // namespace
}  // namespace ondrel::notify
