/*
 * Hands the entries of up to two Redis streams to subscribers as events. Subscribe gives each
 * Subscription a Follow per stream, and Read then loops over them: it takes entries from the
 * Reader's buffer, falls back to catchUp when the position is not in the buffer, and sleeps when
 * no stream gave anything. An event's id holds the positions of all followed streams, so a
 * position has to move before its event is appended. The hub must outlive its subscriptions, which
 * use its pool and counters and give their place back on destruction.
 */
#include "stream/hub.h"

#include <algorithm>
#include <utility>

#include "redis/pool.h"
#include "redis/reply.h"
#include "stream/encode.h"

namespace ondrel::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a subscription whose position is ahead of the buffer (or whose read of Redis failed)
// waits before it looks again.
constexpr auto kJoinRetry = 50ms;
constexpr auto kFailedRetry = 500ms;

}  // namespace

// The file reader goes first because the order of readers_ is that of the event ids and of the
// counter slots: with four slots each, kCatchUps of the second reader is 1 * 4 + 2 = 6.
Hub::Hub(std::function<std::shared_ptr<redis::Pool>()> pool, bool file, HubOptions options)
    : poolFn_(std::move(pool)), options_(options), counters_(2 * kSlots) {  // two readers at most
  if (file) {
    readers_.push_back(
        std::make_unique<Reader>(std::string(kFileName), kFileKey, FileEventText, options.reader));
  }
  readers_.push_back(
      std::make_unique<Reader>(std::string(kMetaName), kMetaKey, MetaEventText, options.reader));
}

Hub::~Hub() { Stop(); }

Error Hub::Start() {
  if (running_.load()) return Ok();
  pool_ = poolFn_ ? poolFn_() : nullptr;
  if (!pool_) return Error::Unavailable("storage not connected");
  for (auto& r : readers_) {
    if (Error e = r->Start(pool_); e.failed()) {
      for (auto& s : readers_) s->Stop();
      return e;
    }
  }
  // Set last, so Subscribe refuses until all readers have started.
  running_.store(true);
  return Ok();
}

void Hub::Stop() {
  // Cleared before the readers wake the waiters, so a woken Read finds it false and returns
  // kStopped.
  running_.store(false);
  for (auto& r : readers_) r->Stop();  // also wakes every waiting subscription
}

bool Hub::Serves(std::string_view name) const { return ReaderOf(name) != nullptr; }

HubStats Hub::Stats() const {
  HubStats h;
  h.subscribers = subscribers_.load();
  h.maxSubscribers = options_.maxSubscribers;
  h.opened = opened_.load(std::memory_order_relaxed);
  h.refusedBusy = refusedBusy_.load(std::memory_order_relaxed);
  h.refusedNotRunning = refusedNotRunning_.load(std::memory_order_relaxed);
  h.refusedNoStream = refusedNoStream_.load(std::memory_order_relaxed);
  const std::vector<uint64_t> sums = counters_.Sum();
  for (size_t i = 0; i < readers_.size(); ++i) {
    HubStats::Stream st;
    st.name = readers_[i]->name();
    st.delivered = sums[i * kSlots + kDelivered];
    st.resets = sums[i * kSlots + kResets];
    st.catchUps = sums[i * kSlots + kCatchUps];
    st.catchUpFailures = sums[i * kSlots + kCatchUpFailures];
    st.reader = readers_[i]->GetStats();
    h.streams.push_back(st);
  }
  return h;
}

Reader* Hub::ReaderOf(std::string_view name) const {
  for (const auto& r : readers_) {
    if (r->name() == name) return r.get();
  }
  return nullptr;
}

