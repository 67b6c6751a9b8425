#include "storage/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "../http/test_server.h"
#include "storage/storage_fixture.h"
#include "support/http_client.h"

namespace ondrel::storage {
namespace {

using namespace std::chrono_literals;
using testing::StorageTest;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The reference: every key of `all` that begins with `prefix`.
std::vector<std::string> withPrefix(const std::set<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto it = all.lower_bound(prefix); it != all.end() && it->rfind(prefix, 0) == 0; ++it) {
    out.push_back(*it);
  }
  return out;
}

TEST(KeySet, RangeIsThePrefixMatchOfWholeKeys) {
  KeySet set("file:");
  std::set<std::string> ref;
  const std::vector<std::string> keys = {"file:a/b/c",
                                         "file:a/b",
                                         "file:a/bc",
                                         "file:a/",
                                         "file:a",
                                         "file:/x",
                                         "file://y",
                                         "file:a*b/t",
                                         "file:a/b/c/d",
                                         "file:ab/t",
                                         std::string("file:n\0l/t", 10),
                                         "file:\xff/t",
                                         "other:a/t",
                                         "file:__index__"};
  for (const auto& k : keys) {
    set.Add(k);
    set.Add(k);  // once only
    // Keys without "/" after the base belong to no file and are not kept.
    if (k.rfind("file:", 0) == 0 && k.find('/', 5) != std::string::npos) ref.insert(k);
  }
  EXPECT_EQ(set.size(), ref.size());
  for (const std::string& hash : std::vector<std::string>{"a", "a/b", "a/b/c", "", "/", "a*b", "ab",
                                                          std::string("n\0l", 3), "\xff", "zz"}) {
    const std::string prefix = "file:" + hash + "/";
    std::vector<std::string> got;
    set.Range(prefix, got);
    EXPECT_EQ(sorted(got), withPrefix(ref, prefix)) << hash;
  }
}

TEST(KeySet, RandomAddsAndRemovesMatchAnOrderedSet) {
  KeySet set("p:file:");
  std::set<std::string> ref;
  std::mt19937 rng(7);
  const std::vector<std::string> parts = {"a", "b", "a/b", "", "x/y/z", "title", "t"};
  auto pick = [&] { return parts[rng() % parts.size()]; };
  for (int i = 0; i < 20000; i++) {
    const std::string key = "p:file:" + pick() + "/" + pick();
    if (rng() % 3 == 0) {
      set.Remove(key);
      ref.erase(key);
    } else {
      set.Add(key);
      ref.insert(key);
    }
    if (i % 1000 == 0) {
      for (const auto& h : parts) {
        std::vector<std::string> got;
        set.Range("p:file:" + h + "/", got);
        ASSERT_EQ(sorted(got), withPrefix(ref, "p:file:" + h + "/")) << h;
      }
    }
  }
  EXPECT_EQ(set.size(), ref.size());
  for (const auto& k : ref) set.Remove(k);
  EXPECT_EQ(set.size(), 0u);
}

// A group keeps the values of its keys until anything changes it: an Add or Remove of any of
// its keys (also of a key it holds already: a new value), a DropValues or a Clear; values read
// after a change of the group are not kept; the oldest are dropped for the newest.
TEST(KeySet, KeptValuesLastUntilTheGroupChanges) {
  KeySet set("file:", 4096);
  auto versionOf = [&](const std::string& prefix) {
    std::vector<std::string> names;
    KeySet::Version v;
    bool worth;
    (void)set.Read(prefix, names, &v, &worth);
    return v;
  };
  const auto ab = std::make_shared<const Record>(Record{{"a", "1"}, {"b", "2"}});
  auto keep = [&](const std::string& hash) {
    const std::string prefix = "file:" + hash + "/";
    set.KeepValues(prefix, versionOf(prefix), ab);
    return set.Values(prefix) != nullptr;
  };
  set.Add("file:h/a");
  set.Add("file:h/b");
  set.Add("file:h/c/d");
  EXPECT_EQ(set.Values("file:h/"), nullptr);
  ASSERT_TRUE(keep("h"));
  EXPECT_EQ(set.Values("file:h/"), ab);
  EXPECT_EQ(set.Values("file:h/c/"), nullptr);  // a part of the group only
  set.Add("file:hx/a");                         // another group
  EXPECT_NE(set.Values("file:h/"), nullptr);

  const std::vector<std::function<void()>> changes = {[&] { set.Add("file:h/a"); },
                                                      [&] { set.Add("file:h/new"); },
                                                      [&] { set.Remove("file:h/b"); },
                                                      [&] { set.Remove("file:h/c/d"); },
                                                      [&] { set.DropValues(); },
                                                      [&] {
                                                        set.Remove("file:h/never");
                                                        set.Add("file:h/c/d");
                                                      }};
  for (size_t i = 0; i < changes.size(); i++) {
    ASSERT_TRUE(keep("h")) << i;
    const KeySet::Version before = versionOf("file:h/");
    changes[i]();
    EXPECT_EQ(set.Values("file:h/"), nullptr) << i;
    set.KeepValues("file:h/", before, ab);  // read before the change
    EXPECT_EQ(set.Values("file:h/"), nullptr) << i;
  }
  EXPECT_FALSE(keep("none"));
  // A group removed and made again has a new stamp.
  EXPECT_EQ(versionOf("file:g/").group, 0u);
  set.Add("file:g/a");
  const KeySet::Version first = versionOf("file:g/");
  set.Remove("file:g/a");
  set.Add("file:g/a");
  set.KeepValues("file:g/", first, ab);
  EXPECT_EQ(set.Values("file:g/"), nullptr);

  // The bound: the oldest values go first, and the kept bytes stay within it.
  for (int i = 0; i < 200; i++) set.Add("file:m" + std::to_string(i) + "/a");
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(keep("m" + std::to_string(i))) << i;
    ASSERT_LE(set.ValueBytes(), 4096u);
  }
  EXPECT_NE(set.Values("file:m199/"), nullptr);
  EXPECT_EQ(set.Values("file:m0/"), nullptr);
  set.Clear();
  EXPECT_EQ(set.ValueBytes(), 0u);
}

