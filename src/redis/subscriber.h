#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ondrel::redis {

// The channel of flush notices (SubscriberOptions::flushNotices).
inline constexpr char kFlushChannel[] = "__redis__:invalidate";

// One message of a pattern subscription ("pmessage"), or a flush notice.
struct Notification {
  std::string pattern;  // the pattern it matched
  std::string channel;  // e.g. "__keyspace@0__:file:abc/title"
  std::string payload;  // e.g. "set"
};

struct SubscriberOptions {
  std::string addr;                   // "host:port"
  std::vector<std::string> patterns;  // sent with one PSUBSCRIBE
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds idlePing{3000};     // PING after this long without traffic
  std::chrono::milliseconds pingTimeout{3000};  // no answer to the PING: the connection is lost
  std::chrono::milliseconds backoffMin{100};    // re-dial delays, doubling up to backoffMax
  std::chrono::milliseconds backoffMax{5000};
  // Also asks Redis to tell this connection of every FLUSHALL and FLUSHDB, which remove keys
  // without a keyspace notification each (CLIENT TRACKING in broadcast mode, redirected to the
  // connection itself, for a key prefix that no key is expected to have). A flush comes as a
  // Notification on kFlushChannel with an empty pattern and payload, in order with the others.
  // Where Redis refuses it, the subscription goes on without (see Subscriber::FlushNotices).
  bool flushNotices = false;

  // Called on the subscriber's thread, in arrival order, with every notification taken from one
  // read of the socket (never empty). The callback may block to apply back-pressure: while it
  // runs, nothing is read and Redis buffers for us. It may move the notifications out.
  std::function<void(std::vector<Notification>& batch)> onMessages;
  // Called on the subscriber's thread once Redis confirmed the subscription to every pattern,
  // after the first connection and after each re-established one. Notifications sent before
  // this call are not delivered.
  std::function<void()> onSubscribed;
  // Called on the subscriber's thread when an established subscription broke (with the cause);
  // notifications Redis sends until the next onSubscribed are lost.
  std::function<void(const Error& cause)> onLost;
  // Barriers (see Subscriber::RequestBarrier), on the subscriber's thread: onBarrierSent right
  // before a barrier PING is written, onBarrier when its answer came (every notification that
  // arrived before the answer has been handed to onMessages by then). Answers come in the order
  // of the PINGs; the barriers of a connection that broke are never answered (onLost is called).
  std::function<void()> onBarrierSent;
  std::function<void()> onBarrier;
};

// A dedicated connection for pattern subscriptions, read by its own thread (poll on the socket
// and a stop descriptor), so notifications are taken from Redis as fast as it sends them and the
// server never disconnects us for a full output buffer. Re-dials with backoff after a broken
// connection and subscribes again.
class Subscriber {
 public:
  explicit Subscriber(SubscriberOptions options);
  ~Subscriber();  // Stop()
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Starts the thread and returns at once; the connection and subscription are made by the
  // thread (onSubscribed tells when they are in place). A second Start does nothing.
  void Start();
  // Ends the thread promptly (also during a burst, a dial or a backoff) and waits for it. Safe
  // from any thread other than the subscriber's own, any number of times. No callback runs
  // after Stop returned. A callback that blocks must watch its own stop condition.
  void Stop();

  // Asks for a barrier: a PING on the subscribed connection, whose answer Redis sends after
  // every notification of a change it executed before it ran the PING. Every request that
  // returned before an onBarrierSent call is served by the PING that follows that call. One
  // barrier PING is unanswered at a time: the requests that come meanwhile are served together
  // by the next, written when the answer came. Cheap when a request is already pending; a
  // request made while no subscription is established waits for the next one.
  // Thread-safe; never blocks.
  void RequestBarrier();

  // Whether the subscription that onSubscribed last announced has flush notices. Meaningful
  // from the onSubscribed call on (on the subscriber's thread, or under a lock the callback
  // takes).
  bool FlushNotices() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::redis
