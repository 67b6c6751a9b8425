/*
 * Tests the dispatcher against a real Redis stream, file:events. Events pass through Dispatch into
 * a queue that a writer empties into the stream, so the tests look at both ends: the raw entries,
 * and what GetRecentEvents makes of them. They cover the fields written, resets, stopping, a full
 * queue, a client that is missing or not connected, limits, and a Redis restart. Where order or
 * loss matters, the events carry their number in the path, which the checks then compare.
 */
#include "watcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "watcher/watcher_fixture.h"

namespace ondrel::watcher {
namespace {

using testing::DispatcherTest;

// The fixed timestamp lets the tests compare whole entries and whole JSON texts; the watcher id
// and old path stay at their defaults.
FileEvent ev(std::string type, std::string path, int64_t size = 0, std::string hash = "") {
  FileEvent e;
  e.Type = std::move(type);
  e.Path = std::move(path);
  e.Size = size;
  e.Timestamp = 1700000000123;
  e.MidHash256 = std::move(hash);
  return e;
}

TEST_F(DispatcherTest, EntriesHoldExactlyTheirFields) {
  dispatcher_->Dispatch(ev("add", "a/b.mkv", 42, "bagacbabaexyz"));
  dispatcher_->Dispatch(ev("add", "empty", 0));
  FileEvent moved = ev("change", "new", 7);
  moved.OldPath = "old";
  dispatcher_->Dispatch(moved);
  auto s = Stream();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].f, (std::map<std::string, std::string>{{"type", "add"},
                                                        {"path", "a/b.mkv"},
                                                        {"size", "42"},
                                                        {"timestamp", "1700000000123"},
                                                        {"midhash256", "bagacbabaexyz"}}));
  // A size of 0 and an empty hash are left out of the entry, not written as "0" or "".
  EXPECT_EQ(s[1].f, (std::map<std::string, std::string>{
                        {"type", "add"}, {"path", "empty"}, {"timestamp", "1700000000123"}}));
  EXPECT_EQ(s[2]["oldPath"], "old");

  // Read back: newest first; an empty file has size 0 and no "size" key in JSON.
  auto got = dispatcher_->GetRecentEvents(0, 0);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Path, "new");
  EXPECT_EQ((*got)[0].OldPath, "old");
  EXPECT_EQ((*got)[1].Size, 0);
  json::Writer j;
  WriteJSON(j, (*got)[1]);
  EXPECT_EQ(j.str(), R"({"type":"add","path":"empty","timestamp":1700000000123})");
  json::Writer k;
  WriteJSON(k, (*got)[2]);
  EXPECT_EQ(k.str(), R"({"type":"add","path":"a/b.mkv","size":42,"timestamp":1700000000123,)"
                     R"("midhash256":"bagacbabaexyz"})");
}

TEST_F(DispatcherTest, ResetEmptiesTheStreamAndLeadsIt) {
  dispatcher_->Dispatch(ev("add", "before"));
  ASSERT_TRUE(dispatcher_->EmitReset("startup").ok());
  // The reset entry is in the stream when EmitReset returns, without a Flush.
  auto r = Raw({"XRANGE", "file:events", "-", "+"});
  ASSERT_EQ(r.elements.size(), 1u);
  dispatcher_->Dispatch(ev("add", "after"));
  auto s = Stream();
  ASSERT_EQ(s.size(), 2u);
  // Type, path, watcherId and timestamp make the four, so the empty path is written here, unlike
  // an empty hash.
  EXPECT_EQ(s[0].f.size(), 4u);
  EXPECT_EQ(s[0]["type"], "reset");
  EXPECT_EQ(s[0]["path"], "");
  EXPECT_EQ(s[0]["watcherId"], "startup");
  EXPECT_NE(s[0]["timestamp"], "<none>");
  EXPECT_EQ(s[1]["path"], "after");
}

