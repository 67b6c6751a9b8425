/*
 * Streams hub events to one HTTP client for as long as the connection lasts. Stream names, resume
 * position and subscription are settled before the status line goes out, since a failure can be
 * answered with an error status only until then. After that a loop alternates between writing what
 * has gathered and waiting on the subscription.
 */
#include "api/event_stream.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/common.h"
#include "base/text.h"
#include "http/reply.h"
#include "stream/hub.h"

namespace ondrel::api {

void EventStreamHandlers::RegisterRoutes(http::Router& router) {
  router.Handle("/api/events/stream", {"GET"},
                [this](http::ResponseWriter& w, http::Request& r) { handleEventStream(w, r); });
}

void EventStreamHandlers::handleEventStream(http::ResponseWriter& w, http::Request& r) {
  if (!hub_) return writeError(w, 503, "storage not connected");
  std::vector<std::string> names;
  // Blank parts are skipped, so "streams=," names nothing and gets the default below.
  for (const std::string& part : text::Split(r.query.Get("streams"), ",")) {
    std::string name(text::TrimSpace(part));
    if (name.empty()) continue;
    if (name != stream::kFileName && name != stream::kMetaName) {
      return writeError(w, 400, "unknown stream: " + name);
    }
    if (!hub_->Serves(name)) {
      return writeError(w, 400, "stream " + name + " is not served: file watching is off");
    }
    names.push_back(name);
  }
  // With no names given, a stream that is not served is left out silently; asked for by name, it
  // is refused above.
  if (names.empty()) {
    for (std::string_view n : {stream::kFileName, stream::kMetaName}) {
      if (hub_->Serves(n)) names.emplace_back(n);
    }
  }
  // The header that a reconnecting client sends wins over the query of its first request.
  std::string id(text::TrimSpace(r.header.Get("Last-Event-ID")));
  if (id.empty()) id = r.query.Get("since");
  std::vector<stream::Mark> from;
  if (!id.empty()) {
    auto marks = stream::ParsePosition(id);
    if (marks.failed()) return writeError(w, 400, marks.error().message());
    from = std::move(*marks);
  }
  auto sub = hub_->Subscribe(names, from);
  if (sub.failed()) return http::ReplyError(w, sub.error());

  auto& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");  // a buffering proxy in front passes events at once
  w.WriteHeader(200);
  // HEAD passes the same checks, subscription included, but gets no body.
  if (r.method == "HEAD") return;

  // First the position alone: a client that drops before the first event resumes from here.
  using Clock = std::chrono::steady_clock;
  std::string out = "id: " + (*sub)->Position() + "\n\n";
  while (true) {
    auto wrote = Clock::now();
    w.SetWriteDeadline(wrote + options_.writeTimeout);
    // The 200 is already sent, so a failed write can only end the stream.
    if (w.Write(out).failed() || w.Push().failed()) return;
    out.clear();
    // Waits in slices: with the default options and no events, the deadlines fall about 5, 10 and
    // 15 s after the write began, with a look at the client after each idle one.
    while (out.empty()) {
      auto now = Clock::now();
      auto keepAlive = wrote + options_.keepAlive;
      auto status = (*sub)->Read(out, options_.writeBytes,
                                 std::min(keepAlive, now + options_.peerCheck), r.stop);
      if (status == stream::Subscription::Status::kStopped) return;
      if (status != stream::Subscription::Status::kIdle) break;
      if (w.PeerGone()) return;
      // A line starting with a colon is a comment in Server-Sent Events; it carries no id, so the
      // client's resume position stays as it was. Filling `out` also ends the wait.
      if (Clock::now() >= keepAlive) out = ": keep-alive\n\n";
    }
  }
}

}  // namespace ondrel::api
