/*
 * Runs the storage client against a live Redis server and pins its results, error texts, locking
 * and recovery. StorageTest cases share a fixture client, client_, and use Raw, Populate and
 * Exists to set up or inspect server state without going through the operation under test. The
 * first group checks connection states, the next the data rules for streams, records, sets and the
 * index set "file:__index__", and the last the behaviour under threads, restarts and paused
 * servers. The timed cases depend on order: pause the server, start the blocked call, wait until
 * it has its lock, then measure.
 */
#include "storage/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/text.h"
#include "storage/client_internal.h"
#include "storage/storage_fixture.h"

namespace ondrel::storage {
namespace {

using namespace std::chrono_literals;
using testing::StorageTest;

std::string msg(const Error& e) { return e.message(); }
// Reads the error without checking for one, so the result must have failed. Streaming msg(x) after
// an assertion keeps to this, because gtest evaluates the streamed part only when the assertion
// fails.
template <class T>
std::string msg(const Result<T>& r) {
  return r.error().message();
}
// Together with the template below it turns both return styles, a plain Error and a Result, into
// one Error, so that operations of different types fit in one table.
Error errOf(const Error& e) { return e; }
// A successful Result becomes Ok(), since its error may be read only after a failure.
template <class T>
Error errOf(const Result<T>& r) {
  return r.failed() ? r.error() : Ok();
}

// Every data operation of a client, each reduced to its error.
std::vector<std::pair<std::string, std::function<Error(Client&)>>> allOperations() {
  // The string beside each lambda is the label printed when that operation misbehaves. The
  // arguments are small placeholders: the caller looks at the error alone and never at a value.
  return {
      {"XAdd",
       [](Client& c) {
         return errOf(c.XAdd("s", 0, {{"a", "b"}}));
       }},
      {"ClearStream", [](Client& c) { return errOf(c.ClearStream("s")); }},
      {"XRevRange", [](Client& c) { return errOf(c.XRevRange("s", "", "", 0)); }},
      {"GetMetadataFlat", [](Client& c) { return errOf(c.GetMetadataFlat("h")); }},
      {"SetMetadataFlat",
       [](Client& c) {
         return errOf(c.SetMetadataFlat("h", {{"a", "b"}}));
       }},
      {"MergeMetadataFlat",
       [](Client& c) {
         return errOf(c.MergeMetadataFlat("h", {{"a", "b"}}));
       }},
      {"GetAllHashIDs", [](Client& c) { return errOf(c.GetAllHashIDs()); }},
      {"GetProperty", [](Client& c) { return errOf(c.GetProperty("h", "p")); }},
      {"SetProperty", [](Client& c) { return errOf(c.SetProperty("h", "p", "v")); }},
      {"DeleteProperty", [](Client& c) { return errOf(c.DeleteProperty("h", "p")); }},
      {"AddToSet", [](Client& c) { return errOf(c.AddToSet("h", "p", "v")); }},
      {"DeleteMetadata", [](Client& c) { return errOf(c.DeleteMetadata("h")); }},
      {"LookupPathByCID", [](Client& c) { return errOf(c.LookupPathByCID("cid")); }},
      {"ClearAllMetadata", [](Client& c) { return errOf(c.ClearAllMetadata()); }},
      {"GetMemoryInfo", [](Client& c) { return errOf(c.GetMemoryInfo()); }},
      {"ScanKeys", [](Client& c) { return errOf(c.ScanKeys("", "/", "", 0)); }},
      {"SearchKeys", [](Client& c) { return errOf(c.SearchKeys("x", 0)); }},
      {"FindByValue", [](Client& c) { return errOf(c.FindByValue("x", {"title"}, 0)); }},
      {"GetKeyInfo", [](Client& c) { return errOf(c.GetKeyInfo("k")); }},
      {"SetRawValue", [](Client& c) { return errOf(c.SetRawValue("k", "v")); }},
      {"DeleteRawKey", [](Client& c) { return errOf(c.DeleteRawKey("k")); }},
      {"IndexAdd", [](Client& c) { return errOf(c.IndexAdd("h")); }},
      {"IndexRemoveIfEmpty", [](Client& c) { return errOf(c.IndexRemoveIfEmpty("h")); }},
  };
}

// Without a Connect there is no Redis handle, and operations fail with "not connected" and
// kUnavailable. Close on such a client succeeds, and since it runs before the loop, the test also
// shows that it does not change the message.
TEST(ClientNoServer, EveryOperationSaysNotConnectedBeforeConnect) {
  Client c;
  EXPECT_FALSE(c.IsConnected());
  EXPECT_FALSE(c.Health());
  EXPECT_EQ(c.GetRedisClient(), nullptr);
  EXPECT_TRUE(c.Close().ok());
  for (const auto& [name, op] : allOperations()) {
    const Error e = op(c);
    EXPECT_EQ(e.message(), "not connected") << name;
    EXPECT_TRUE(e.Is(ErrorCode::kUnavailable)) << name;
  }
}

// Takes the server's address in both spellings. The property is written through the new client and
// read through the fixture's, which proves that both reached the same data.
TEST_F(StorageTest, ConnectAcceptsBareAndPrefixedAddresses) {
  for (const std::string& url : {redis().address(), redis().url()}) {
    Client c;
    ASSERT_TRUE(c.Connect(url).ok()) << url;
    EXPECT_TRUE(c.IsConnected());
    EXPECT_TRUE(c.Health());
    EXPECT_NE(c.GetRedisClient(), nullptr);
    // The url itself is the value, so the second pass cannot succeed on what the first one left
    // behind.
    ASSERT_TRUE(c.SetProperty("h", "p", url).ok());
    EXPECT_EQ(*client_.GetProperty("h", "p"), url);
  }
}

// A failed Connect differs from none at all: the client keeps a non-null handle, so later
// operations report what went wrong on the connection instead of "not connected". The inputs are a
// port that refuses, credentials the server does not accept, and a url with a path.
TEST_F(StorageTest, FailedConnectLeavesAHandleThatReportsTransportErrors) {
  for (const std::string& url : std::vector<std::string>{
           "redis://127.0.0.1:1", "redis://user:pw@" + redis().address(), redis().url() + "/0"}) {
    Client c;
    Error e = c.Connect(url);
    ASSERT_TRUE(e.failed()) << url;
    // With a start position of 0, rfind can match at index 0 alone, so this is a "starts with"
    // check that leaves the cause after the prefix open.
    EXPECT_EQ(e.message().rfind("failed to connect to Redis: ", 0), 0u) << e.message();
    EXPECT_FALSE(c.IsConnected());
    EXPECT_FALSE(c.Health());
    EXPECT_NE(c.GetRedisClient(), nullptr);
    auto r = c.GetProperty("h", "p");
    ASSERT_TRUE(r.failed());
    EXPECT_NE(msg(r), "not connected");
  }
  // Pins the full text for a refused port. The cause is the same in both messages; just the prefix
  // changes, "failed to connect to Redis: " from Connect and "set failed: " from the write.
  Client refused;
  EXPECT_EQ(msg(refused.Connect("127.0.0.1:1")),
            "failed to connect to Redis: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(msg(refused.SetProperty("h", "p", "v")),
            "set failed: dial tcp 127.0.0.1:1: connect: connection refused");
}

// Close leaves the handle in place, so operations reach it and get its "client is closed" error
// rather than "not connected". The three messages also fix the prefixes: none for GetProperty,
// "scan failed: " for GetMetadataFlat, "xadd failed: " for XAdd.
TEST_F(StorageTest, CloseKeepsTheHandleAndLaterOperationsSayClosed) {
  ASSERT_TRUE(client_.Close().ok());
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_FALSE(client_.Health());
  EXPECT_NE(client_.GetRedisClient(), nullptr);
  EXPECT_EQ(msg(client_.GetProperty("h", "p")), "redis: client is closed");
  EXPECT_EQ(msg(client_.GetMetadataFlat("h")), "scan failed: redis: client is closed");
  EXPECT_EQ(msg(client_.XAdd("s", 0, {{"a", "b"}})), "xadd failed: redis: client is closed");
}

TEST_F(StorageTest, StreamsAddReadNewestFirstTrimAndClear) {
  std::vector<std::string> ids;
  // A limit of 0 trims nothing: all 12 entries must still be there below. The ids are kept in the
  // order written, so ids[11] is the newest.
  for (int i = 0; i < 12; i++) {
    auto id = client_.XAdd("file:events", 0, {{"n", std::to_string(i)}, {"type", "added"}});
    ASSERT_TRUE(id.ok()) << msg(id);
    ids.push_back(*id);
  }
  // Empty bounds with a count of 0 read the whole stream, newest first, so the front entry is the
  // one with n = 11.
  auto all = client_.XRevRange("file:events", "", "", 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 12u);
  EXPECT_EQ(all->front().ID, ids.back());
  EXPECT_EQ(all->front().Values, (StringMap{{"n", "11"}, {"type", "added"}}));
  EXPECT_EQ(all->back().ID, ids.front());

  auto five = client_.XRevRange("file:events", "", "", 5);
  ASSERT_EQ(five->size(), 5u);
  // An exclusive start id, passed through unchanged.
  auto older = client_.XRevRange("file:events", "(" + ids[5], "", 0);
  // The "(" excludes ids[5] itself, which leaves ids[4] down to ids[0], five entries.
  ASSERT_EQ(older->size(), 5u);
  EXPECT_EQ(older->front().ID, ids[4]);

  EXPECT_TRUE(client_.XRevRange("no:such", "", "", 0)->empty());

  // The limit of 1000 is checked as a range, since Redis can trim streams approximately, by whole
  // nodes. At least 1000 entries must survive, and fewer than the 2000 written shows that trimming
  // took place.
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(client_.XAdd("trim", 1000, {{"i", "x"}}).ok());
  int64_t len = Raw({"XLEN", "trim"}).integer;
  EXPECT_GE(len, 1000);
  EXPECT_LT(len, 2000);

  // Clearing removes the key itself, and clearing a stream that is already gone succeeds too.
  ASSERT_TRUE(client_.ClearStream("file:events").ok());
  EXPECT_FALSE(Exists("file:events"));
  EXPECT_TRUE(client_.ClearStream("file:events").ok());
  // An entry without fields is refused by the server, and its text comes back behind the client's
  // prefix.
  EXPECT_EQ(msg(client_.XAdd("file:events", 0, {})),
            "xadd failed: ERR wrong number of arguments for 'xadd' command");
}

TEST_F(StorageTest, RecordsRoundTripBinaryKeysAndValues) {
  // The explicit length keeps the bytes after the embedded NUL: h, NUL, %, s and 0xff make 5.
  // Built from the bare literal, the string would end after "h".
  const std::string id("h\0%s\xff", 5);
  // Each entry targets one way to damage data: cutting at a NUL, treating bytes as UTF-8,
  // expanding % as a format, splitting a name at a slash, or dropping an empty value.
  const StringMap values = {
      {"title", "The Matrix"},
      {std::string("nul\0key", 7), std::string("v\0\x01", 3)},
      {"bad\xc3", "\xe2\x82\x41%d %n"},
      {"a/b/c", "slash in the name"},
      {"empty", ""},
  };
  ASSERT_TRUE(client_.SetMetadataFlat(id, values).ok());
  auto got = client_.GetMetadataFlat(id);
  ASSERT_TRUE(got.ok()) << msg(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, values);
  // Checks the key on the server directly: 5 bytes of "file:", 5 of the id and 6 of "/a/b/c" give
  // 16. The slashes of the property name stay as they are.
  EXPECT_TRUE(Exists(std::string("file:h\0%s\xff/a/b/c", 16)));
  EXPECT_TRUE(Indexed(id));
  auto ids = client_.GetAllHashIDs();
  ASSERT_EQ(*ids, std::vector<std::string>{id});
  EXPECT_EQ(*client_.GetProperty(id, std::string("nul\0key", 7)), std::string("v\0\x01", 3));
  // A property that does not exist reads as an empty string with success, so GetProperty alone
  // cannot tell it from a stored empty value.
  EXPECT_EQ(*client_.GetProperty(id, "missing"), "");

  // Merge writes without deleting and counts the entries of its map.
  auto merged = client_.MergeMetadataFlat(id, {{"title", "New"}, {"year", "1999"}});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 2);
  // "title" was there already and is overwritten, so "year" alone adds to the record: 5 properties
  // become 6, although the merge reported 2.
  EXPECT_EQ((*client_.GetMetadataFlat(id))->size(), values.size() + 1);
  EXPECT_EQ(*client_.MergeMetadataFlat(id, {}), 0);
}

// A record without keys is a success that holds no value, not an error. Writing an empty map
// creates no record, and so must not put the id into the index either.
TEST_F(StorageTest, EmptyWritesAndMissingRecords) {
  auto none = client_.GetMetadataFlat("nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(client_.SetMetadataFlat("empty", {}).ok());
  EXPECT_FALSE(Indexed("empty"));
  // A non-string key under a file's prefix is skipped, not an error.
  Raw({"HSET", "file:mixed/h", "f", "v"});
  Raw({"SET", "file:mixed/s", "v"});
  EXPECT_EQ(**client_.GetMetadataFlat("mixed"), (StringMap{{"s", "v"}}));
}

// Writing a property indexes its hash id, but deleting the last property does not take the id out
// again. The index can therefore name a record that has no keys, and readers must cope with that.
TEST_F(StorageTest, IndexFollowsWritesButNotSinglePropertyDeletes) {
  ASSERT_TRUE(client_.SetProperty("solo", "title", "x").ok());
  EXPECT_TRUE(Indexed("solo"));
  ASSERT_TRUE(client_.DeleteProperty("solo", "title").ok());
  ASSERT_TRUE(client_.DeleteProperty("solo", "title").ok());  // missing key: success
  EXPECT_FALSE(client_.GetMetadataFlat("solo")->has_value());
  EXPECT_EQ(*client_.GetAllHashIDs(), std::vector<std::string>{"solo"});

  // Writing into a key of another type is a server error, wrapped.
  Raw({"HSET", "file:solo/h", "f", "v"});
  EXPECT_EQ(msg(client_.AddToSet("solo", "h", "x")),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
}

// Hash ids holding pattern characters address exactly their own keys.
TEST_F(StorageTest, HashIdsWithGlobCharactersAddressOnlyTheirOwnKeys) {
  // Most of these ids would match foreign keys if they were used in a scan pattern unescaped: "a*"
  // also matches "ab" and "abc", and "a[b]" matches "ab" but not itself. The names in `others` are
  // there to be hit by such a mistake.
  const std::vector<std::string> ids = {"a*", "a?", "a[b]", "a\\", "[", "]", "a\\*", "*", "a"};
  const std::vector<std::string> others = {"ab", "a1", "ab]", "a[", "a\\b", "abc", "x", "a*b"};
  for (const auto& id : ids) {
    // Each round starts from an empty server, because the DBSIZE check at its end counts all keys.
    redis().FlushAll();
    for (const auto& o : others) ASSERT_TRUE(client_.SetProperty(o, "p", "other " + o).ok());
    for (const auto& o : ids) {
      if (o != id) {
        ASSERT_TRUE(client_.SetProperty(o, "p", "other " + o).ok());
      }
    }
    ASSERT_TRUE(client_.SetMetadataFlat(id, {{"p", "mine"}, {"q", "mine too"}}).ok());

    auto got = client_.GetMetadataFlat(id);
    ASSERT_TRUE(got.ok() && got->has_value()) << id;
    EXPECT_EQ(**got, (StringMap{{"p", "mine"}, {"q", "mine too"}})) << id;

    // The record still has its two keys, so the index entry has to stay. A pattern that failed to
    // match the id's own keys would wrongly remove it here.
    auto removed = client_.IndexRemoveIfEmpty(id);
    EXPECT_FALSE(*removed) << id;

    auto del = client_.DeleteMetadata(id);
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(*del, 2) << id;
    EXPECT_FALSE(Indexed(id));
    for (const auto& o : others) EXPECT_TRUE(Exists("file:" + o + "/p")) << id << " vs " << o;
    // 8 keys of `others`, 8 of the remaining ids and the index set make 17, the same as 8 + 9: the
    // index set takes the place of the deleted id in the sum.
    EXPECT_EQ(Raw({"DBSIZE"}).integer, static_cast<int64_t>(others.size() + ids.size()));
  }
}

// The record is large enough that one scan page cannot hold it. "bigger" begins with "big", so it
// also shows that matching goes up to the slash and not just over a shared prefix.
TEST_F(StorageTest, DeleteMetadataSpansManyScanPages) {
  Populate(
      2500, [](int i) { return "file:big/p" + std::to_string(i); }, [](int) { return "v"; });
  Populate(
      3000, [](int i) { return "file:bigger/p" + std::to_string(i); }, [](int) { return "v"; });
  // The keys were populated without an index entry, so the id is added by hand to let the delete
  // prove that it removes it.
  ASSERT_TRUE(client_.IndexAdd("big").ok());
  auto got = client_.GetMetadataFlat("big");
  ASSERT_EQ((*got)->size(), 2500u);
  auto del = client_.DeleteMetadata("big");
  ASSERT_TRUE(del.ok()) << msg(del);
  EXPECT_EQ(*del, 2500);
  EXPECT_FALSE(Indexed("big"));
  // Just the "bigger" keys are left. The index set lost its one member, and Redis drops a set once
  // it is empty, so it does not count.
  EXPECT_EQ(Raw({"DBSIZE"}).integer, 3000);

  ASSERT_TRUE(client_.IndexAdd("ghost").ok());
  auto none = client_.DeleteMetadata("ghost");
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(Indexed("ghost"));  // SREM is sent even without keys
}

// The stored value is a list of members joined by "|". AddToSet compares the new value with each
// member as a whole, appends it if none is equal, and reports whether it did.
TEST_F(StorageTest, AddToSetMemberRules) {
  struct Step {
    std::string value;
    bool added;
    std::string stored;
  };
  // The steps build on each other, so their order matters. "x|y" equals neither "x" nor "y" and is
  // appended whole; the first "" leaves a trailing "|", which then counts as an empty member, so
  // the second "" is refused.
  const std::vector<Step> fresh = {
      {"x", true, "x"},       {"x", false, "x"},
      {"y", true, "x|y"},     {"x|y", true, "x|y|x|y"},  // not inspected: stored as given
      {"", true, "x|y|x|y|"}, {"", false, "x|y|x|y|"},
  };
  for (const auto& s : fresh) {
    auto added = client_.AddToSet("h", "tags", s.value);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, s.added) << s.value;
    EXPECT_EQ(*client_.GetProperty("h", "tags"), s.stored) << s.value;
  }
  EXPECT_TRUE(Indexed("h"));

  // "a||c" splits into "a", "" and "c", so an empty member in the middle counts as well.
  ASSERT_TRUE(client_.SetProperty("g", "tags", "a||c").ok());
  EXPECT_TRUE(*client_.AddToSet("g", "tags", "b"));
  EXPECT_EQ(*client_.GetProperty("g", "tags"), "a||c|b");
  EXPECT_FALSE(*client_.AddToSet("g", "tags", ""));  // the empty member is there

  // Exclusive: concurrent adders never lose each other's members.
  std::vector<std::thread> threads;
  // Thread t adds t * 10 to t * 10 + 9, so the 16 threads write 160 different values. If two of
  // them read the same old list, one append would overwrite the other and the count would fall
  // short.
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        (void)client_.AddToSet("c", "m", std::to_string(t * 10 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto members = text::Split(*client_.GetProperty("c", "m"), "|");
  // std::unique finds only neighbouring duplicates, hence the sort. It returns the end iterator
  // when there are none.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members.size(), 160u);
  EXPECT_EQ(std::unique(members.begin(), members.end()), members.end());
}

// An identifier is looked up as poster or backdrop, and the answer is the path stored for that
// role. An empty or unknown identifier gives an empty path with success, and the comparison is
// case-sensitive.
TEST_F(StorageTest, LookupPathByCIDSmallestHashIdWins) {
  EXPECT_EQ(*client_.LookupPathByCID(""), "");
  ASSERT_TRUE(client_.SetMetadataFlat("a", {{"poster", "cidP"}, {"posterPath", "/p/a.jpg"}}).ok());
  ASSERT_TRUE(client_
                  .SetMetadataFlat(
                      "b", {{"poster", "cidB"}, {"backdrop", "cidB"}, {"backdropPath", "/b/b.jpg"}})
                  .ok());
  // A match whose path is empty, with no other record to turn to, gives the same empty answer as
  // no match.
  ASSERT_TRUE(client_.SetMetadataFlat("c", {{"poster", "cidE"}, {"posterPath", ""}}).ok());
  EXPECT_EQ(*client_.LookupPathByCID("cidP"), "/p/a.jpg");
  EXPECT_EQ(*client_.LookupPathByCID("cidB"), "/b/b.jpg");  // empty posterPath: backdrop wins
  EXPECT_EQ(*client_.LookupPathByCID("cidE"), "");
  EXPECT_EQ(*client_.LookupPathByCID("cidp"), "");

  ASSERT_TRUE(client_.SetMetadataFlat("d", {{"poster", "cidP"}, {"posterPath", "/p/d.jpg"}}).ok());
  // Of several records carrying the identifier, the smallest hash id in byte order wins,
  // whatever the order of the index set or of the writes.
  EXPECT_EQ(*client_.LookupPathByCID("cidP"), "/p/a.jpg");
  // "0" sorts before "a", so its backdrop beats the poster of "a": the order of the ids comes
  // before the choice between the roles.
  ASSERT_TRUE(
      client_.SetMetadataFlat("0", {{"backdrop", "cidP"}, {"backdropPath", "/p/0.jpg"}}).ok());
  EXPECT_EQ(*client_.LookupPathByCID("cidP"), "/p/0.jpg");
  // Outside the index set a record is not found.
  Raw({"SREM", "file:__index__", "0"});
  EXPECT_EQ(*client_.LookupPathByCID("cidP"), "/p/a.jpg");
}

// Compares the batched reads with single reads over a store that mixes filled, empty, missing and
// wrongly typed properties, so that a result shifted by one position would show.
TEST_F(StorageTest, BatchedReadsOverManyFilesAnswerAsOneReadPerFile) {
  // Past one SSCAN page and one pipeline of MGETs; ids with pattern characters and odd bytes.
  constexpr int kFiles = 12000;
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; i++) ids.push_back("id" + std::to_string(i));
  // These replace generated ids before anything is written, so the index and the property keys use
  // the same odd names.
  ids[17] = "a*b";
  ids[18] = std::string("nul\0x", 5);
  ids[19] = "\xff[x]";
  std::vector<std::string> sadd{"SADD", "file:__index__"};
  sadd.insert(sadd.end(), ids.begin(), ids.end());
  Raw(sadd);
  // Each fifth value is empty. An empty value that exists must come back as a present "", while a
  // missing key must come back as no value.
  Populate(
      kFiles, [&](int i) { return "file:" + ids[i] + "/sizeByte"; },
      [](int i) { return i % 5 == 0 ? std::string() : std::to_string(i); });
  for (int i : {3, 4500, 11999}) Raw({"DEL", "file:" + ids[i] + "/sizeByte"});
  // The string has to go first, because HSET on a key that holds a string fails with WRONGTYPE.
  Raw({"DEL", "file:id7/sizeByte"});
  Raw({"HSET", "file:id7/sizeByte", "f", "1"});  // not a string: its read fails

  auto all = client_.GetAllHashIDs();
  ASSERT_TRUE(all.ok()) << msg(all);
  std::vector<std::string> got = *all, want = ids;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);  // each once
  EXPECT_EQ(*client_.CountHashIDs(), kFiles);

  auto sizes = client_.GetPropertyOfEach(ids, "sizeByte");
  ASSERT_TRUE(sizes.ok());
  ASSERT_EQ(sizes->size(), ids.size());
  // A failed single read, as for id7, must be an empty slot in the batch and must not fail the
  // whole call. For a missing key GetProperty gives "" and the batch gives no value, so value_or
  // makes them comparable and Exists checks the difference.
  for (int i = 0; i < kFiles; i++) {
    auto one = client_.GetProperty(ids[i], "sizeByte");
    const auto& batched = (*sizes)[i];
    if (one.failed()) {
      EXPECT_FALSE(batched.has_value()) << ids[i];
    } else {
      EXPECT_EQ(batched.value_or(""), *one) << ids[i];
      EXPECT_EQ(batched.has_value(), Exists("file:" + ids[i] + "/sizeByte")) << ids[i];
    }
  }
  EXPECT_TRUE(client_.GetPropertyOfEach({}, "sizeByte")->empty());
}

TEST_F(StorageTest, LookupPathByCIDAcrossBatchesKeepsByteOrder) {
  constexpr int kFiles = 9000;
  std::vector<std::string> sadd{"SADD", "file:__index__"};
  for (int i = 0; i < kFiles; i++) sadd.push_back("f" + std::to_string(i));
  Raw(sadd);
  Populate(
      kFiles, [](int i) { return "file:f" + std::to_string(i) + "/poster"; },
      [](int i) { return "p" + std::to_string(i); });
  auto order = *client_.GetAllHashIDs();
  ASSERT_EQ(order.size(), static_cast<size_t>(kFiles));
  // Byte order is not numeric order ("f10" comes before "f2"), so the files are picked by their
  // position in the sorted list, not by their number.
  std::sort(order.begin(), order.end());
  // Three files share a cid: the first in byte order has no path, the second a backdrop path
  // only, the third a poster path; the last file of all matches its own cid.
  const std::string a = order[2100], b = order[6000], c = order[6001], last = order.back();
  for (const auto& id : {a, b, c}) Raw({"SET", "file:" + id + "/poster", "shared"});
  Raw({"SET", "file:" + a + "/posterPath", ""});
  Raw({"SET", "file:" + b + "/backdrop", "shared"});
  Raw({"SET", "file:" + b + "/backdropPath", "/b.jpg"});
  Raw({"SET", "file:" + c + "/posterPath", "/c.jpg"});
  Raw({"SET", "file:" + last + "/posterPath", "/last.jpg"});
  // The first match has no usable path, so the search goes on to the next id in order. The
  // backdrop at position 6000 then wins over the poster at 6001.
  EXPECT_EQ(*client_.LookupPathByCID("shared"), "/b.jpg");
  // The last file kept its own poster value, so finding it takes a search through to the end of
  // the order.
  EXPECT_EQ(*client_.LookupPathByCID(*client_.GetProperty(last, "poster")), "/last.jpg");
  EXPECT_EQ(*client_.LookupPathByCID("none"), "");
}

// Clearing goes by the index set: keys of files outside it, streams and unrelated keys remain. An
// empty store gives a count of 0, not an error.
TEST_F(StorageTest, ClearAllMetadataRemovesIndexedFilesOnly) {
  auto zero = client_.ClearAllMetadata();
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
  Populate(
      1500, [](int i) { return "file:one/p" + std::to_string(i); }, [](int) { return "v"; });
  ASSERT_TRUE(client_.IndexAdd("one").ok());
  ASSERT_TRUE(client_.SetProperty("two*", "p", "v").ok());
  ASSERT_TRUE(client_.SetProperty("two-x", "p", "v").ok());
  // Dropping the index and adding back two of the three ids leaves "two-x" unindexed. As a pattern
  // "two*" would match it, so its survival also shows that the id is taken literally.
  Raw({"DEL", "file:__index__"});
  ASSERT_TRUE(client_.IndexAdd("one").ok());
  ASSERT_TRUE(client_.IndexAdd("two*").ok());
  ASSERT_TRUE(client_.XAdd("file:events", 0, {{"a", "b"}}).ok());
  Raw({"SET", "unrelated", "v"});
  auto n = client_.ClearAllMetadata();
  ASSERT_TRUE(n.ok());
  // The result counts files, not keys: "one" alone had 1500 keys.
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(Exists("file:__index__"));
  EXPECT_TRUE(Exists("file:two-x/p"));
  EXPECT_TRUE(Exists("file:events"));
  EXPECT_TRUE(Exists("unrelated"));
  // What remains is the key of "two-x", the stream and "unrelated"; the index set is gone too.
  EXPECT_EQ(Raw({"DBSIZE"}).integer, 3);
}

// The same client is used before, during and after the outage, without a second Connect. While the
// server is down, operations fail under their usual prefixes.
TEST_F(StorageTest, RecoversByItselfAfterARedisRestart) {
  ASSERT_TRUE(client_.SetProperty("h", "p", "before").ok());
  redis().Stop();
  Error e = client_.SetProperty("h", "p", "during");
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.message().rfind("set failed: ", 0), 0u) << e.message();
  auto g = client_.GetMetadataFlat("h");
  ASSERT_TRUE(g.failed());
  EXPECT_EQ(msg(g).rfind("scan failed: ", 0), 0u) << msg(g);
  EXPECT_FALSE(client_.Health());
  EXPECT_TRUE(client_.IsConnected());  // says only that Connect succeeded
  redis().Start();                     // same port, empty data set
  // The first call after the restart has to succeed. There is no retry here, so a stale connection
  // must not surface as an error.
  Error after = client_.SetProperty("h", "p", "after");
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(*client_.GetProperty("h", "p"), "after");
  EXPECT_TRUE(client_.Health());
}

// Each thread writes and reads its own record with a value that names thread and round, such as
// "t3:17". A reply handed to the wrong caller, or one left over from an earlier round, would
// differ from it.
TEST_F(StorageTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kThreads = 40, kOps = 100;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string id = "t" + std::to_string(t);
      for (int i = 0; i < kOps; i++) {
        std::string v = id + ":" + std::to_string(i);
        if (client_.SetProperty(id, "p", v).failed()) bad++;
        auto r = client_.GetProperty(id, "p");
        if (r.failed() || *r != v) bad++;
        if (i % 10 == 0) {
          auto m = client_.GetMetadataFlat(id);
          if (m.failed() || !m->has_value() || (**m).at("p") != v) bad++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The id of each thread is indexed once, however often it was written.
  EXPECT_EQ(client_.GetAllHashIDs()->size(), static_cast<size_t>(kThreads));
}

TEST_F(StorageTest, DeadlineExpiryGivesAnErrorNotAHang) {
  ASSERT_TRUE(client_.SetProperty("h", "p", "v").ok());
  // Hold every client of the server for longer than Health's 2 s deadline.
  Raw({"CLIENT", "PAUSE", "3500", "ALL"});
  auto start = redis::Clock::now();
  EXPECT_FALSE(client_.Health());
  auto waited = redis::Clock::now() - start;
  // The lower bound shows that Health waited for its deadline, with 100 ms of tolerance. The upper
  // one lies below the 3.5 s pause, so the call gave up by itself and was not answered late.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3400ms);
  // Even after the shortest accepted wait, 1.9 s + 1.7 s = 3.6 s is past the pause, so the server
  // answers again.
  std::this_thread::sleep_for(1700ms);
  EXPECT_TRUE(client_.Health());
  EXPECT_EQ(*client_.GetProperty("h", "p"), "v");
}

// Runs `readers` threads that loop shared operations until the returned stopper is called.
class ReadLoad {
 public:
  // Returns once the load is running, so an operation started afterwards does meet readers.
  // Even-numbered threads read one property, odd ones the whole record. The threads keep a
  // reference to the client, which must outlive this object.
  ReadLoad(Client& c, int readers) {
    for (int i = 0; i < readers; i++) {
      threads_.emplace_back([this, &c, i] {
        while (!stop_.load()) {
          if (i % 2 == 0) {
            (void)c.GetProperty("h", "p");
          } else {
            (void)c.GetMetadataFlat("h");
          }
          reads_++;
        }
      });
    }
    // The load is in place once every reader has completed a few reads.
    while (reads_.load() < readers * 10) std::this_thread::sleep_for(1ms);
  }
  // Joins on early exits from a test too: destroying a std::thread that is still joinable ends the
  // process.
  ~ReadLoad() { Stop(); }
  // May be called more than once, as the test and then the destructor do; threads that were
  // already joined are skipped.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  // Shared by all readers, so the constructor waits for a total, such as 40 reads for 4 readers.
  std::atomic<int64_t> reads_{0};
  std::vector<std::thread> threads_;
};

// Operations that take the lock exclusively must get their turn while readers keep overlapping on
// it. With a lock that prefers readers, the writer could wait for as long as the load lasts.
TEST_F(StorageTest, ExclusiveOperationsCompleteUnderSteadyReads) {
  ASSERT_TRUE(client_.SetProperty("h", "p", "v").ok());
  // Close comes last and is followed by a new Connect, so the pass with 16 readers starts with a
  // working client. The readers ignore their results, so the cleared record does not disturb them.
  const std::vector<std::pair<std::string, std::function<bool(Client&)>>> exclusive = {
      {"AddToSet", [](Client& c) { return c.AddToSet("h", "tags", "x").ok(); }},
      {"SetRawValue", [](Client& c) { return c.SetRawValue("raw", "v").ok(); }},
      {"DeleteRawKey", [](Client& c) { return c.DeleteRawKey("raw").ok(); }},
      {"IndexAdd", [](Client& c) { return c.IndexAdd("other").ok(); }},
      {"IndexRemoveIfEmpty", [](Client& c) { return c.IndexRemoveIfEmpty("other").ok(); }},
      {"ClearAllMetadata", [](Client& c) { return c.ClearAllMetadata().ok(); }},
      {"Close", [](Client& c) { return c.Close().ok(); }},
  };
  for (int readers : {4, 16}) {
    for (const auto& [name, op] : exclusive) {
      ReadLoad load(client_, readers);
      std::atomic<bool> done{false}, ok{false};
      // The init-capture copies `op` because a lambda cannot capture a structured binding directly
      // in C++17.
      std::thread writer([&, op = op] {
        ok = op(client_);
        done = true;
      });
      // Generous: the operation needs milliseconds once it gets the lock; a starved writer
      // waits until the readers stop.
      for (int i = 0; i < 2000 && !done.load(); i++) std::this_thread::sleep_for(10ms);
      // Taken before the load stops. Afterwards even a starved writer would get the lock and
      // finish, and the check would prove nothing.
      const bool finishedUnderLoad = done.load();
      load.Stop();
      writer.join();
      EXPECT_TRUE(finishedUnderLoad) << name << " with " << readers << " readers";
      EXPECT_TRUE(ok.load()) << name;
      if (name == "Close") {
        ASSERT_TRUE(client_.Connect(redis().url()).ok());
      }
    }
  }
}

// A write held back by the server holds its lock shared; an exclusive operation queues behind it.
// Whatever does not share that lock answers at once.
TEST_F(StorageTest, AWaitingExclusiveOperationHoldsBackOnlyWhatSharesItsLock) {
  // Two records under different locks.
  std::string other = "other";
  // Locks are shared by stripes, so two different ids can fall on the same one. The loop tries
  // "other0", "other1" and so on until the stripe differs from that of "slow".
  for (int i = 0; internal::StripeIndex(other) == internal::StripeIndex("slow"); i++) {
    other = "other" + std::to_string(i);
  }
  using Op = std::function<bool(Client&)>;
  struct Case {
    std::string name;
    Op held;           // a write: waits on the server while writes are paused
    Op exclusive;      // queues behind it
    bool bulkAnswers;  // whether the whole-store reads still answer at once
    Op after;          // both took effect, in order
  };
  // In the first case the write and AddToSet meet on the lock of one record, so whole-store reads
  // go on. In the second a stream write holds back ClearAllMetadata, which needs the whole store,
  // so those reads would queue as well and are left out.
  const std::vector<Case> cases = {
      {"record read-modify-write", [](Client& c) { return c.SetProperty("slow", "p", "w").ok(); },
       [](Client& c) { return c.AddToSet("slow", "tags", "x").ok(); }, true,
       [](Client& c) {
         return *c.GetProperty("slow", "p") == "w" && *c.GetProperty("slow", "tags") == "x";
       }},
      {"whole-store clear",
       [](Client& c) {
         return c.XAdd("events", 0, {{"a", "b"}}).ok();
       },
       [](Client& c) { return c.ClearAllMetadata().ok(); }, false,
       [](Client& c) {
         // The clear empties the index but spares the stream, so the entry of the held write is
         // still there.
         return *c.CountHashIDs() == 0 && c.XRevRange("events", "", "", 0)->size() == 1;
       }},
  };
  for (const auto& tc : cases) {
    // Both records are written again for each case, before the pause, since these writes would
    // wait too. They are the 2 files the whole-store reads count.
    ASSERT_TRUE(client_.SetProperty("slow", "p", "v").ok());
    ASSERT_TRUE(client_.SetProperty(other, "p", "v").ok());
    // Writes wait on the server; reads and PING go on.
    Raw({"CLIENT", "PAUSE", "3000", "WRITE"});
    const auto pausedAt = redis::Clock::now();
    std::thread held([&] { EXPECT_TRUE(tc.held(client_)) << tc.name; });
    // Gives the write time to take its lock and get stuck. The second sleep does the same for the
    // exclusive operation, which must already be queued when the reads start.
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> exclusiveDone{false};
    std::thread exclusive([&] {
      EXPECT_TRUE(tc.exclusive(client_)) << tc.name;
      exclusiveDone = true;
    });
    std::this_thread::sleep_for(200ms);

    std::vector<std::pair<std::string, std::function<bool()>>> unrelated = {
        {"Health", [&] { return client_.Health(); }},
        {"IsConnected", [&] { return client_.IsConnected(); }},
        {"GetProperty", [&] { return *client_.GetProperty(other, "p") == "v"; }},
        {"GetMetadataFlat", [&] { return client_.GetMetadataFlat(other)->has_value(); }},
    };
    if (tc.bulkAnswers) {
      unrelated.push_back({"CountHashIDs", [&] { return *client_.CountHashIDs() == 2; }});
      unrelated.push_back({"GetAllHashIDs", [&] { return client_.GetAllHashIDs()->size() == 2; }});
    }
    for (const auto& [name, op] : unrelated) {
      const auto start = redis::Clock::now();
      EXPECT_TRUE(op()) << tc.name << ": " << name;
      // One second is far below the 3 s pause, so a call that waited behind the queue would exceed
      // it.
      EXPECT_LT(redis::Clock::now() - start, 1s) << tc.name << ": " << name;
    }
    // Confirms that the exclusive operation was still waiting during the reads. Had it finished,
    // their quick answers would say nothing about locking.
    EXPECT_FALSE(exclusiveDone.load()) << tc.name << ": nothing was held back";
    held.join();
    exclusive.join();
    // Shows that the pause really held the write back, with 500 ms of tolerance.
    EXPECT_GE(redis::Clock::now() - pausedAt, 2500ms) << tc.name;
    EXPECT_TRUE(tc.after(client_)) << tc.name;
  }
}

// Close must not wait for a stuck reader until the server answers: it has to end that read and
// return itself, although the reader holds the lock shared.
TEST_F(StorageTest, CloseEndsOperationsStuckOnTheServer) {
  ASSERT_TRUE(client_.SetProperty("h", "p", "v").ok());
  // ALL stops the replies to reads as well, unlike the WRITE pause of the previous test.
  Raw({"CLIENT", "PAUSE", "9000", "ALL"});
  const auto pausedAt = redis::Clock::now();
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    (void)client_.GetMetadataFlat("h");  // holds the lock shared while its reply is held back
    readDone = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client_.Close().ok());
  // The limit lies 500 ms before the end of the pause, so neither thread can have been freed by a
  // late reply from the server.
  reader.join();
  // Both ended well before the server answers again (the close waits a few seconds at most).
  EXPECT_LT(redis::Clock::now() - pausedAt, 8500ms);
  EXPECT_TRUE(readDone.load());
  EXPECT_FALSE(client_.IsConnected());
  // Waits out the 9 s pause, so the server answers again by the time the test ends.
  std::this_thread::sleep_until(pausedAt + 9500ms);
}

}  // namespace
}  // namespace ondrel::storage
