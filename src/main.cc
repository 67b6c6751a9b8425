// The process entry: configuration and identity, then the components it owns in one ordered list
// (storage connection, registration, cleaner, blocking pool, the API server), a wait for SIGINT
// or SIGTERM, and the shut-down of the list in reverse order.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/server.h"
#include "base/component.h"
#include "base/log.h"
#include "base/notify.h"
#include "config/config.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
#include "http/blocking.h"
#include "leader/election.h"
#include "storage/client.h"

namespace {

constexpr std::string_view kLogTag = "[ondrel]";
constexpr const char* kVersion = "1.0.0";
constexpr int kRedisAttempts = 30;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char c = 1;
  // The pipe holds the first signal; later ones during shut-down are swallowed.
  (void)!::write(signalPipe[1], &c, 1);
  errno = saved;
}

// Installs the handlers. From here on the first SIGINT or SIGTERM is kept in the pipe until
// waitForSignal reads it; the handlers stay in place, so a second signal during shut-down has
// no effect.
void installSignalHandlers() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A client that goes away in the middle of a file body must cost its connection only:
  // sendfile(2) has no MSG_NOSIGNAL, so its EPIPE would otherwise come as a SIGPIPE that ends
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
}

// Blocks until the first SIGINT or SIGTERM since installSignalHandlers. (poll, as the pipe's
// descriptor may lie beyond what select can watch once the descriptor limit is raised.)
void waitForSignal() {
  char c;
  for (;;) {
    pollfd p{signalPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) > 0 && ::read(signalPipe[0], &c, 1) == 1) return;
  }
}

// Raises the soft descriptor limit to the hard one, as servers do: the connection cap of the
// HTTP server is sized from it.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    LOGF("{} Warning: cannot raise the descriptor limit from {}: {}", kLogTag, was,
         std::strerror(errno));
  }
}

using ondrel::Error;
using ondrel::Ok;

// The storage client connected with retries; the error of the last attempt when none succeeded.
Error connectStorage(ondrel::storage::Client& store, const std::string& redisURL) {
  Error lastErr;
  for (int attempt = 1; attempt <= kRedisAttempts; attempt++) {
    lastErr = store.Connect(redisURL);
    if (lastErr.ok()) {
      LOGF("{} Connected to Redis", kLogTag);
      return Ok();
    }
    LOGF("{} Redis connection attempt {}/{} failed: {}", kLogTag, attempt, kRedisAttempts,
         lastErr.message());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  LOGF("{} Failed to connect to Redis after {} attempts: {}", kLogTag, kRedisAttempts,
       lastErr.message());
  return lastErr;
}

}  // namespace

int main() {
  using namespace ondrel;
  LOGF("{} Starting version {}", kLogTag, kVersion);
  raiseDescriptorLimit();
  // Large blocks (hash and upload buffers) always get mappings of their own, returned when
  // freed. glibc otherwise raises this threshold after the first such free, and the threshold
  // below which a thread's heap is never trimmed with it, so that after a burst of hashes every
  // pool thread's heap kept a few MiB.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  config::Config cfg = config::Load();
  LOGF("{} Service: {}, HTTP Port: {}", kLogTag, cfg.ServiceName, cfg.HTTPPort);

  leader::LeaderInfoProvider leaderProvider(cfg);
  leaderProvider.SetLeaderInfo(leaderProvider.buildLeaderInfo());

  std::string redisURL = fmt::format("redis://localhost:{}", cfg.RedisPort);
  LOGF("{} Connecting to Redis at {}", kLogTag, redisURL);
  storage::Client store("");
  std::unique_ptr<discovery::Service> discovery;
  std::unique_ptr<discovery::Cleaner> cleaner;
  discovery::Cleaner* cleanerRef = nullptr;  // null when the cleaner did not start
  std::unique_ptr<api::Server> server;

  // Started in this order; stopped in reverse, each step run even if an earlier one failed. A
  // fatal start failure stops what was started before it.
  ComponentList components;
  // First in, last out: the service manager hears from the watchdog during the Redis retries
  // and until the end of the shut-down.
  notify::Watchdog watchdog;
  components.Add(&watchdog);
  components.Add([&] { return connectStorage(store, redisURL); },
                 [&] {
                   if (Error err = store.Close(); err.failed()) {
                     LOGF("{} Error closing storage client: {}", kLogTag, err.message());
                   }
                 });
  components.Add(
      [&] {
        discovery = discovery::NewService(cfg);
        if (Error err = discovery->Start(); err.failed()) {
          LOGF("{} Failed to start service discovery: {}", kLogTag, err.message());
          return err;
        }
        return Ok();
      },
      [&] { discovery->Stop(); });
  components.Add(
      [&] {
        cleaner = discovery::NewCleaner(cfg);
        if (Error err = cleaner->Start(); err.failed()) {
          LOGF("{} Warning: failed to start service cleaner: {}", kLogTag, err.message());
        } else {
          cleanerRef = cleaner.get();
        }
        return Ok();
      },
      [&] {
        if (cleanerRef) cleaner->Stop();
      });
  // Stopped after the API server, so that requests still running finish their blocking work.
  components.Add(&http::BlockingPoolComponent());
  components.Add(
      [&] {
        server = api::Server::NewServer(cfg, &leaderProvider, discovery.get(), cleanerRef, &store);
        if (Error err = server->Start(); err.failed()) {
          LOGF("{} Failed to start API server: {}", kLogTag, err.message());
          return err;
        }
        return Ok();
      },
      [&] {
        if (Error err = server->Stop(); err.failed()) {
          LOGF("{} Error stopping API server: {}", kLogTag, err.message());
        }
      });
  if (components.Start().failed()) return 1;
  // Before the line that tells supervisors and tests the service is up: a signal sent as soon
  // as they read it must shut down in order, not kill the process.
  installSignalHandlers();
  LOGF("{} Ready and serving requests", kLogTag);
  (void)notify::Send("READY=1");

  waitForSignal();

  LOGF("{} Shutting down...", kLogTag);
  (void)notify::Send("STOPPING=1");
  components.Stop();
  LOGF("{} Shutdown complete", kLogTag);
  return 0;
}