// A client whose key index is started; helpers for the exactness checks.
class KeyIndexTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    Raw({"CONFIG", "SET", "notify-keyspace-events", "KA"});
    ASSERT_TRUE(client_.StartKeyIndex().ok());
    ASSERT_TRUE(WaitTrusted(true));
  }
  void TearDown() override {
    client_.StopKeyIndex();
    Raw({"CONFIG", "SET", "notify-keyspace-events", "KA"});
  }

  bool WaitTrusted(bool want) {
    for (int i = 0; i < 6000; i++) {
      if (client_.IndexedFileKeys("probe").has_value() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until every notification sent so far has reached the index: a marker key written
  // now is notified after them all.
  void Settle() {
    const std::string marker = "settle" + std::to_string(settles_++);
    Raw({"SET", "file:" + marker + "/m", "1"});
    for (int i = 0; i < 6000; i++) {
      auto keys = client_.IndexedFileKeys(marker);
      if (keys && !keys->empty()) break;
      std::this_thread::sleep_for(2ms);
    }
    Raw({"DEL", "file:" + marker + "/m"});
  }

  std::vector<std::string> ScanFile(const std::string& hash) {
    std::vector<std::string> out;
    std::string cursor = "0";
    do {
      auto r = Raw({"SCAN", cursor, "MATCH", "file:" + escapeGlob(hash) + "/*", "COUNT", "1000"});
      cursor = r.elements[0].str;
      for (auto& k : r.elements[1].elements) out.push_back(k.str);
    } while (cursor != "0");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // The index holds exactly the keys SCAN finds for each hash. After a FLUSHALL, which sends
  // no per-key notification, entries may outlive their keys: `afterFlush` allows those.
  void ExpectExact(const std::vector<std::string>& hashes, bool afterFlush = false) {
    for (const auto& h : hashes) {
      auto indexed = client_.IndexedFileKeys(h);
      ASSERT_TRUE(indexed.has_value()) << h;
      std::vector<std::string> keys;
      for (const auto& k : sorted(*indexed)) {
        if (!afterFlush || Exists(k)) keys.push_back(k);
      }
      EXPECT_EQ(keys, ScanFile(h)) << h;
    }
  }

  // The record as the SCAN path reads it: every string key of the hash.
  StringMap Truth(const std::string& hash) {
    StringMap want;
    for (const auto& k : ScanFile(hash)) {
      auto v = Raw({"GET", k});
      if (v.type == redis::Reply::Type::kString) want[k.substr(6 + hash.size())] = v.str;
    }
    return want;
  }

  int settles_ = 0;
};

TEST_F(KeyIndexTest, DifferentialAgainstScanUnderRandomChangesByAnotherClient) {
  // Hash ids that nest ("a" and "a/b") and hold pattern characters.
  const std::vector<std::string> hashes = {"a", "a/b", "b", "c*", "d[1]", "e\\f", "g?"};
  const std::vector<std::string> props = {"title", "year", "x/y", "tags", "p"};
  std::mt19937 rng(11);
  auto key = [&] {
    return "file:" + hashes[rng() % hashes.size()] + "/" + props[rng() % props.size()];
  };
  // The service reads and writes meanwhile.
  std::atomic<bool> stop{false};
  std::thread service;
  auto startService = [&](unsigned seed) {
    stop = false;
    service = std::thread([&, seed] {
      std::mt19937 r(seed);
      while (!stop.load()) {
        const std::string& h = hashes[r() % hashes.size()];
        (void)client_.GetMetadataFlat(h);
        if (r() % 4 == 0) (void)client_.SetProperty(h, props[r() % props.size()], "svc");
      }
    });
  };
  for (int round = 0; round < 6; round++) {
    startService(round);
    for (int i = 0; i < 400; i++) {
      switch (rng() % 6) {
        case 0:
        case 1:
          Raw({"SET", key(), std::to_string(i)});
          break;
        case 2:
          Raw({"DEL", key()});
          break;
        case 3:
          (void)raw_->Do({"RENAME", key(), key()}, redis::After(5s));  // may lack its source
          break;
        case 4:
          Raw({"SET", key(), "short", "PX", std::to_string(20 + rng() % 100)});
          break;
        case 5:
          (void)raw_->Do({"HSET", key(), "f", "v"}, redis::After(5s));  // not on string keys
          break;
      }
      if (round == 5 && i == 200) Raw({"FLUSHALL"});
    }
    // A quiet point: the service stopped, every TTL passed and a SCAN expired the keys.
    stop = true;
    service.join();
    std::this_thread::sleep_for(200ms);
    for (const auto& h : hashes) (void)ScanFile(h);
    Settle();
    ExpectExact(hashes, round == 5);
    // The answers of the record operations are the SCAN path's (also where the index kept
    // the values of a record that the service read).
    for (const auto& h : hashes) {
      auto viaIndex = client_.GetMetadataFlat(h);
      ASSERT_TRUE(viaIndex.ok());
      EXPECT_EQ(viaIndex->value_or(StringMap{}), Truth(h)) << h << " round " << round;
    }
  }
}

TEST_F(KeyIndexTest, OwnWritesAreSeenAtOnceAndPresenceIsCheckedWithRedis) {
  ASSERT_TRUE(client_.SetMetadataFlat("h", {{"a", "1"}, {"b/c", "2"}}).ok());
  EXPECT_EQ(sorted(*client_.IndexedFileKeys("h")),
            (std::vector<std::string>{"file:h/a", "file:h/b/c"}));
  EXPECT_EQ(*client_.IndexedFileKeys("h/b"), std::vector<std::string>{"file:h/b/c"});
  ASSERT_TRUE(client_.SetProperty("h", "d", "3").ok());
  EXPECT_EQ(client_.IndexedFileKeys("h")->size(), 3u);
  ASSERT_TRUE(client_.AddToSet("h", "tags", "x").ok());
  ASSERT_TRUE(client_.SetRawValue("file:h/raw", "v").ok());
  EXPECT_EQ(client_.GetMetadataFlat("h")->value().size(), 5u);

  // FLUSHALL leaves entries behind: they change no answer.
  Raw({"FLUSHALL"});
  EXPECT_FALSE(client_.GetMetadataFlat("h")->has_value());
  ASSERT_TRUE(client_.IndexAdd("h").ok());
  EXPECT_TRUE(*client_.IndexRemoveIfEmpty("h"));
  EXPECT_EQ(*client_.DeleteMetadata("h"), 0);
  ASSERT_TRUE(client_.SetProperty("h", "a", "again").ok());
  EXPECT_FALSE(*client_.IndexRemoveIfEmpty("h"));
  EXPECT_EQ(*client_.DeleteMetadata("h"), 1);
  // A file with more keys than a SCAN page.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 2500; i++) many["p" + std::to_string(i)] = "v";
  ASSERT_TRUE(client_.SetMetadataFlat("big", many).ok());
  EXPECT_EQ(client_.GetMetadataFlat("big")->value().size(), 2500u);
  EXPECT_EQ(*client_.DeleteMetadata("big"), 2500);
}

// The values of a record that the index keeps never outlive a change by another client: after
// each change below, acknowledged, the next read gives what Redis holds. The record is read
// twice before each change, so that its values are kept.
TEST_F(KeyIndexTest, KeptValuesNeverOutliveAChangeByAnotherClient) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Argv> cmds;
    int waitMs = 0;  // before the read
  };
  const std::vector<Case> cases = {
      {"SET", {{"SET", "file:v/a", "new"}}},
      {"SET of the same value", {{"SET", "file:v/a", "1"}}},
      {"APPEND", {{"APPEND", "file:v/a", "+"}}},
      {"SETRANGE", {{"SETRANGE", "file:v/a", "0", "X"}}},
      {"INCR", {{"INCR", "file:v/n"}}},
      {"MSET", {{"MSET", "file:v/a", "m1", "file:w/q", "m2"}}},
      {"DEL", {{"DEL", "file:v/b"}}},
      {"a new key", {{"SET", "file:v/c", "3"}}},
      {"RENAME onto a key", {{"SET", "file:w/x", "moved"}, {"RENAME", "file:w/x", "file:v/a"}}},
      {"RENAME away", {{"RENAME", "file:v/a", "file:w/y"}}},
      {"COPY REPLACE",
       {{"SET", "file:w/z", "copied"}, {"COPY", "file:w/z", "file:v/b", "REPLACE"}}},
      {"another type", {{"DEL", "file:v/a"}, {"RPUSH", "file:v/a", "l"}}},
      {"a time to live that passes", {{"PEXPIRE", "file:v/a", "40"}}, 120},
      {"MULTI", {{"MULTI"}, {"SET", "file:v/a", "tx"}, {"DEL", "file:v/b"}, {"EXEC"}}},
      {"FLUSHDB", {{"FLUSHDB"}}},
      {"FLUSHALL", {{"FLUSHALL"}}},
  };
  auto warm = [&] {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(client_.GetMetadataFlat("v").ok());
  };
  for (const auto& c : cases) {
    Raw({"DEL", "file:v/a", "file:v/b", "file:v/c", "file:v/n"});
    Raw({"MSET", "file:v/a", "1", "file:v/b", "2", "file:v/n", "7"});
    warm();
    ASSERT_TRUE(client_.IndexKeepsValues("v")) << c.what;
    for (const auto& cmd : c.cmds) (void)raw_->Do(cmd, redis::After(5s));
    if (c.waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
    auto got = client_.GetMetadataFlat("v");
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->value_or(StringMap{}), Truth("v")) << c.what;
  }
  // A key that expires sends nothing until Redis gets round to removing it: a record with a
  // key that has a time to live is never kept.
  Raw({"SET", "file:t/a", "1"});
  Raw({"SET", "file:t/b", "2", "PX", "150"});
  for (int i = 0; i < 3; i++) ASSERT_EQ(client_.GetMetadataFlat("t")->value().size(), 2u);
  EXPECT_FALSE(client_.IndexKeepsValues("t"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client_.GetMetadataFlat("t")->value(), (StringMap{{"a", "1"}}));
}

TEST_F(KeyIndexTest, AWriteAcknowledgedToAnotherClientIsSeenByTheNextRead) {
  for (int i = 0; i < 300; i++) {
    Raw({"SET", "file:h/k" + std::to_string(i), "v"});
    auto md = client_.GetMetadataFlat("h");
    ASSERT_TRUE(md.ok() && md->has_value());
    ASSERT_EQ((*md)->size(), static_cast<size_t>(i + 1));
  }
  EXPECT_TRUE(client_.IndexedFileKeys("h").has_value());  // read from the index all along
}

// Request coroutines on the I/O threads of a real HTTP server share barriers, and each read still
// sees every write that another client had acknowledged before the read began: through Sync of
// an index of its own ("/<writer>"), and through the record read of the client, whose MGET
// travels while the barrier does ("/<writer>/record").
TEST_F(KeyIndexTest, ReadersSharingBarriersSeeEveryWriteAcknowledgedBeforeThem) {
  redis::Options o;
  o.addr = redis().address();
  o.poolSize = 4;
  o.loopConnections = 2;
  auto pool = std::make_shared<redis::Pool>(o);
  KeyIndex index(pool, "file:");
  ASSERT_TRUE(index.Start().ok());
  for (int i = 0; i < 6000 && !index.Trusted(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(index.Trusted());

  // Writer t writes k0, k1, ... into the files "w<t>.0", "w<t>.1", ..., kPerFile keys each.
  constexpr int kWriters = 4, kPerFile = 50;
  std::array<std::atomic<int>, kWriters> acked{};
  std::atomic<int> stale{0}, fallbacks{0}, records{0};
  http::ServerOptions so;
  so.ioThreads = 2;
  http::testing::TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        const int t = r.path.at(1) - '0';
        const int before = acked[t].load();  // every one of these was acknowledged by now
        // The latest of them, and the file it went to.
        const int latest = std::max(0, before - 1);
        const std::string hash = "w" + std::to_string(t) + "." + std::to_string(latest / kPerFile);
        const std::string prefix = "file:" + hash + "/";
        const std::string last = prefix + "k" + std::to_string(latest);
        bool seen;
        if (r.path.ends_with("/record")) {
          auto md = client_.GetMetadataFlat(hash);
          if (!md.ok()) {
            (void)w.Write("error");
            return;
          }
          records++;
          const StringMap got = md->value_or(StringMap{});
          seen = before == 0 || got.contains(last.substr(prefix.size()));
        } else {
          if (!index.Sync(redis::After(30s))) {
            fallbacks++;
            (void)w.Write("fallback");
            return;
          }
          std::vector<std::string> keys;
          index.Range(prefix, keys);
          seen = before == 0 || std::find(keys.begin(), keys.end(), last) != keys.end();
        }
        if (!seen) stale++;
        (void)w.Write(seen ? "ok" : "stale");
      },
      so);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) {
        const std::string key = "file:w" + std::to_string(t) + "." + std::to_string(i / kPerFile) +
                                "/k" + std::to_string(i);
        auto r = raw_->Do({"SET", key, "v"}, redis::After(10s));
        ASSERT_TRUE(r.ok());
        acked[t].store(i + 1);
        // Paced: a sanitizer build's subscriber must keep up with the notifications.
        std::this_thread::sleep_for(200us);
      }
    });
  }
  constexpr int kReaders = 24, kReads = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int c = 0; c < kReaders; c++) {
    readers.emplace_back([&, c] {
      ondrel::testing::HttpClient client(server.port());
      for (int i = 0; i < kReads; i++) {
        auto res = client.Do(
            "GET", "/" + std::to_string((c + i) % kWriters) + (c % 2 == 0 ? "" : "/record"));
        if (res.status == 200) answered++;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(answered.load(), kReaders * kReads);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(fallbacks.load(), 0);
  const auto stats = index.Stats();
  EXPECT_EQ(records.load(), kReaders * kReads / 2);
  EXPECT_TRUE(client_.IndexedFileKeys("w0.0").has_value());  // the records came from the index
  EXPECT_EQ(stats.reads, static_cast<uint64_t>(kReaders * kReads / 2));
  EXPECT_LT(stats.barriers, stats.reads);  // barriers were shared
  (void)server.Stop();
  index.Stop();
}

// The reads of one operation wait for one barrier together: every read still sees the writes
// another client had acknowledged before the operation began; an untrusted index is not read.
TEST_F(KeyIndexTest, TheReadsOfOneOperationSeeEveryWriteAcknowledgedBeforeItBegan) {
  for (int i = 0; i < 200; i++) {
    const std::string n = std::to_string(i);
    Raw({"SET", "file:a" + n + "/k", "1"});
    Raw({"SET", "file:b" + n + "/k", "2"});
    Raw({"SET", "file:b" + n + "/l", "3"});
    Client::RecordReads reads;
    auto a = client_.GetMetadataFlat("a" + n, reads);
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_EQ((*a)->size(), 1u);
    EXPECT_TRUE(reads.indexSynced);
    auto b = client_.GetMetadataFlat("b" + n, reads);
    ASSERT_TRUE(b.ok() && b->has_value());
    ASSERT_EQ((*b)->size(), 2u) << i;
    EXPECT_EQ((*b)->at("l"), "3");
  }
  Client::RecordReads reads;
  ASSERT_TRUE(client_.GetMetadataFlat("a0", reads).ok());
  ASSERT_TRUE(reads.indexSynced);
  Raw({"CONFIG", "SET", "notify-keyspace-events", ""});
  ASSERT_TRUE(WaitTrusted(false));
  Raw({"SET", "file:c/k", "4"});
  auto c = client_.GetMetadataFlat("c", reads);
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->at("k"), "4");
}

TEST_F(KeyIndexTest, TrustFollowsTheSettingAndTheSubscription) {
  ASSERT_TRUE(client_.SetProperty("h", "a", "1").ok());
  // Notifications switched off: the index stops within about a second; reads use SCAN and see
  // what another client writes meanwhile.
  Raw({"CONFIG", "SET", "notify-keyspace-events", ""});
  ASSERT_TRUE(WaitTrusted(false));
  Raw({"SET", "file:h/unseen", "2"});
  EXPECT_EQ(client_.GetMetadataFlat("h")->value().size(), 2u);
  Raw({"CONFIG", "SET", "notify-keyspace-events", "Kgx$e"});  // the classes it needs
  ASSERT_TRUE(WaitTrusted(true));
  EXPECT_EQ(sorted(*client_.IndexedFileKeys("h")),
            (std::vector<std::string>{"file:h/a", "file:h/unseen"}));
  Raw({"CONFIG", "SET", "notify-keyspace-events", "K$"});  // no generic class: not enough
  ASSERT_TRUE(WaitTrusted(false));
  Raw({"CONFIG", "SET", "notify-keyspace-events", "KA"});
  ASSERT_TRUE(WaitTrusted(true));

  // The subscription killed: rebuilt, and what was written meanwhile is there.
  Raw({"CLIENT", "KILL", "TYPE", "pubsub"});
  Raw({"SET", "file:h/during", "3"});
  ASSERT_TRUE(WaitTrusted(true));
  Settle();
  ExpectExact({"h"});
  EXPECT_EQ(client_.IndexedFileKeys("h")->size(), 3u);

  // Redis restarted under the service: trusted again and exact.
  redis().Stop();
  ASSERT_TRUE(WaitTrusted(false));
  redis().Start();
  Raw({"CONFIG", "SET", "notify-keyspace-events", "KA"});
  ASSERT_TRUE(WaitTrusted(true));
  Raw({"SET", "file:h/after", "4"});
  ASSERT_TRUE(client_.SetProperty("h", "own", "5").ok());
  Settle();
  ExpectExact({"h"});
  EXPECT_EQ(client_.GetMetadataFlat("h")->value().size(), 2u);
}

}  // namespace
}  // namespace ondrel::storage
