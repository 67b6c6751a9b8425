// The service under a low descriptor limit: a client that holds as many idle connections as it
// can does not shut other clients out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Whether the server has closed `fd` (end of stream or reset).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class DescriptorLimitTest : public RedisTest {
 protected:
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(DescriptorLimitTest, HealthAnswersWhileAClientHoldsEveryConnectionItCan) {
  // This process needs more descriptors than the service gets.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2500) GTEST_SKIP() << "hard limit too low";
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  int port = FreePort();
  Process p({"/usr/bin/prlimit", "--nofile=1024:1024", OndrelBinary()},
            {{"REDIS_PORT", std::to_string(redis().port())},
             {"ONDREL_HTTP_PORT", std::to_string(port)},
             {"ONDREL_PATH", state_.path()},
             {"FILES_PATH", files_.path()},
             {"TZ", "UTC"}});
  ASSERT_TRUE(p.WaitForLog("[ondrel] Ready and serving requests", 40s)) << p.Stderr();

  // More idle connections than the service has descriptors.
  std::vector<int> held;
  for (int i = 0; i < 1300; ++i) {
    int fd = DialLoopback(port);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_GT(held.size(), 1024u);
  std::this_thread::sleep_for(300ms);  // the service takes them all from the backlog

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto t0 = std::chrono::steady_clock::now();
    HttpResponse r = HttpDo(port, "GET", "/health");  // bounded by the client's own timeout
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_LT(ms, 10000);
    size_t open = 0;
    for (int fd : held) open += ClosedByServer(fd) ? 0 : 1;
    std::printf("[ figure ] /health in %lld ms while %zu of %zu idle connections are held\n",
                static_cast<long long>(ms), open, held.size());
  }
  // The oldest idle connections made room; the newest are still served.
  ASSERT_FALSE(ClosedByServer(held.back()));
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(held.back(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  pollfd pf{held.back(), POLLIN, 0};
  while (::poll(&pf, 1, 10000) > 0) {
    ssize_t n = ::recv(held.back(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;

  for (int fd : held) ::close(fd);
  p.Signal(SIGTERM);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value()) << p.Stderr();
  EXPECT_EQ(*status, 0) << p.Stderr();
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
}  // namespace ondrel::testing