Result<std::unique_ptr<Subscription>> Hub::Subscribe(const std::vector<std::string>& names,
                                                     const std::vector<Mark>& from) {
  if (!running_.load()) {
    refusedNotRunning_.fetch_add(1, std::memory_order_relaxed);
    return Error::Unavailable("event stream not running");
  }
  // Counts itself in first and checks the earlier value, so two callers cannot both take the last
  // place: with a limit of 2 and 2 subscribed, it gets 2 and steps back.
  if (subscribers_.fetch_add(1) >= options_.maxSubscribers) {
    subscribers_.fetch_sub(1);
    refusedBusy_.fetch_add(1, std::memory_order_relaxed);
    return Error::Busy("server busy");
  }
  // From here on the destructor gives the place back, which is why the empty case below does not
  // decrement.
  std::unique_ptr<Subscription> sub(new Subscription(this));
  for (size_t i = 0; i < readers_.size(); ++i) {
    Reader* r = readers_[i].get();
    if (std::find(names.begin(), names.end(), r->name()) == names.end()) continue;
    Subscription::Followed s{r, i, Follow{}, {}};
    auto mark =
        std::find_if(from.begin(), from.end(), [&](const Mark& m) { return m.name == r->name(); });
    if (mark == from.end()) {
      r->JoinAtEnd(s.f);
    } else {
      s.f.pos = mark->id;  // joined at its first Read, or read from Redis up to the buffer
    }
    sub->follows_.push_back(s);
  }
  if (sub->follows_.empty()) {
    refusedNoStream_.fetch_add(1, std::memory_order_relaxed);
    return Error::InvalidArgument("no stream to follow");
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  return sub;
}

Subscription::~Subscription() { hub_->subscribers_.fetch_sub(1); }

std::string Subscription::Position() const {
  std::vector<Mark> marks;
  marks.reserve(follows_.size());
  for (const auto& s : follows_) marks.push_back(Mark{s.reader->name(), s.f.pos});
  std::string out;
  AppendPosition(out, marks);
  return out;
}

void Subscription::appendEvent(std::string& out, std::string_view text) const {
  out += "id: ";
  for (size_t i = 0; i < follows_.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += follows_[i].reader->name();
    out.push_back('-');
    AppendEntryId(out, follows_[i].f.pos);
  }
  out.push_back('\n');
  out += text;
  out.push_back('\n');
}

// The position goes back to the start before the event is appended, so a client that resumes from
// the reset's id also reads from the first entry.
void Subscription::startOver(Followed& s, std::string& out) {
  s.f = Follow{};
  appendEvent(out, ResetEventText(s.reader->name()));
  hub_->count(s.index, Hub::kResets);
}

// Asks for one entry more unless starting from zero, since the first one repeats the position: a
// catchUpCount of 500 asks for 501 and delivers up to 500.
Subscription::CatchUp Subscription::catchUp(Followed& s, std::string& out) {
  const bool from0 = s.f.pos.Zero();
  const size_t count = hub_->options_.catchUpCount + (from0 ? 0 : 1);
  // From the position itself (inclusive), so that the reply also tells whether it still exists.
  auto r = hub_->pool_->Call({"XRANGE", s.reader->key(), from0 ? "-" : EntryIdText(s.f.pos), "+",
                              "COUNT", std::to_string(count)},
                             redis::After(5s));
  hub_->count(s.index, Hub::kCatchUps);
  if (r.failed() || !r->IsArray()) {
    hub_->count(s.index, Hub::kCatchUpFailures);
    return CatchUp::kFailed;
  }
  std::vector<std::pair<EntryId, std::string>> got;
  ParseEntries(*r, s.reader->encoder(), got);
  size_t i = 0;
  if (!from0) {
    if (got.empty() || got[0].first != s.f.pos) {
      startOver(s, out);  // emptied, rebuilt or trimmed past the position
      return CatchUp::kMore;
    }
    i = 1;
  }
  if (i < got.size()) hub_->count(s.index, Hub::kDelivered, got.size() - i);
  for (; i < got.size(); ++i) {
    s.f.pos = got[i].first;
    appendEvent(out, got[i].second);
  }
  // A full reply may hide more entries: 501 of 501 gives kMore even if the stream ends there, and
  // the next read then finds 1 of 501 and gives kAtEnd.
  return r->elements.size() < count ? CatchUp::kAtEnd : CatchUp::kMore;
}

Subscription::Status Subscription::Read(std::string& out, size_t maxBytes, SteadyTime deadline,
                                        std::stop_token st) {
  const size_t n = follows_.size();
  std::vector<uint64_t> versions(n);
  std::vector<WaitNode> nodes(n);
  while (true) {
    if (!hub_->running_.load() || st.stop_requested()) return Status::kStopped;
    // Taken before the buffers are read, so an entry that arrives after its stream was read shows
    // as a changed version below and the wait is skipped.
    for (size_t k = 0; k < n; ++k) versions[k] = follows_[k].reader->Version();
    bool soon = false;  // a stream waits to join the buffer: look again shortly
    for (size_t j = 0; j < n && out.size() < maxBytes; ++j) {
      // turn_ moves on each round, so a stream that fills `out` by itself cannot keep the other
      // from being served.
      Followed& s = follows_[(turn_ + j) % n];
      uint64_t delivered = 0;
      auto emit = [&](std::string_view text) {
        appendEvent(out, text);
        ++delivered;
        return out.size() < maxBytes;
      };
      Reader::Took t = s.reader->Take(s.f, emit);
      if (t == Reader::Took::kReset) {
        startOver(s, out);
        t = s.reader->Take(s.f, emit);
      }
      if (delivered > 0) hub_->count(s.index, Hub::kDelivered, delivered);
      if (t != Reader::Took::kDetached) continue;
      auto now = Clock::now();
      if (now < s.retryAt) {
        soon = true;
        continue;
      }
      switch (catchUp(s, out)) {
        case CatchUp::kMore:
          break;
        case CatchUp::kAtEnd:
          s.retryAt = now + kJoinRetry;
          soon = true;
          break;
        case CatchUp::kFailed:
          s.retryAt = now + kFailedRetry;
          soon = true;
          break;
      }
    }
    turn_ = (turn_ + 1) % n;
    if (!out.empty()) return Status::kEvents;
    auto now = Clock::now();
    if (now >= deadline) return Status::kIdle;

    Event ev;
    for (size_t k = 0; k < n; ++k) {
      nodes[k].ev = &ev;
      follows_[k].reader->Listen(&nodes[k]);
    }
    // Checked only once the nodes are listening, so a change is caught either by this check or by
    // the wait.
    bool changed = !hub_->running_.load();
    for (size_t k = 0; k < n; ++k)
      changed = changed || follows_[k].reader->Version() != versions[k];
    if (!changed) {
      SteadyTime until = deadline;
      // A failed read is held back 500ms by retryAt, so until then this 50ms wake only looks at
      // the buffer again.
      if (soon) until = std::min<SteadyTime>(until, now + kJoinRetry);
      ev.WaitUntil(until, st);
    }
    // The nodes point at `ev`, which lives only for this round, so each must be taken off its
    // reader before the round ends.
    for (size_t k = 0; k < n; ++k) follows_[k].reader->Unlisten(&nodes[k]);
  }
}

}  // namespace ondrel::stream
