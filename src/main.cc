// The process entry: configuration, identity, storage connection, registration, the API server,
// then a wait for SIGINT or SIGTERM and the shut-down in a fixed order.

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "config/config.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
#include "leader/election.h"
#include "storage/client.h"

namespace {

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
}

// Blocks until the first SIGINT or SIGTERM since installSignalHandlers.
void waitForSignal() {
  char c;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(signalPipe[0], &set);
    if (::select(signalPipe[0] + 1, &set, nullptr, nullptr, nullptr) > 0 &&
        ::read(signalPipe[0], &c, 1) == 1) {
      return;
    }
  }
}

}  // namespace

int main() {
  using namespace ondrel;
  LOGF("[ondrel] Starting version {}", kVersion);
  config::Config cfg = config::Load();
  LOGF("[ondrel] Service: {}, HTTP Port: {}", cfg.ServiceName, cfg.HTTPPort);

  leader::LeaderInfoProvider leaderProvider(cfg);
  leaderProvider.SetLeaderInfo(leaderProvider.buildLeaderInfo());

  std::string redisURL = fmt::format("redis://localhost:{}", cfg.RedisPort);
  LOGF("[ondrel] Connecting to Redis at {}", redisURL);
  storage::Client store("");
  Error lastErr;
  bool connected = false;
  for (int attempt = 1; attempt <= kRedisAttempts; attempt++) {
    lastErr = store.Connect(redisURL);
    if (lastErr.ok()) {
      connected = true;
      break;
    }
    LOGF("[ondrel] Redis connection attempt {}/{} failed: {}", attempt, kRedisAttempts,
         lastErr.message());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!connected) {
    LOGF("[ondrel] Failed to connect to Redis after {} attempts: {}", kRedisAttempts,
         lastErr.message());
    return 1;
  }
  LOGF("[ondrel] Connected to Redis");

  auto discovery = discovery::NewService(cfg);
  if (Error err = discovery->Start(); err.failed()) {
    LOGF("[ondrel] Failed to start service discovery: {}", err.message());
    return 1;
  }
  auto cleaner = discovery::NewCleaner(cfg);
  discovery::Cleaner* cleanerRef = cleaner.get();
  if (Error err = cleaner->Start(); err.failed()) {
    LOGF("[ondrel] Warning: failed to start service cleaner: {}", err.message());
    cleanerRef = nullptr;
  }

  auto server =
      api::Server::NewServer(cfg, &leaderProvider, discovery.get(), cleanerRef, &store);
  if (Error err = server->Start(); err.failed()) {
    LOGF("[ondrel] Failed to start API server: {}", err.message());
    return 1;
  }
  // Before the line that tells supervisors and tests the service is up: a signal sent as soon
  // as they read it must shut down in order, not kill the process.
  installSignalHandlers();
  LOGF("[ondrel] Ready and serving requests");

  waitForSignal();

  LOGF("[ondrel] Shutting down...");
  if (Error err = server->Stop(); err.failed()) {
    LOGF("[ondrel] Error stopping API server: {}", err.message());
  }
  if (cleanerRef) cleaner->Stop();
  discovery->Stop();
  if (Error err = store.Close(); err.failed()) {
    LOGF("[ondrel] Error closing storage client: {}", err.message());
  }
  LOGF("[ondrel] Shutdown complete");
  return 0;
}
