#include "redis/subscriber.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "base/eventfd.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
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
  Mutex mu;
  bool started GUARDED_BY(mu) = false;
  bool joined GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);
  std::atomic<bool> stopping{false};
  int stopFd = -1;
  // Barriers: kWanted is set by RequestBarrier and taken by the thread when it writes the PING
  // that serves the requests, which it does only while no barrier PING is unanswered
  // (kInFlight): requests that come meanwhile share the next one. RequestBarrier writes wakeFd
  // only when it found neither bit: otherwise the thread looks at the bits anyway, when it
  // takes the answer. One word, so that no request falls between the two.
  static constexpr unsigned kWanted = 1, kInFlight = 2;
  std::atomic<unsigned> barrier{0};
  int wakeFd = -1;
  std::atomic<bool> flushNotices{false};

  // Asks for flush notices on `c` (before it subscribes); whether Redis agreed. A failed
  // exchange fails the session.
  Result<bool> AskFlushNotices(Connection& c, Deadline deadline);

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

Result<bool> Subscriber::Impl::AskFlushNotices(Connection& c, Deadline deadline) {
  auto exchange = [&](std::initializer_list<std::string_view> argv) -> Result<Reply> {
    c.Append(argv);
    if (Error e = c.Flush(deadline, stopFd); e.failed()) return e;
    return c.ReadReply(deadline, stopFd);
  };
  auto id = exchange({"CLIENT", "ID"});
  if (id.failed()) return id.error();
  if (!id->IsInteger()) return false;
  const std::string self = std::to_string(id->integer);
  // Broadcast tracking reports the keys of its prefixes and, whatever they are, each flush.
  auto on = exchange({"CLIENT", "TRACKING", "ON", "REDIRECT", self, "BCAST", "PREFIX",
                      "\x01ondrel:flush-notices\x01"});
  if (on.failed()) return on.error();
  return !on->IsError();
}

bool Subscriber::Impl::session(Error* cause) {
  Connection c;
  Error e = c.Dial(o.addr, Clock::now() + o.dialTimeout, stopFd);
  if (e.failed()) {
    *cause = e;
    return false;
  }
  Deadline handshake = Clock::now() + std::max(o.pingTimeout, o.dialTimeout);
  bool flushes = false;
  if (o.flushNotices) {
    auto asked = AskFlushNotices(c, handshake);
    if (asked.failed()) {
      *cause = asked.error();
      return false;
    }
    flushes = *asked;
  }
  std::vector<std::string> cmd{"PSUBSCRIBE"};
  cmd.insert(cmd.end(), o.patterns.begin(), o.patterns.end());
  c.Append(cmd);
  if (flushes) c.Append({"SUBSCRIBE", kFlushChannel});
  e = c.Flush(handshake, stopFd);
  if (e.failed()) {
    *cause = e;
    return false;
  }
  // Every pattern is confirmed by one "psubscribe" reply (the flush channel by a "subscribe");
  // messages that arrive before the last confirmation are not delivered (the consumer learns
  // only now that we listen).
  size_t confirmed = 0;
  while (confirmed < o.patterns.size() + (flushes ? 1 : 0)) {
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
    if (kind != nullptr && (isWord(*kind, "psubscribe") || isWord(*kind, "subscribe"))) {
      confirmed++;
    }
  }
  if (stopping.load()) return false;
  flushNotices.store(flushes);
  barrier.fetch_and(~kInFlight);  // a PING of a broken connection is never answered
  if (o.onSubscribed) o.onSubscribed();

  auto lastTraffic = Clock::now();
  bool pinging = false;  // an idle PING is unanswered
  Clock::time_point pingSent;
  // The PINGs written and not answered yet, in order: true for a barrier.
  std::deque<bool> pings;
  std::vector<Notification> batch;
  auto deliver = [&] {
    if (!batch.empty() && o.onMessages) o.onMessages(batch);
    batch.clear();
  };
  while (!stopping.load()) {
    if (unsigned cur = kWanted; barrier.compare_exchange_strong(cur, kInFlight)) {
      if (o.onBarrierSent) o.onBarrierSent();
      c.Append({"PING"});
      pings.push_back(true);
    }
    if (c.Pending() > 0) {
      auto w = c.WriteSome();
      if (w.failed()) {
        *cause = w.error();
        return true;
      }
    }
    Deadline wake = pinging ? pingSent + o.pingTimeout : lastTraffic + o.idlePing;
    pollfd fds[3] = {{c.fd(), static_cast<short>(POLLIN | (c.Pending() > 0 ? POLLOUT : 0)), 0},
                     {stopFd, POLLIN, 0},
                     {wakeFd, POLLIN, 0}};
    timespec ts = UntilTimespec(wake);
    int n = ::ppoll(fds, 3, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      *cause = Error::Unavailable(std::string("poll: ") + std::strerror(errno));
      return true;
    }
    if (fds[1].revents != 0) return true;
    if (fds[2].revents != 0) DrainEventFd(wakeFd);
    if (n == 0 && Clock::now() >= wake) {
      if (pinging) {
        *cause = TimeoutError();
        return true;
      }
      c.Append({"PING"});
      pings.push_back(false);
      pinging = true;
      pingSent = Clock::now();
      continue;
    }
    if (fds[0].revents == 0) continue;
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
      } else if (kind != nullptr && isWord(*kind, "message") && r.elements.size() == 3) {
        // A flush comes as a nil; the keys of the prefix (never expected) as an array.
        if (r.elements[2].IsNil()) batch.push_back(Notification{"", kFlushChannel, ""});
      } else if (kind != nullptr && isWord(*kind, "pong")) {
        const bool isBarrier = !pings.empty() && pings.front();
        if (!pings.empty()) pings.pop_front();
        if (isBarrier) {
          // Everything before the answer first.
          if (stopping.load()) return true;
          deliver();
          if (o.onBarrier) o.onBarrier();
          barrier.fetch_and(~kInFlight);
        } else {
          pinging = false;
        }
      } else if (r.IsError()) {
        *cause = Error(r.str);
        return true;
      }
    }
    if (stopping.load()) return true;
    deliver();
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
  impl_->stopFd = NewEventFd();
  impl_->wakeFd = NewEventFd();
}

Subscriber::~Subscriber() {
  Stop();
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void Subscriber::RequestBarrier() {
  if (impl_->barrier.fetch_or(Impl::kWanted) != 0) return;
  SignalEventFd(impl_->wakeFd);
}

bool Subscriber::FlushNotices() const { return impl_->flushNotices.load(); }

void Subscriber::Start() {
  MutexLock l(impl_->mu);
  if (impl_->started || impl_->stopping.load()) return;
  impl_->started = true;
  impl_->thread = std::thread([p = impl_.get()] { p->run(); });
}

void Subscriber::Stop() {
  MutexLock l(impl_->mu);
  impl_->stopping.store(true);
  SignalEventFd(impl_->stopFd);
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
