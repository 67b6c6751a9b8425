#include "base/notify.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/text.h"

namespace ondrel::notify {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One attached loop: when the watchdog last posted it a beat, and when the loop last ran one.
struct Beat {
  std::weak_ptr<EventLoop> loop;
  int64_t postedNs = 0;  // the watchdog thread's only
  std::atomic<int64_t> ranNs{0};
};

Mutex beatsMu;
std::vector<std::shared_ptr<Beat>> beats GUARDED_BY(beatsMu);

// The test hook that wedges the loops (see wedgeHookRequested).
std::atomic<int> wedged{0};

void onWedgeSignal(int) { wedged.fetch_xor(1); }

// Only builds without NDEBUG (the sanitizer builds the tests run) carry the hook, and only when
// ONDREL_TEST_WEDGE_LOOPS=1 is in the environment at start: then SIGUSR2 makes every loop block
// in its next beat until the next SIGUSR2. A release binary has no such hook at all.
bool wedgeHookRequested() {
#ifdef NDEBUG
  return false;
#else
  const char* v = std::getenv("ONDREL_TEST_WEDGE_LOOPS");
  return v != nullptr && std::string_view(v) == "1";
#endif
}

// One round of the watchdog thread: whether every attached loop that still runs ran the beat
// posted to it in the round before, then a new beat posted to each loop that did. A posted beat
// is no work that keeps a loop from ending; loops that ended are dropped.
bool beatRound() {
  const int64_t now = NowNs();
  bool ok = true;
  MutexLock l(beatsMu);
  for (auto it = beats.begin(); it != beats.end();) {
    std::shared_ptr<EventLoop> loop = (*it)->loop.lock();
    if (!loop || loop->Ended()) {
      it = beats.erase(it);
      continue;
    }
    Beat& b = **it;
    if (b.ranNs.load() < b.postedNs) {
      ok = false;  // still waiting: post nothing more to it
    } else {
      b.postedNs = now;
      (void)loop->Post([beat = *it, now] {
        while (wedged.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        beat->ranNs.store(now);
      });
    }
    ++it;
  }
  return ok;
}

}  // namespace

bool Send(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  size_t len = std::strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof addr.sun_path) return false;
  if (name[0] != '/' && name[0] != '@') return false;
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: the name is not NUL-terminated
  socklen_t addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), addrLen);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  auto v = text::ParseInt(usec);
  if (!v || *v <= 0) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && pid[0] != '\0') {
    auto p = text::ParseInt(pid);
    if (!p || *p != static_cast<int64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*v);
}

void AttachLoop(EventLoop& loop) {
  static const bool on = WatchdogInterval().has_value();
  if (!on) return;
  auto beat = std::make_shared<Beat>();
  beat->loop = loop.weak_from_this();
  MutexLock l(beatsMu);
  beats.push_back(std::move(beat));
}

Error Watchdog::Start() {
  auto interval = WatchdogInterval();
  if (!interval || thread_.joinable()) return Ok();
  if (wedgeHookRequested()) {
    struct sigaction sa {};
    sa.sa_handler = onWedgeSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR2, &sa, nullptr);
    LOGF("[ondrel] Warning: test hook on: SIGUSR2 wedges the event loops");
  }
  const std::chrono::nanoseconds period = std::chrono::nanoseconds(*interval) / 2;
  thread_ = std::jthread([period](std::stop_token st) {
    Ticker ticker(period);
    // The first message at once: start-up (the Redis retries) may take longer than the
    // interval, and no loop runs yet.
    if (beatRound()) (void)Send("WATCHDOG=1");
    while (ticker.Wait(st)) {
      if (beatRound()) (void)Send("WATCHDOG=1");
    }
  });
  return Ok();
}

void Watchdog::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace ondrel::notify
