#pragma once

// The event stream endpoint, GET /api/events/stream: Server-Sent Events of every entry of the
// metadata and file event streams, resumable by Last-Event-ID (or ?since=).

#include <chrono>
#include <cstddef>

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::stream {
class Hub;
}

namespace ondrel::api {

struct EventStreamOptions {
  std::chrono::milliseconds keepAlive{15000};  // a comment line after this long without events
  // Each write of the answer must be done within this time, else the subscriber is dropped
  // (its next connection resumes from its last event id).
  std::chrono::milliseconds writeTimeout{30000};
  size_t writeBytes = 32 * 1024;  // events gathered into one write, about
  // How often an idle stream looks whether its client has gone (so that a closed connection
  // does not hold its place among the subscribers until the next keep-alive).
  std::chrono::milliseconds peerCheck{5000};
};

class EventStreamHandlers {
 public:
  // `hub` may be null (no storage): the endpoint then answers 503.
  explicit EventStreamHandlers(stream::Hub* hub, EventStreamOptions options = {})
      : hub_(hub), options_(options) {}

  void RegisterRoutes(http::Router& router);

 private:
  void handleEventStream(http::ResponseWriter& w, http::Request& r);

  stream::Hub* const hub_;
  const EventStreamOptions options_;
};

}  // namespace ondrel::api