// Stop writes what was queued before it and waits for the writer; what comes later is dropped,
// and a reset after it returns at once instead of waiting for a writer that is gone.
TEST_F(DispatcherTest, StopWritesWhatIsQueuedThenDropsTheRest) {
  for (int i = 0; i < 200; i++) dispatcher_->Dispatch(ev("add", "f" + std::to_string(i)));
  dispatcher_->Stop();
  EXPECT_EQ(Stream().size(), 200u);
  dispatcher_->Dispatch(ev("add", "late"));
  EXPECT_TRUE(dispatcher_->EmitReset("late").ok());
  dispatcher_->Flush();
  dispatcher_->Stop();  // idempotent
  auto s = Stream();
  ASSERT_EQ(s.size(), 200u);
  EXPECT_EQ(s.back()["path"], "f199");
}

// Small queue: producers wait for room; nothing is lost and the order is dispatch order, with
// a reset in the middle of a running producer cutting the stream cleanly.
class SmallQueueTest : public DispatcherTest {
  size_t Capacity() override { return 8; }
};

TEST_F(SmallQueueTest, OrderHoldsAcrossResetsUnderBackPressure) {
  std::atomic<bool> resetDone{false};
  // Stays -1 until the producer sees resetDone; then it is the number of the first event that is
  // certain to be dispatched after the reset.
  std::atomic<int> firstAfterReset{-1};
  int last = -1;
  // Runs until 1000 events have been dispatched after the reset returned.
  std::thread producer([&] {
    for (int i = 0;; i++) {
      if (resetDone.load() && firstAfterReset.load() < 0) firstAfterReset = i;
      // With firstAfterReset 2500 the loop ends at i = 3500, so 2500 to 3499 are dispatched and
      // last is 3499.
      if (firstAfterReset.load() >= 0 && i >= firstAfterReset.load() + 1000) break;
      dispatcher_->Dispatch(ev("add", std::to_string(i)));
      last = i;
    }
  });
  while (Raw({"XLEN", "file:events"}).integer < 2000) std::this_thread::yield();
  ASSERT_TRUE(dispatcher_->EmitReset("w1").ok());
  resetDone = true;
  producer.join();
  auto s = Stream();
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(s[0]["type"], "reset");
  // Behind the reset: a contiguous run of the producer's events up to the last one, which
  // starts no later than the first event dispatched after EmitReset returned.
  ASSERT_GT(s.size(), 1u);
  int first = std::stoi(s[1]["path"]);
  for (size_t i = 1; i < s.size(); i++) {
    ASSERT_EQ(s[i]["path"], std::to_string(first + static_cast<int>(i) - 1)) << i;
  }
  // last is a plain int that the producer writes; the join above makes this read well defined.
  EXPECT_EQ(s.back()["path"], std::to_string(last));
  ASSERT_GE(firstAfterReset.load(), 0);
  // Events may slip in between the reset's place in the queue and the store to resetDone, so first
  // may be smaller, but a larger one would mean a lost event.
  EXPECT_LE(first, firstAfterReset.load());
}

