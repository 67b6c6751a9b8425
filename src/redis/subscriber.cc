#include "redis/subscriber.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "redis/connection.h"

namespace ondrel::redis {

namespace {

bool isWord(const Reply& r, const char* word) {
  return r.IsString() && ::strcasecmp(r.str.c_str(), word) == 0;
}

// The kind of a reply on a subscribed connection: a push of the given kind ("pmessage",
// "psubscribe", "pong", ...) or nullptr for anything else.
const Reply* pushKind(const Reply& r) {
  if (!r.IsArray() || r.elements.empty() || !r.elements[0].IsString()) return nullptr;
  return &r.elements[0];
}

}  // namespace

struct Subscriber::Impl {
  SubscriberOptions o;
  std::mutex mu;
  bool started = false;  // guarded by mu
  bool joined = false;   // guarded by mu
  std::thread thread;
  std::atomic<bool> stopping{false};
  int stopFd = -1;

  void run();
  // One connection's life: dial, subscribe, read until it breaks or we stop. Returns whether
  // the subscription was established; `cause` says why it ended.
  bool session(Error* cause);
  // Sleeps for `d` unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d) const;
};

bool Subscriber::Impl::pause(std::chrono::milliseconds d) const {
  if (stopping.load()) return false;
  pollfd p{stopFd, POLLIN, 0};
  auto until = Clock::now() + d;
  while (!stopping.load() && Clock::now() < until) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    (void)::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
  }
  return !stopping.load();
}

bool Subscriber::Impl::session(Error* cause) {
  Connection c;
  Error e = c.Dial(o.addr, Clock::now() + o.dialTimeout, stopFd);
  if (e.failed()) {
    *cause = e;
    return false;
  }
  std::vector<std::string> cmd{"PSUBSCRIBE"};
  cmd.insert(cmd.end(), o.patterns.begin(), o.patterns.end());
  c.Append(cmd);
  Deadline handshake = Clock::now() + std::max(o.pingTimeout, o.dialTimeout);
  e = c.Flush(handshake, stopFd);
  if (e.failed()) {
    *cause = e;
    return false;
  }
  // Every pattern is confirmed by one "psubscribe" reply; messages that arrive before the
  // last confirmation are not delivered (the consumer learns only now that we listen).
  size_t confirmed = 0;
  while (confirmed < o.patterns.size()) {
    auto r = c.ReadReply(handshake, stopFd);
    if (r.failed()) {
      *cause = r.error();
      return false;
    }
    if (r->IsError()) {
      *cause = Error(r->str);
      return false;
    }
    const Reply* kind = pushKind(*r);
    if (kind != nullptr && isWord(*kind, "psubscribe")) confirmed++;
  }
  if (stopping.load()) return false;
  if (o.onSubscribed) o.onSubscribed();

  auto lastTraffic = Clock::now();
  bool pinging = false;
  Clock::time_point pingSent;
  std::vector<Notification> batch;
  while (!stopping.load()) {
    Deadline wake = pinging ? pingSent + o.pingTimeout : lastTraffic + o.idlePing;
    auto ready = c.WaitFor(wake, stopFd, c.Pending() > 0);
    if (ready.failed()) {
      *cause = ready.error();
      return true;
    }
    if (*ready == Connection::Ready::kCancelled) return true;
    if (*ready == Connection::Ready::kTimeout) {
      if (pinging) {
        *cause = Error(kErrTimeout);
        return true;
      }
      c.Append({"PING"});
      pinging = true;
      pingSent = Clock::now();
    }
    if (c.Pending() > 0) {
      auto w = c.WriteSome();
      if (w.failed()) {
        *cause = w.error();
        return true;
      }
    }
    if (*ready != Connection::Ready::kIo) continue;
    auto rd = c.ReadSome();
    if (rd.failed()) {
      *cause = rd.error();
      return true;
    }
    if (!*rd) continue;
    lastTraffic = Clock::now();
    for (;;) {
      Reply r;
      auto got = c.TakeReply(&r);
      if (got.failed()) {
        *cause = got.error();
        return true;
      }
      if (!*got) break;
      const Reply* kind = pushKind(r);
      if (kind != nullptr && isWord(*kind, "pmessage") && r.elements.size() == 4) {
        batch.push_back(Notification{std::move(r.elements[1].str), std::move(r.elements[2].str),
                                     std::move(r.elements[3].str)});
      } else if (kind != nullptr && isWord(*kind, "pong")) {
        pinging = false;
      } else if (r.IsError()) {
        *cause = Error(r.str);
        return true;
      }
    }
    if (!batch.empty()) {
      if (stopping.load()) return true;
      if (o.onMessages) o.onMessages(batch);
      batch.clear();
    }
  }
  return true;
}

void Subscriber::Impl::run() {
  auto backoff = o.backoffMin;
  bool retryAtOnce = false;  // the first dial after a lost subscription waits for nothing
  while (!stopping.load()) {
    Error cause;
    bool established = session(&cause);
    if (stopping.load()) break;
    if (established) {
      if (o.onLost) o.onLost(cause);
      backoff = o.backoffMin;
      retryAtOnce = true;
      continue;
    }
    if (retryAtOnce) {
      retryAtOnce = false;
      continue;
    }
    if (!pause(backoff)) break;
    backoff = std::min(o.backoffMax, backoff * 2);
  }
}

Subscriber::Subscriber(SubscriberOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(options);
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Subscriber::~Subscriber() {
  Stop();
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

void Subscriber::Start() {
  std::lock_guard l(impl_->mu);
  if (impl_->started || impl_->stopping.load()) return;
  impl_->started = true;
  impl_->thread = std::thread([p = impl_.get()] { p->run(); });
}

void Subscriber::Stop() {
  std::lock_guard l(impl_->mu);
  impl_->stopping.store(true);
  uint64_t one = 1;
  if (impl_->stopFd >= 0) (void)!::write(impl_->stopFd, &one, sizeof one);
  // From a callback (which the contract forbids) the thread cannot wait for itself; it ends
  // after the callback returns.
  if (impl_->started && !impl_->joined) {
    impl_->joined = true;
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

}  // namespace ondrel::redis
