// The image identifier index and the kept hash-id list, against the walks they stand in for,
// while another client changes the key space.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/image_index.h"
#include "storage/storage_fixture.h"

namespace ondrel::storage {
namespace {

using namespace std::chrono_literals;
using testing::StorageTest;

TEST(ImageIndex, CandidatesFollowSettledValuesAndEveryDirtyRecord) {
  ImageIndex idx;
  auto candidates = [&](const std::string& v) {
    std::vector<std::string> out;
    idx.Candidates(v, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<std::pair<std::string, uint64_t>> dirty;
  auto settleAll =
      [&](const std::map<std::string,
                         std::pair<std::optional<std::string>, std::optional<std::string>>>& vals) {
        dirty.clear();
        idx.TakeDirty(100, dirty);
        for (const auto& [id, stamp] : dirty) {
          auto it = vals.find(id);
          if (it == vals.end()) {
            idx.Settle(id, stamp, std::nullopt, std::nullopt);
          } else {
            idx.Settle(id, stamp, it->second.first, it->second.second);
          }
        }
      };
  for (const char* id : {"a", "b", "c"}) idx.MarkDirty(id);
  // Dirty records are candidates for anything.
  EXPECT_EQ(candidates("x"), (std::vector<std::string>{"a", "b", "c"}));
  settleAll({{"a", {"x", "y"}}, {"b", {"y", std::nullopt}}, {"c", {"x", "x"}}});
  EXPECT_EQ(idx.dirtyCount(), 0u);
  EXPECT_EQ(candidates("x"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(candidates("y"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(candidates("z"), std::vector<std::string>{});

  // A mark after the values were asked for keeps the record dirty: its read is stale.
  idx.MarkDirty("a");
  dirty.clear();
  idx.TakeDirty(100, dirty);
  idx.MarkDirty("a");
  idx.Settle("a", dirty[0].second, std::nullopt, std::nullopt);
  EXPECT_EQ(idx.dirtyCount(), 1u);
  settleAll({{"a", {std::nullopt, "z"}}});
  EXPECT_EQ(candidates("x"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(candidates("z"), (std::vector<std::string>{"a"}));
  // A record with neither value is no longer held.
  idx.MarkDirty("c");
  settleAll({});
  EXPECT_EQ(candidates("x"), std::vector<std::string>{});
  EXPECT_EQ(idx.size(), 2u);
  idx.Clear();
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_EQ(candidates("y"), std::vector<std::string>{});
}

class IndexesTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    Raw({"CONFIG", "SET", "notify-keyspace-events", "KA"});
    ASSERT_TRUE(walker_.Connect(redis().url()).ok());
    ASSERT_TRUE(client_.StartKeyIndex().ok());
    ASSERT_TRUE(WaitTrusted());
  }
  void TearDown() override { client_.StopKeyIndex(); }

  bool WaitTrusted() {
    for (int i = 0; i < 6000; i++) {
      if (client_.IndexedFileKeys("probe").has_value()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Until the image index has read every record marked so far.
  void WaitImagesRead() {
    for (int i = 0; i < 6000 && client_.IndexStatistics().imageDirty > 0; i++) {
      std::this_thread::sleep_for(2ms);
    }
  }

  // The lookup as the stored records answer it: members of the index set in byte order, poster
  // before backdrop, a match only with a path that is not empty.
  std::string Oracle(const std::string& cid) {
    auto members = Raw({"SMEMBERS", "file:__index__"});
    std::vector<std::string> ids;
    for (auto& m : members.elements) ids.push_back(m.str);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      auto v = Raw({"MGET", "file:" + id + "/poster", "file:" + id + "/backdrop",
                    "file:" + id + "/posterPath", "file:" + id + "/backdropPath"});
      for (size_t role = 0; role < 2; role++) {
        const auto& value = v.elements[role];
        const auto& path = v.elements[role + 2];
        if (value.type == redis::Reply::Type::kString && value.str == cid &&
            path.type == redis::Reply::Type::kString && !path.str.empty()) {
          return path.str;
        }
      }
    }
    return "";
  }

  // Ends the key index's subscription from the server's side.
  void KillSubscriber() {
    auto clients = Raw({"CLIENT", "LIST"});
    std::string subscriber;
    std::string_view all = clients.str;
    for (size_t at = 0; at < all.size();) {
      size_t eol = all.find('\n', at);
      std::string_view line = all.substr(at, eol == std::string_view::npos ? eol : eol - at);
      if (line.find("psub=1") != std::string_view::npos) {
        size_t from = line.find("id=") + 3;
        subscriber = std::string(line.substr(from, line.find(' ', from) - from));
      }
      if (eol == std::string_view::npos) break;
      at = eol + 1;
    }
    ASSERT_FALSE(subscriber.empty());
    Raw({"CLIENT", "KILL", "ID", subscriber});
  }

  // The hash ids as a walk of the index set gives them now.
  std::vector<std::string> FreshWalk() { return *walker_.GetAllHashIDs(); }

  Client walker_;  // no key index: every answer comes from a walk
};

TEST_F(IndexesTest, IdentifierLookupsMatchTheWalkUnderRandomChangesByAnotherClient) {
  constexpr int kRecords = 40;
  const std::vector<std::string> cids = {"c0", "c1", "c2", "c3", "c4", "c5"};  // shared
  auto id = [](int i) { return "r" + std::to_string(i); };
  for (int i = 0; i < kRecords; i++) {
    ASSERT_TRUE(client_.SetMetadataFlat(id(i), {{"title", "t"}}).ok());
  }
  std::mt19937 rng(25);
  // The service answers lookups (and writes now and then) meanwhile.
  std::atomic<bool> stop{false};
  std::thread service([&] {
    std::mt19937 r(5);
    while (!stop.load()) {
      (void)client_.LookupPathByCID(cids[r() % cids.size()]);
      if (r() % 8 == 0) {
        (void)client_.SetProperty(id(static_cast<int>(r() % kRecords)), "poster",
                                  cids[r() % cids.size()]);
      }
    }
  });
  const std::vector<std::string> props = {"poster", "backdrop", "posterPath", "backdropPath"};
  for (int round = 0; round < 12; round++) {
    for (int op = 0; op < 150; op++) {
      const std::string rec = id(static_cast<int>(rng() % kRecords));
      const std::string& prop = props[rng() % props.size()];
      const std::string key = "file:" + rec + "/" + prop;
      const bool path = prop.ends_with("Path");
      const std::string value =
          path ? (rng() % 4 == 0 ? std::string() : "/p/" + rec + "-" + std::to_string(op))
               : cids[rng() % cids.size()];
      switch (rng() % 8) {
        case 0:
          Raw({"DEL", key});
          break;
        case 1:
          Raw({"SET", key, value, "PX", std::to_string(1 + rng() % 40)});
          break;
        case 2:
          Raw({"PEXPIRE", key, std::to_string(1 + rng() % 40)});
          break;
        case 3:
          Raw({rng() % 2 ? "SADD" : "SREM", "file:__index__", rec});
          break;
        case 4:
          Raw({"MSET", "file:" + rec + "/poster", cids[rng() % cids.size()],
               "file:" + rec + "/posterPath", "/p/" + rec + ".jpg"});
          break;
        default:
          Raw({"SET", key, value});
      }
    }
    // A quiet point: every time to live has run out, the service's own writes have ended.
    stop = true;
    service.join();
    std::this_thread::sleep_for(60ms);
    std::vector<std::string> asked = cids;
    asked.push_back("not-held");
    asked.push_back("/p/r1.jpg");
    const auto before = client_.IndexStatistics().lookupsIndexed;
    for (const auto& cid : asked) {
      const std::string want = Oracle(cid);
      auto viaIndex = client_.LookupPathByCID(cid);
      auto viaWalk = walker_.LookupPathByCID(cid);
      ASSERT_TRUE(viaIndex.ok() && viaWalk.ok());
      EXPECT_EQ(*viaIndex, want) << "round " << round << " cid " << cid;
      EXPECT_EQ(*viaWalk, want) << "round " << round << " cid " << cid;
    }
    // The answers came from the index, not from a walk.
    EXPECT_EQ(client_.IndexStatistics().lookupsIndexed, before + asked.size());
    stop = false;
    service = std::thread([&, round] {
      std::mt19937 r(100 + round);
      while (!stop.load()) (void)client_.LookupPathByCID(cids[r() % cids.size()]);
    });
  }
  stop = true;
  service.join();
  WaitImagesRead();
  EXPECT_EQ(client_.IndexStatistics().imageDirty, 0u);
  EXPECT_GT(client_.IndexStatistics().imageRecords, 0u);
}

TEST_F(IndexesTest, KeptLookupAnswersEndWithAnyChangeTheyDependOn) {
  auto set = [&](const std::string& id, const StringMap& m) {
    ASSERT_TRUE(client_.SetMetadataFlat(id, m).ok());
  };
  set("m", {{"poster", "c"}, {"posterPath", "/m.jpg"}});
  set("t", {{"backdrop", "c"}, {"backdropPath", "/t.jpg"}});
  set("z", {{"poster", "c"}, {"posterPath", "/z.jpg"}});
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the winner's path changes",
       [&] {
         Raw({"SET", "file:m/posterPath", "/m2.jpg"});
       }},
      {"the winner's path empties",
       [&] {
         Raw({"SET", "file:m/posterPath", ""});
       }},
      {"a smaller record gains it",
       [&] {
         Raw({"SET", "file:a/backdrop", "c"});
       }},
      {"its path comes",
       [&] {
         Raw({"SET", "file:a/backdropPath", "/a.jpg"});
       }},
      {"it joins the index",
       [&] {
         Raw({"SADD", "file:__index__", "a"});
       }},
      {"the winner leaves the index",
       [&] {
         Raw({"SREM", "file:__index__", "a"});
       }},
      {"a path with a time to live",
       [&] {
         // The key expires when it is next read, or by the server's expiry cycle (stopped
         // where the server allows it), and is notified only then: the kept answer must not
         // stand on it meanwhile. Asked soon after the time ran out.
         (void)Raw({"DEBUG", "SET-ACTIVE-EXPIRE", "0"});
         Raw({"SET", "file:t/backdropPath", "/t2", "PX", "300"});
       }},
      {"that time runs out", [&] { std::this_thread::sleep_for(305ms); }},
      {"expiry as usual",
       [&] {
         (void)Raw({"DEBUG", "SET-ACTIVE-EXPIRE", "1"});
       }},
      {"the winner's identifier changes",
       [&] {
         Raw({"SET", "file:z/poster", "other"});
       }},
      {"another identifier takes it",
       [&] {
         Raw({"RENAME", "file:z/poster", "file:t/poster"});
       }},
      {"FLUSHALL", [&] { Raw({"FLUSHALL"}); }},
  };
  for (const auto& s : steps) {
    // Asked twice: the second answer is the kept one.
    (void)client_.LookupPathByCID("c");
    (void)client_.LookupPathByCID("c");
    (void)client_.LookupPathByCID("other");
    s.change();
    // The service answers first: the reference's reads may end an expired key themselves.
    const std::string c = *client_.LookupPathByCID("c");
    const std::string other = *client_.LookupPathByCID("other");
    EXPECT_EQ(c, Oracle("c")) << s.name;
    EXPECT_EQ(other, Oracle("other")) << s.name;
  }
}

TEST_F(IndexesTest, IdentifierLookupsAfterFlushAndALostSubscription) {
  ASSERT_TRUE(client_.SetMetadataFlat("a", {{"poster", "c"}, {"posterPath", "/a.jpg"}}).ok());
  EXPECT_EQ(*client_.LookupPathByCID("c"), "/a.jpg");
  Raw({"FLUSHALL"});
  EXPECT_EQ(*client_.LookupPathByCID("c"), "");
  ASSERT_TRUE(client_.SetMetadataFlat("b", {{"backdrop", "c"}, {"backdropPath", "/b.jpg"}}).ok());
  EXPECT_EQ(*client_.LookupPathByCID("c"), "/b.jpg");

  // Changes made while the subscription is gone are not notified: the walk answers until the
  // index is built again, and the rebuilt index has them.
  KillSubscriber();
  Raw({"SET", "file:b/backdropPath", "/b2.jpg"});
  Raw({"MSET", "file:0/poster", "c", "file:0/posterPath", "/0.jpg"});
  Raw({"SADD", "file:__index__", "0"});
  EXPECT_EQ(*client_.LookupPathByCID("c"), "/0.jpg");
  ASSERT_TRUE(WaitTrusted());
  WaitImagesRead();
  const auto before = client_.IndexStatistics().lookupsIndexed;
  EXPECT_EQ(*client_.LookupPathByCID("c"), "/0.jpg");
  Raw({"SREM", "file:__index__", "0"});
  EXPECT_EQ(*client_.LookupPathByCID("c"), "/b2.jpg");
  EXPECT_EQ(client_.IndexStatistics().lookupsIndexed, before + 2);
}

TEST_F(IndexesTest, KeptHashIdListEqualsAFreshWalkAfterEveryKindOfChange) {
  std::vector<std::string> sadd{"SADD", "file:__index__"};
  for (int i = 0; i < 3000; i++) sadd.push_back("h" + std::to_string(i));
  Raw(sadd);
  ASSERT_TRUE(client_.SetMetadataFlat("rec", {{"title", "x"}}).ok());
  auto list = [&] { return client_.HashIDs(); };

  auto first = list();
  ASSERT_TRUE(first.ok());
  auto again = list();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get()) << "an unchanged index set is not walked again";
  EXPECT_EQ(client_.IndexStatistics().keptIds, 3001u);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"SADD by another client",
       [&] {
         Raw({"SADD", "file:__index__", "new"});
       }},
      {"SREM by another client",
       [&] {
         Raw({"SREM", "file:__index__", "h7"});
       }},
      {"DeleteMetadata", [&] { ASSERT_TRUE(client_.DeleteMetadata("rec").ok()); }},
      {"SetMetadataFlat",
       [&] {
         ASSERT_TRUE(client_.SetMetadataFlat("rec2", {{"a", "b"}}).ok());
       }},
      {"expiry of the index key",
       [&] {
         Raw({"PEXPIRE", "file:__index__", "20"});
         std::this_thread::sleep_for(60ms);
         Raw({"SADD", "file:__index__", "after-expiry"});
       }},
      {"ClearAllMetadata", [&] { ASSERT_TRUE(client_.ClearAllMetadata().ok()); }},
      {"SADD after clearing",
       [&] {
         Raw({"SADD", "file:__index__", "x", "y", "z"});
       }},
      {"FLUSHALL", [&] { Raw({"FLUSHALL"}); }},
      {"SADD after flush",
       [&] {
         Raw({"SADD", "file:__index__", "p", "q"});
       }},
  };
  for (const auto& c : changes) {
    auto before = list();
    ASSERT_TRUE(before.ok());
    c.apply();
    auto after = list();
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_EQ((*after)->ToVector(), FreshWalk()) << c.name;
    EXPECT_NE(before->get(), after->get()) << c.name;
    // Kept again for the next page.
    auto next = list();
    EXPECT_EQ(after->get(), next->get()) << c.name;
    EXPECT_EQ(*client_.GetAllHashIDs(), FreshWalk()) << c.name;
  }
  const auto counts = client_.IndexStatistics();
  EXPECT_GE(counts.idListsKept, changes.size());

  // A killed subscription: changes meanwhile are not notified; the list is walked until the
  // index is built again.
  KillSubscriber();
  Raw({"SADD", "file:__index__", "while-lost"});
  EXPECT_EQ((*list())->ToVector(), FreshWalk());
  ASSERT_TRUE(WaitTrusted());
  Raw({"SREM", "file:__index__", "p"});
  EXPECT_EQ((*list())->ToVector(), FreshWalk());
  EXPECT_EQ(list()->get(), list()->get());
}

}  // namespace
}  // namespace ondrel::storage