TEST_F(DispatcherTest, WithoutAConnectedClientNothingIsWrittenOrRead) {
  // This entry makes the empty result below meaningful, and the final XLEN of 1 shows that nothing
  // was added to it.
  Raw({"XADD", "file:events", "*", "type", "add", "path", "x", "timestamp", "1"});
  Dispatcher none;
  none.Dispatch(ev("add", "dropped"));
  none.Flush();
  EXPECT_EQ(none.EmitReset("w").message(), "storage client not connected");
  auto got = none.GetRecentEvents(0, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  storage::Client closed;  // never connected
  Dispatcher d;
  d.SetStorageClient(&closed);
  d.Dispatch(ev("add", "dropped"));
  EXPECT_EQ(d.EmitReset("w").message(), "storage client not connected");
  d.Flush();
  EXPECT_EQ(Raw({"XLEN", "file:events"}).integer, 1);
}

TEST_F(DispatcherTest, RecentEventsBySinceAndLimit) {
  for (const char* id : {"1000-0", "1000-1", "1001-0"}) {
    Raw({"XADD", "file:events", id, "type", "add", "path", id, "timestamp", "5"});
  }
  auto paths = [&](int64_t since, int64_t limit) {
    std::vector<std::string> out;
    auto got = dispatcher_->GetRecentEvents(since, limit);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      for (const auto& e : *got) out.push_back(e.Path);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(0, 0), (V{"1001-0", "1000-1", "1000-0"}));
  EXPECT_EQ(paths(-5, 0), (V{"1001-0", "1000-1", "1000-0"}));
  // The bound leaves out sequence 0 of its millisecond but not the later ones: 1000 drops 1000-0
  // and keeps 1000-1, and 1001 leaves nothing.
  EXPECT_EQ(paths(1000, 0), (V{"1001-0", "1000-1"}));
  EXPECT_EQ(paths(1001, 0), V{});
  EXPECT_EQ(paths(0, 2), (V{"1001-0", "1000-1"}));

  Raw({"DEL", "file:events"});
  for (int i = 0; i < 120; i++) dispatcher_->Dispatch(ev("add", std::to_string(i)));
  dispatcher_->Flush();
  // Without a positive limit, 100 of the 120 events come back.
  EXPECT_EQ(paths(0, 0).size(), 100u);
  EXPECT_EQ(paths(0, -1).size(), 100u);
  EXPECT_EQ(paths(0, 3), (V{"119", "118", "117"}));
}

TEST(ParseStreamEntry, FallsBackToTheIdForTheTimestamp) {
  struct Case {
    std::string id;
    std::map<std::string, std::string> f;
    int64_t ts, size;
  } cases[] = {
      {"1700-3", {{"type", "add"}}, 1700, 0},
      {"1700-3", {{"timestamp", "abc"}, {"size", "12x"}}, 1700, 0},
      {"1700-3", {{"timestamp", "+42"}, {"size", "-7"}}, 42, -7},
      {"1700-3", {{"timestamp", "0"}}, 1700, 0},
      {"-3", {}, 0, 0},
      {"x-3", {}, 0, 0},
      {"", {{"timestamp", " 9"}}, 0, 0},
  };
  // A timestamp that is not wholly a number, or is 0, gives way to the part of the id before the
  // dash, and 0 stands in when that is no number either; a bad size becomes 0. "12x" is thus 0,
  // not 12, while "+42" is read as 42.
  for (const auto& c : cases) {
    FileEvent e = parseStreamEntry(c.id, c.f);
    EXPECT_EQ(e.Timestamp, c.ts) << c.id;
    EXPECT_EQ(e.Size, c.size) << c.id;
  }
  FileEvent e = parseStreamEntry(
      "1-0",
      {{"type", "reset"}, {"path", ""}, {"watcherId", "w"}, {"midhash256", "h"}, {"oldPath", "o"}});
  EXPECT_EQ(e.Type, "reset");
  EXPECT_EQ(e.WatcherID, "w");
  EXPECT_EQ(e.MidHash256, "h");
  EXPECT_EQ(e.OldPath, "o");
}

TEST_F(DispatcherTest, WritesAgainAfterRedisRestarts) {
  dispatcher_->Dispatch(ev("add", "one"));
  EXPECT_EQ(Stream().size(), 1u);
  redis().Stop();
  dispatcher_->Dispatch(ev("add", "lost"));  // logged, lost
  // The flush makes the writer try this event while Redis is down; without it the event might
  // still be queued at the restart and be written after all.
  dispatcher_->Flush();
  redis().Start();
  // The old pool's connections ended with the server; the dispatcher gets no such help and has to
  // reconnect by itself.
  raw_ = std::make_unique<redis::Pool>(redis::Options{redis().address()});
  dispatcher_->Dispatch(ev("add", "two"));
  auto s = Stream();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back()["path"], "two");
}

}  // namespace
}  // namespace ondrel::watcher
