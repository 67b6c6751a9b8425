// The metadata editor endpoints over HTTP against a real Redis. Records are seeded and checked
// with redis-cli, so the tests see exactly what the service wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/fixture.h"

namespace ondrel::testing {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// Single-quoted for the shell; the tests use no single quotes in keys or values.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Compared byte for byte with the answer, so member order and the closing newline count. The
// newline sits in an ordinary literal because a raw string would keep the backslash and the n as
// two characters.
const char kNotConnected[] = R"({"error":"Service Unavailable","message":"storage not connected"})"
                             "\n";
// The 400 that the record PUT, the search and the batch give when the body is not JSON or has a
// value of the wrong type.
const char kInvalidBody[] = R"({"error":"Bad Request","message":"invalid JSON body"})"
                            "\n";

// The arguments are pasted in without JSON escaping, so pass only text that needs none: a quote or
// backslash in the message would give a body that no answer can equal.
std::string errorBody(const std::string& reason, const std::string& message) {
  return R"({"error":")" + reason + R"(","message":")" + message + "\"}\n";
}

// Seeds and inspects Redis past the service, so a fault in the service's writing cannot hide one
// in its reading. A record is a group of plain string keys sharing the prefix file:<id>/, plus a
// member in the set file:__index__; either part can exist without the other, and several tests
// build just that. The tests count on an empty database at their start, as the checks on KEYS and
// on a count of 0 show.
class MetadataTest : public ApiTest {
 protected:
  // Stores the properties as file:<id>/<name> and lists the id in the index.
  void Seed(const std::string& id, const Props& props) {
    // MSET without arguments is an error in Redis, so an empty list skips it. The id is still
    // indexed below, which is how the tests make a record that is listed but has no properties.
    if (!props.empty()) {
      std::string cmd = "MSET";
      // Keys and values are both quoted, since ids such as h* or a<b and values with spaces or &
      // must reach redis-cli as one argument. An empty value becomes '' and is stored as an empty
      // string.
      for (const auto& [k, v] : props) cmd += " " + q("file:" + id + "/" + k) + " " + q(v);
      redis().Cli(cmd);
    }
    redis().Cli("SADD file:__index__ " + q(id));
  }
  // Needed beside Value wherever an empty property is expected, because a GET of a missing key and
  // a GET of an empty one both print nothing.
  bool Exists(const std::string& key) { return redis().Cli("EXISTS " + q(key)) == "1"; }
  std::string Value(const std::string& key) { return redis().Cli("GET " + q(key)); }
  bool Indexed(const std::string& id) {
    return redis().Cli("SISMEMBER file:__index__ " + q(id)) == "1";
  }
  // Turns the index into a text key, so that every index command fails with WRONGTYPE.
  void BreakIndex() {
    // Only the index key is replaced. Property keys seeded before stay readable, so a test can
    // still tell which writes went through before the index command failed.
    redis().Cli("DEL file:__index__");
    redis().Cli("SET file:__index__ broken");
  }
  // Hash ids in the order that the index lists them.
  std::vector<std::string> IndexOrder() {
    // A Redis set promises no order, so tests that depend on positions ask for the current one
    // instead of assuming that of insertion. The result holds only while the index is unchanged:
    // fetch it after the last Seed.
    auto r = Do("GET", "/api/metadata/hash-ids");
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> ids;
    // The status check above does not stop the function. On an error answer the parse or the
    // lookup of hashIds throws, and gtest reports that as a failure of the test.
    const boost::json::value body = boost::json::parse(r.body);
    for (const auto& v : body.at("hashIds").as_array()) {
      ids.emplace_back(v.as_string().c_str());
    }
    return ids;
  }
};

// Parses without throwing, so that a bad body is recorded as a failure together with its text. The
// caller then gets an empty object, on which the next at() throws instead of reading something
// undefined.
boost::json::object parseObject(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  EXPECT_TRUE(v.is_object()) << body;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

// The hashId of each element of the list under `key`, in answer order; empty for null.
std::vector<std::string> hashIdsOf(const boost::json::object& o, const char* key) {
  // if_array gives a null pointer for anything but an array, so null and an empty array both come
  // out empty here. Tests that care which of the two was sent compare the raw body as well. A
  // missing key throws.
  std::vector<std::string> out;
  if (const auto* arr = o.at(key).if_array()) {
    for (const auto& el : *arr) out.emplace_back(el.at("hashId").as_string().c_str());
  }
  return out;
}

// Takes a copy, so the caller's list keeps its answer order. The order is by bytes, and expected
// lists must be written that way: "m6" comes before "xMaTrIx-42".
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- hash ids, single records -------------------------------------------------------------

TEST_F(MetadataTest, HashIdsListsTheIndex) {
  // With nothing indexed this endpoint sends an empty array, whereas the list endpoint sends null.
  auto r = Do("GET", "/api/metadata/hash-ids");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, "{\"hashIds\":[],\"count\":0}\n");

  Seed("a<b", {});
  r = Do("GET", "/api/metadata/hash-ids");
  EXPECT_EQ(r.body, "{\"hashIds\":[\"a\\u003cb\"],\"count\":1}\n");

  Seed("x", {});
  Seed("y", {});
  // With three ids the order is up to Redis, so the answer is parsed and sorted before the
  // comparison.
  auto o = parseObject(Do("GET", "/api/metadata/hash-ids").body);
  std::vector<std::string> ids;
  for (const auto& v : o.at("hashIds").as_array()) ids.emplace_back(v.as_string().c_str());
  EXPECT_EQ(sorted(ids), (std::vector<std::string>{"a<b", "x", "y"}));
  EXPECT_EQ(o.at("count").as_int64(), 3);
}

TEST_F(MetadataTest, GetRecordWritesEveryPropertyInByteOrder) {
  // Seeded out of order on purpose. Capitals sort before small letters in bytes (Z is 0x5A, a is
  // 0x61), so the answer runs Zeta, alpha, title. The empty value of alpha is still written.
  Seed("h1", {{"title", "Tom & Jerry <1>"}, {"Zeta", "z"}, {"alpha", ""}});
  auto r = Do("GET", "/api/metadata/h1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"hashId":"h1","metadata":{"Zeta":"z","alpha":"","title":"Tom \u0026 Jerry \u003c1\u003e"}})"
      "\n");

  // Listed in the index but without properties is as missing as unknown.
  Seed("bare", {});
  for (const char* target : {"/api/metadata/bare", "/api/metadata/unknown"}) {
    r = Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, errorBody("Not Found", "metadata not found")) << target;
  }
}

TEST_F(MetadataTest, FixedPathsUnderOtherMethodsReachTheRecordRoutes) {
  // GET of the search path reads the record named "search".
  auto r = Do("GET", "/api/metadata/search");
  // The text of the body shows that the record handler answered, not a router that found no route.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "metadata not found"));
  Seed("search", {{"title", "S"}});
  r = Do("GET", "/api/metadata/search");
  EXPECT_EQ(r.body, "{\"hashId\":\"search\",\"metadata\":{\"title\":\"S\"}}\n");

  // PUT of the fixed paths writes records of those names.
  for (const char* id : {"hash-ids", "list", "clear"}) {
    r = Do("PUT", std::string("/api/metadata/") + id, R"({"title":"T"})");
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, "{\"hashId\":\"" + std::string(id) +
                          "\",\"message\":\"Metadata updated successfully\",\"status\":\"ok\"}\n");
    EXPECT_EQ(Value(std::string("file:") + id + "/title"), "T");
    EXPECT_TRUE(Indexed(id));
  }
  // DELETE of the batch path deletes the record "batch".
  Seed("batch", {{"a", "1"}});
  // The count covers property keys only: one key was deleted, and the removed index entry does not
  // add to it.
  r = Do("DELETE", "/api/metadata/batch");
  EXPECT_EQ(r.body, "{\"deletedKeys\":1,\"hashId\":\"batch\",\"status\":\"ok\"}\n");
}

TEST_F(MetadataTest, PutRecordMergesAndKeepsProcessingStatus) {
  // Each property is a key of its own, so a PUT touches just the names in its body: title is
  // replaced and keep survives. The processingStatus in the body is dropped without an error, and
  // a null value is stored as an empty string.
  Seed("h", {{"title", "Old"}, {"keep", "K"}, {"processingStatus", "indexing"}});
  auto r =
      Do("PUT", "/api/metadata/h",
         R"({"title":"New","processingStatus":"hacked","cleared":null,"PROCESSINGSTATUS":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hashId":"h","message":"Metadata updated successfully","status":"ok"})"
                    "\n");
  EXPECT_EQ(Value("file:h/title"), "New");
  EXPECT_EQ(Value("file:h/keep"), "K");
  EXPECT_EQ(Value("file:h/processingStatus"), "indexing");
  // Map keys are taken exactly: only the exact name is protected.
  EXPECT_EQ(Value("file:h/PROCESSINGSTATUS"), "x");
  // Value alone would also be empty if null had been skipped or had deleted the key.
  EXPECT_TRUE(Exists("file:h/cleared"));
  EXPECT_EQ(Value("file:h/cleared"), "");
}

TEST_F(MetadataTest, PutRecordThatEndsUpEmptyWritesNothing) {
  // Each body leaves no property to write: one holds only the protected name, one has no members,
  // and null counts as an empty map, also after white space. The answer reports success all the
  // same.
  for (const char* body : {R"({"processingStatus":"done"})", "{}", "null", " \n null"}) {
    auto r = Do("PUT", "/api/metadata/fresh", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body,
              R"({"hashId":"fresh","message":"Metadata updated successfully","status":"ok"})"
              "\n");
  }
  // The pattern covers file:__index__ too, so this also shows that the id was not indexed.
  EXPECT_EQ(redis().Cli("KEYS 'file:*'"), "");
}

TEST_F(MetadataTest, PutRecordRefusesBodiesOfTheWrongShape) {
  // Values must be strings or null. One wrong value refuses the whole body, so in
  // {"a":"x","b":true} the valid a is not stored either. The last two show that trailing commas
  // and single quotes are not accepted.
  for (const char* body :
       {"", "   ", "{", R"({"a":1})", R"({"a":"x","b":true})", R"({"a":{"b":"c"}})", "[]",
        R"(["a"])", R"("text")", "5", R"({"a":"b",})", "{'a':'b'}"}) {
    auto r = Do("PUT", "/api/metadata/h", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kInvalidBody) << body;
  }
  EXPECT_EQ(redis().Cli("KEYS '*'"), "");

  // Only the first value counts; what follows is never read.
  auto r = Do("PUT", "/api/metadata/h", R"({"a":"b"} and then {not json)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Value("file:h/a"), "b");
}

TEST_F(MetadataTest, DeleteRecordRemovesKeysAndIndexEntry) {
  Seed("h", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // Pattern characters in an id only ever name that id.
  Seed("h*", {{"a", "1"}});
  auto r = Do("DELETE", "/api/metadata/h*");
  EXPECT_EQ(r.body, "{\"deletedKeys\":1,\"hashId\":\"h*\",\"status\":\"ok\"}\n");
  EXPECT_EQ(Value("file:h/a"), "1");

  r = Do("DELETE", "/api/metadata/h");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"deletedKeys\":3,\"hashId\":\"h\",\"status\":\"ok\"}\n");
  // Redis drops a set when its last member goes. With h* and h both removed from the index,
  // file:__index__ itself no longer exists and the pattern finds nothing.
  EXPECT_EQ(redis().Cli("KEYS 'file:*'"), "");
  EXPECT_FALSE(Indexed("h"));

  // An id without properties loses its index entry too.
  Seed("bare", {});
  r = Do("DELETE", "/api/metadata/bare");
  EXPECT_EQ(r.body, "{\"deletedKeys\":0,\"hashId\":\"bare\",\"status\":\"ok\"}\n");
  EXPECT_FALSE(Indexed("bare"));
}

// --- single properties ---------------------------------------------------------------------

TEST_F(MetadataTest, GetProperty) {
  Seed("h", {{"title", "T&T"}, {"empty", ""}, {"two words", "x"}});
  auto r = Do("GET", "/api/metadata/h/property?property=title");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"property\":\"title\",\"value\":\"T\\u0026T\"}\n");

  // The + in the query decodes to a space, and of a repeated parameter the first one counts.
  r = Do("GET", "/api/metadata/h/property?property=two+words&property=title");
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"property\":\"two words\",\"value\":\"x\"}\n");

  // This route does not tell an empty value from a missing one: the key for empty exists, yet the
  // answer is 404. Reading the whole record does show empty values.
  for (const char* target :
       {"/api/metadata/h/property?property=empty", "/api/metadata/h/property?property=missing",
        "/api/metadata/other/property?property=title"}) {
    r = Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, errorBody("Not Found", "property not found")) << target;
  }
  // An empty parameter is treated like an absent one, and its name is matched with regard to case,
  // unlike the member names in a JSON body.
  for (const char* target : {"/api/metadata/h/property", "/api/metadata/h/property?property=",
                             "/api/metadata/h/property?Property=title"}) {
    r = Do("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, errorBody("Bad Request", "property parameter is required")) << target;
  }
}

TEST_F(MetadataTest, PutPropertyWritesEvenTheProtectedOne) {
  // The whole-record PUT skips processingStatus; this route stores it. The record h was not
  // seeded, so the write also has to put the id into the index.
  auto r = Do("PUT", "/api/metadata/h/property",
              R"({"property":"processingStatus","value":"done <ok>"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"hashId":"h","message":"Property updated successfully","property":"processingStatus","status":"ok","value":"done \u003cok\u003e"})"
      "\n");
  EXPECT_EQ(Value("file:h/processingStatus"), "done <ok>");
  EXPECT_TRUE(Indexed("h"));

  // Keys of the record match without regard to case; the empty value is stored.
  r = Do("PUT", "/api/metadata/h/property", R"({"PROPERTY":"title","Value":""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"hashId":"h","message":"Property updated successfully","property":"title","status":"ok","value":""})"
      "\n");
  EXPECT_TRUE(Exists("file:h/title"));
  EXPECT_EQ(Value("file:h/title"), "");
}

TEST_F(MetadataTest, PutPropertyRefusals) {
  // Two kinds of refusal. A property that is absent, empty or null, or a null body, parses well
  // and is then found missing. Wrong types and broken JSON fail in the parse and get the other
  // message. The last body holds a real 0x01 byte, which JSON forbids unescaped inside a string,
  // so it cannot be a raw literal.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"value":"x"})", "property is required"},
      {R"({"property":"","value":"x"})", "property is required"},
      {R"({"property":null,"value":"x"})", "property is required"},
      {"null", "property is required"},
      {"", "invalid JSON body"},
      {R"({"property":5,"value":"x"})", "invalid JSON body"},
      {R"({"property":"p","value":1})", "invalid JSON body"},
      {R"({"property":"p","value":["x"]})", "invalid JSON body"},
      {R"(["property"])", "invalid JSON body"},
      {"{\"property\":\"p\",\"value\":\"a\x01\"}", "invalid JSON body"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/api/metadata/h/property", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody("Bad Request", c.message)) << c.body;
  }
  EXPECT_EQ(redis().Cli("KEYS '*'"), "");
}

// --- list ----------------------------------------------------------------------------------

TEST_F(MetadataTest, ListItemCarriesOnlyTheSummaryPropertiesThatAreSet) {
  Seed("h1", {{"year", "1999"},
              {"type", "movie"},
              {"filePath", "/files/a&b.mkv"},
              {"fileName", "a&b.mkv"},
              {"title", "The Matrix"},
              {"plot", "not listed"}});
  auto r = Do("GET", "/api/metadata/list");
  EXPECT_EQ(r.status, 200);
  // The members follow a fixed order (title, fileName, filePath, type, year), neither the seeding
  // order nor the byte order used for a whole record. The plot is left out because it is not a
  // summary property.
  EXPECT_EQ(
      r.body,
      R"({"items":[{"hashId":"h1","title":"The Matrix","fileName":"a\u0026b.mkv","filePath":"/files/a\u0026b.mkv","type":"movie","year":"1999"}],"count":1,"total":1})"
      "\n");

  // Leaves a single indexed record for the next step, so the body can again be compared as it
  // stands.
  redis().Cli("FLUSHALL");
  // An empty year is omitted as if unset, and Type does not stand in for type, since stored names
  // are matched exactly.
  Seed("h2", {{"title", "Only a title"}, {"year", ""}, {"Type", "wrong case"}});
  r = Do("GET", "/api/metadata/list");
  EXPECT_EQ(r.body, R"({"items":[{"hashId":"h2","title":"Only a title"}],"count":1,"total":1})"
                    "\n");

  redis().Cli("FLUSHALL");
  r = Do("GET", "/api/metadata/list");
  // An empty list is sent as null, not as [].
  EXPECT_EQ(r.body, "{\"items\":null,\"count\":0,\"total\":0}\n");
}

TEST_F(MetadataTest, ListWindows) {
  // Ten ids, two of which have no properties.
  for (int i = 0; i < 10; ++i) {
    std::string id = "id" + std::to_string(i);
    // These two hold a position in the index but produce no item, which separates counting ids
    // from counting items.
    if (i == 3 || i == 7) {
      Seed(id, {});
    } else {
      Seed(id, {{"title", "T" + std::to_string(i)}});
    }
  }
  const std::vector<std::string> order = IndexOrder();
  ASSERT_EQ(order.size(), 10u);
  // Cuts the window out of the index order first and drops the bare ids afterwards. With offset=2
  // and limit=3 it looks at positions 2, 3 and 4; if id7 stands at 3, two items are expected, not
  // three, and the window is not refilled.
  auto window = [&](size_t from, size_t n) {
    std::vector<std::string> out;
    for (size_t i = from; i < std::min(order.size(), from + n); ++i) {
      if (order[i] != "id3" && order[i] != "id7") out.push_back(order[i]);
    }
    return out;
  };

  // Numbers that do not parse (abc, 1.0, a leading space) and negative offsets fall back to offset
  // 0; a limit that is unreadable, 0 or negative falls back to the default. A plus sign and
  // leading zeros are accepted: %2B2 is 2 and 007 is 7. The rows near 9223372036854775807 make
  // offset plus limit exceed a signed 64-bit integer and must still give the plain tail or
  // nothing. Of two offsets the first counts.
  struct Case {
    const char* query;
    size_t from, n;
  } cases[] = {
      {"", 0, 10},
      {"?offset=abc", 0, 10},
      {"?offset=1.0&limit=x", 0, 10},
      {"?offset=%201", 0, 10},
      {"?offset=-4", 0, 10},
      {"?offset=2&limit=3", 2, 3},
      {"?offset=%2B2&limit=007", 2, 7},
      {"?limit=0", 0, 10},
      {"?limit=-3", 0, 10},
      {"?offset=8&limit=100000", 8, 100000},
      {"?offset=5&limit=9223372036854775807", 5, 100},
      {"?offset=9223372036854775807&limit=9223372036854775807", 10, 0},
      {"?offset=10", 10, 0},
      {"?offset=1000", 10, 0},
      {"?offset=0&limit=1&offset=9", 0, 1},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", std::string("/api/metadata/list") + c.query);
    // Fatal, because the lookups below would throw on an error body and hide which query failed.
    ASSERT_EQ(r.status, 200) << c.query;
    auto o = parseObject(r.body);
    auto want = window(c.from, c.n);
    EXPECT_EQ(hashIdsOf(o, "items"), want) << c.query;
    EXPECT_EQ(o.at("count").as_int64(), static_cast<int64_t>(want.size())) << c.query;
    // The total is the size of the index, bare ids included, whatever the window is.
    EXPECT_EQ(o.at("total").as_int64(), 10) << c.query;
    if (want.empty()) {
      EXPECT_EQ(r.body, "{\"items\":null,\"count\":0,\"total\":10}\n") << c.query;
    }
  }
}

TEST_F(MetadataTest, ListDefaultLimitAndLargeLimit) {
  // Collects everything into one MSET and one SADD; Seed would run redis-cli twice for each of the
  // 150 records.
  std::string mset = "MSET", sadd = "SADD file:__index__";
  for (int i = 0; i < 150; ++i) {
    std::string id = "r" + std::to_string(i);
    mset += " file:" + id + "/title t" + std::to_string(i);
    sadd += " " + id;
  }
  redis().Cli(mset);
  redis().Cli(sadd);
  // An absent, zero, negative or unreadable limit all mean 100, which only shows with more than
  // 100 records.
  for (const char* query : {"", "?limit=0", "?limit=-3", "?limit=abc"}) {
    auto o = parseObject(Do("GET", std::string("/api/metadata/list") + query).body);
    EXPECT_EQ(o.at("count").as_int64(), 100) << query;
    EXPECT_EQ(o.at("total").as_int64(), 150) << query;
  }
  auto o = parseObject(Do("GET", "/api/metadata/list?limit=100000").body);
  EXPECT_EQ(o.at("count").as_int64(), 150);
  // Every id here has a title, so no position is dropped and the items must match the whole index
  // order.
  EXPECT_EQ(hashIdsOf(o, "items"), IndexOrder());
}

// --- search --------------------------------------------------------------------------------

class SearchTest : public MetadataTest {
 protected:
  void SetUp() override {
    // Must come first: the Seed calls below already use the base fixture's Redis.
    MetadataTest::SetUp();
    Seed("m1", {{"title", "The Matrix"}, {"year", "1999"}});
    Seed("xMaTrIx-42", {{"title", "Other"}, {"year", "2019"}});
    Seed("m3", {{"originaltitle", "ΣΊΣΥΦΟΣ"}, {"year", "2005"}});
    Seed("m4", {{"showtitle", "Breaking"}, {"filePath", "/files/MATRIX/e1.mkv"}});
    Seed("m5", {{"title", "Nothing"}, {"type", "Movie"}, {"plot", "matrix"}});
    // The dotted capital İ has to fold to a plain i. Folded to i plus a combining dot, the name
    // would no longer contain "istanbul".
    Seed("m6", {{"fileName", "İstanbul.mkv"}});
    Seed("empty", {});
  }
  // Six records with properties plus the bare id "empty", since the total counts index entries.
  static constexpr int64_t kTotal = 7;
};

TEST_F(SearchTest, Matching) {
  using V = std::vector<std::string>;
  // Results arrive in index order, so each expected list is kept sorted and compared with a sorted
  // answer. The value "19" finds both 1999 and 2019 because it may stand anywhere in the property.
  // When a property is given, the query is ignored, as the row with "Nothing" shows: m5 is not
  // found.
  struct Case {
    const char* body;
    V want;  // sorted
  } cases[] = {
      // Query: hash id first, then the title-like properties and the path; not other ones.
      {R"({"query":"Matrix"})", {"m1", "m4", "xMaTrIx-42"}},
      {R"({"query":"σίσυφ"})", {"m3"}},
      {R"({"query":"istanbul"})", {"m6"}},
      {R"({"query":"zzz"})", {}},
      {R"({"QUERY":"matrix"})", {"m1", "m4", "xMaTrIx-42"}},
      // Property and value: substring of that property only, without case.
      {R"({"property":"year","propertyValue":"19"})", {"m1", "xMaTrIx-42"}},
      {R"({"property":"type","propertyValue":"MOV"})", {"m5"}},
      {R"({"property":"year","propertyValue":"19","query":"Nothing"})", {"m1", "xMaTrIx-42"}},
      {R"({"property":"nope","propertyValue":"1"})", {}},
      // A property without a value matches nothing, whatever the query.
      {R"({"property":"year"})", {}},
      {R"({"property":"year","query":"Matrix"})", {}},
      // Neither query nor property: everything with properties; a lone value is ignored.
      {"{}", {"m1", "m3", "m4", "m5", "m6", "xMaTrIx-42"}},
      {"null", {"m1", "m3", "m4", "m5", "m6", "xMaTrIx-42"}},
      {R"({"propertyValue":"1999"})", {"m1", "m3", "m4", "m5", "m6", "xMaTrIx-42"}},
      {R"({"query":"","property":"","hashId":null,"limit":null})",
       {"m1", "m3", "m4", "m5", "m6", "xMaTrIx-42"}},
      // A negative limit gives nothing.
      {R"({"limit":-1})", {}},
      {R"({"query":"matrix"} {"query":"zzz"})", {"m1", "m4", "xMaTrIx-42"}},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/metadata/search", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    auto o = parseObject(r.body);
    EXPECT_EQ(sorted(hashIdsOf(o, "results")), c.want) << c.body;
    EXPECT_EQ(o.at("count").as_int64(), static_cast<int64_t>(c.want.size())) << c.body;
    EXPECT_EQ(o.at("total").as_int64(), kTotal) << c.body;
    // No match gives null for the results while the total stays at the index size.
    if (c.want.empty()) {
      EXPECT_EQ(r.body, "{\"results\":null,\"count\":0,\"total\":7}\n") << c.body;
    }
  }
}

TEST_F(SearchTest, ResultBodiesAndLimit) {
  // A search result carries every property of the record in byte order, plot included, not the
  // summary that the list endpoint sends.
  auto r = Do("POST", "/api/metadata/search", R"({"property":"type","propertyValue":"movie"})");
  EXPECT_EQ(
      r.body,
      R"({"results":[{"hashId":"m5","metadata":{"plot":"matrix","title":"Nothing","type":"Movie"}}],"count":1,"total":7})"
      "\n");

  // The walk stops at the limit; which records come first is the index's order.
  auto o = parseObject(Do("POST", "/api/metadata/search", R"({"limit":2})").body);
  std::vector<std::string> firstTwo;
  for (const auto& id : IndexOrder()) {
    // Records without properties do not use up the limit here, unlike in the list, where they take
    // a place in the window. If the index begins empty, m1, m4, the answer is m1 and m4.
    if (id != "empty" && firstTwo.size() < 2) firstTwo.push_back(id);
  }
  EXPECT_EQ(hashIdsOf(o, "results"), firstTwo);
  EXPECT_EQ(o.at("count").as_int64(), 2);
  EXPECT_EQ(o.at("total").as_int64(), kTotal);
}

TEST_F(SearchTest, ByHashIdIgnoresTheOtherFields) {
  // With a hash id the record is read directly. The query, the unknown property and the negative
  // limit would each give no result on their own, and the total is the number found, not the index
  // size.
  auto r = Do("POST", "/api/metadata/search",
              R"({"hashId":"m1","query":"zzz","property":"nope","limit":-5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"results":[{"hashId":"m1","metadata":{"title":"The Matrix","year":"1999"}}],"count":1,"total":1})"
      "\n");
  // A bare and an unknown id get the same answer: 200, not 404, with [] where the other searches
  // send null.
  for (const char* body : {R"({"hashId":"empty"})", R"({"hashId":"unknown"})"}) {
    r = Do("POST", "/api/metadata/search", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"results\":[],\"count\":0,\"total\":0}\n") << body;
  }
}

TEST_F(MetadataTest, SearchDefaultLimitIsAHundred) {
  std::string mset = "MSET", sadd = "SADD file:__index__";
  for (int i = 0; i < 130; ++i) {
    mset += " file:s" + std::to_string(i) + "/title x";
    sadd += " s" + std::to_string(i);
  }
  redis().Cli(mset);
  // The two bare ids raise the total to 132 but are not results, so a limit above the record count
  // yields 130.
  redis().Cli(sadd + " bare1 bare2");
  for (const char* body : {"{}", R"({"limit":0})"}) {
    auto o = parseObject(Do("POST", "/api/metadata/search", body).body);
    EXPECT_EQ(o.at("count").as_int64(), 100) << body;
    EXPECT_EQ(o.at("total").as_int64(), 132) << body;
    // All records hold the same metadata, so the first result can be checked whichever record the
    // index puts there.
    EXPECT_EQ(o.at("results").as_array()[0].at("metadata"), boost::json::parse(R"({"title":"x"})"));
  }
  auto o = parseObject(Do("POST", "/api/metadata/search", R"({"limit":1000})").body);
  EXPECT_EQ(o.at("count").as_int64(), 130);
}

TEST_F(MetadataTest, SearchRefusesBodiesOfTheWrongShape) {
  // The limit must be written as an integer that fits a signed 64-bit one: 1.0 and 1e3 are refused
  // although their values are whole, and 9223372036854775808 is one too large. The list endpoint
  // differs: its unreadable limits fall back to the default.
  for (const char* body :
       {"", " ", "{", "[]", "5", R"("query")", R"({"query":5})", R"({"hashId":["a"]})",
        R"({"property":true})", R"({"propertyValue":{}})", R"({"limit":"10"})", R"({"limit":1.5})",
        R"({"limit":1.0})", R"({"limit":1e3})", R"({"limit":9223372036854775808})",
        R"({"limit":true})"}) {
    auto r = Do("POST", "/api/metadata/search", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kInvalidBody) << body;
  }
}

// --- batch ---------------------------------------------------------------------------------

TEST_F(MetadataTest, BatchAppliesEveryItemAndReportsEach) {
  Seed("a", {{"processingStatus", "indexing"}, {"keep", "K"}});
  // The two maps of an item follow different rules. Names under metadata are merged like a
  // whole-record PUT, so a keeps "indexing"; names under properties are written one by one,
  // protected or not, so b gets "done". Member names match without regard to case, and text after
  // the first JSON value is ignored.
  auto r = Do("POST", "/api/metadata/batch", R"({"updates":[
      {"hashId":"a","metadata":{"title":"A","processingStatus":"meta"}},
      {"metadata":{"title":"lost"}},
      {"hashId":"b","properties":{"processingStatus":"done","year":"2001"}},
      null,
      {"HASHID":"c","Metadata":{"title":"C"},"PROPERTIES":{"title":"C2"}},
      {"hashId":"d"},
      {"hashId":"e","metadata":null,"properties":{}}
    ]} trailing)");
  EXPECT_EQ(r.status, 200);
  // The second item and the null have no hash id and are reported under "unknown" without stopping
  // the rest. Items d and e have nothing to write and still count as successes, hence 5 and 2.
  EXPECT_EQ(r.body, R"({"status":"completed","total":7,"success":5,"errors":2,"results":[)"
                    R"({"hashId":"a","status":"ok"},)"
                    R"({"hashId":"unknown","status":"error","error":"Missing hash ID"},)"
                    R"({"hashId":"b","status":"ok"},)"
                    R"({"hashId":"unknown","status":"error","error":"Missing hash ID"},)"
                    R"({"hashId":"c","status":"ok"},)"
                    R"({"hashId":"d","status":"ok"},)"
                    R"({"hashId":"e","status":"ok"}]})"
                    "\n");
  EXPECT_EQ(Value("file:a/title"), "A");
  EXPECT_EQ(Value("file:a/keep"), "K");
  EXPECT_EQ(Value("file:a/processingStatus"), "indexing");
  EXPECT_EQ(Value("file:b/processingStatus"), "done");
  EXPECT_EQ(Value("file:b/year"), "2001");
  EXPECT_EQ(Value("file:c/title"), "C2");  // properties go after the whole-record write
  // An item without properties does not create an index entry, although it is reported as ok.
  EXPECT_FALSE(Indexed("d"));
  EXPECT_FALSE(Indexed("e"));
  // Keys written under an empty hash id would begin with file:/, so this shows that the item
  // without an id stored nothing.
  EXPECT_EQ(redis().Cli("KEYS 'file:/*'"), "");
}

TEST_F(MetadataTest, BatchItemFailuresKeepEarlierWrites) {
  // Makes the index step of each write fail while the SET of a property still works. Item c writes
  // nothing, needs no index, and so is the one success.
  BreakIndex();
  auto r = Do("POST", "/api/metadata/batch", R"({"updates":[
      {"hashId":"a","metadata":{"title":"A"},"properties":{"year":"1"}},
      {"hashId":"b","properties":{"p":"v"}},
      {"hashId":"c"}
    ]})");
  EXPECT_EQ(r.status, 200);
  auto o = parseObject(r.body);
  EXPECT_EQ(o.at("status"), "completed");
  EXPECT_EQ(o.at("total").as_int64(), 3);
  EXPECT_EQ(o.at("success").as_int64(), 1);
  EXPECT_EQ(o.at("errors").as_int64(), 2);
  const auto& res = o.at("results").as_array();
  ASSERT_EQ(res.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(res[i].at("status"), "error");
    // rfind with position 0 can only match at the start, which makes it a prefix test. What
    // follows the prefix is Redis's own text and is left open.
    EXPECT_EQ(std::string(res[i].at("error").as_string().c_str()).rfind("sadd index failed: ", 0),
              0u)
        << res[i];
  }
  EXPECT_EQ(res[0].at("hashId"), "a");
  EXPECT_EQ(res[1].at("hashId"), "b");
  // Serialized whole to show that a successful item has no error member.
  EXPECT_EQ(boost::json::serialize(res[2]), R"({"hashId":"c","status":"ok"})");
  // The SETs went through before the index update failed; item a stopped before its properties.
  EXPECT_EQ(Value("file:a/title"), "A");
  EXPECT_FALSE(Exists("file:a/year"));
  EXPECT_EQ(Value("file:b/p"), "v");
}

TEST_F(MetadataTest, BatchRefusals) {
  // Sent when the body parses but holds no updates: absent, null, empty, or under another name. A
  // value of the wrong type at any depth gets the invalid-body text instead.
  const std::string required = errorBody("Bad Request", "updates array is required");
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {"{}", required},
      {R"({"updates":[]})", required},
      {R"({"updates":null})", required},
      {"null", required},
      {R"({"other":[{"hashId":"a"}]})", required},
      {"", kInvalidBody},
      {"[]", kInvalidBody},
      {R"({"updates":{}})", kInvalidBody},
      {R"({"updates":"a"})", kInvalidBody},
      {R"({"updates":[5]})", kInvalidBody},
      {R"({"updates":[{"hashId":5}]})", kInvalidBody},
      {R"({"updates":[{"hashId":"a","metadata":{"x":1}}]})", kInvalidBody},
      {R"({"updates":[{"hashId":"a","metadata":["x"]}]})", kInvalidBody},
      {R"({"updates":[{"hashId":"a","properties":"x"}]})", kInvalidBody},
      // One bad item refuses the whole batch before anything is written.
      {R"({"updates":[{"hashId":"a","metadata":{"t":"x"}},{"hashId":"b","properties":{"p":2}}]})",
       kInvalidBody},
      {R"({"updates":[{"hashId":"a","metadata":{"t":"x"}})", kInvalidBody},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/metadata/batch", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // The valid item for a comes first in the mixed batch, so an empty database shows that the whole
  // body is checked before the first write.
  EXPECT_EQ(redis().Cli("KEYS '*'"), "");
}

// --- clear ---------------------------------------------------------------------------------

TEST_F(MetadataTest, ClearDeletesIndexedRecordsOnly) {
  auto r = Do("POST", "/api/metadata/clear");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deletedCount":0,"message":"Metadata cleared","status":"ok"})"
                    "\n");

  Seed("a", {{"t", "1"}, {"u", "2"}});
  Seed("b", {{"t", "1"}});
  Seed("bare", {});
  // The clear starts from the ids in the index. This key has the right prefix but its id is not
  // listed, so it stays.
  redis().Cli("SET file:orphan/t x");
  // A stream outside the file: prefix, which the clear must leave alone. The * asks Redis to make
  // the entry id and is quoted to keep the shell from expanding it.
  redis().Cli("XADD meta:events '*' type set");
  // The body is never read.
  r = Do("POST", "/api/metadata/clear", "not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deletedCount":3,"message":"Metadata cleared","status":"ok"})"
                    "\n");
  EXPECT_FALSE(Exists("file:a/t"));
  EXPECT_FALSE(Exists("file:a/u"));
  EXPECT_FALSE(Exists("file:b/t"));
  // The index goes as well, including the entry of bare, which had no property keys.
  EXPECT_FALSE(Exists("file:__index__"));
  EXPECT_EQ(Value("file:orphan/t"), "x");
  EXPECT_TRUE(Exists("meta:events"));
}

// --- storage failures and absence -------------------------------------------------------------

TEST_F(MetadataTest, StorageFailuresAnswer500WithTheirText) {
  Seed("h", {{"t", "x"}});
  redis().Cli("SADD file:s/set m");  // a property key of the wrong type
  BreakIndex();
  // Only the beginning of each message is fixed: the failing step, then the WRONGTYPE code from
  // Redis. Reading a property has no step name, so its message starts with the Redis text.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* messagePrefix;
  } cases[] = {
      {"GET", "/api/metadata/hash-ids", "", "smembers failed: WRONGTYPE"},
      {"GET", "/api/metadata/list", "", "smembers failed: WRONGTYPE"},
      {"POST", "/api/metadata/search", "{}", "smembers failed: WRONGTYPE"},
      {"POST", "/api/metadata/clear", "", "smembers failed: WRONGTYPE"},
      {"PUT", "/api/metadata/h", R"({"t":"y"})", "sadd index failed: WRONGTYPE"},
      {"PUT", "/api/metadata/h/property", R"({"property":"t","value":"z"})",
       "sadd index failed: WRONGTYPE"},
      {"DELETE", "/api/metadata/h", "", "srem index failed: WRONGTYPE"},
      {"GET", "/api/metadata/s/property?property=set", "", "WRONGTYPE"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    auto o = parseObject(r.body);
    EXPECT_EQ(o.at("error"), "Internal Server Error");
    EXPECT_EQ(std::string(o.at("message").as_string().c_str()).rfind(c.messagePrefix, 0), 0u)
        << r.body;
  }
  // A search for one hash id does not need the index.
  auto r = Do("POST", "/api/metadata/search", R"({"hashId":"s"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"results\":[],\"count\":0,\"total\":0}\n");
}

// Runs the service with no Redis connection. The override can be private because the call goes
// through the virtual function of the base class.
class MetadataWithoutStorageTest : public ApiTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(MetadataWithoutStorageTest, EveryEndpointAnswers503AfterItsEarlierChecks) {
  // Several bodies here, such as "not json" or the batch's {}, would get a 400 with storage
  // connected. The 503 therefore shows that the connection is checked before the body.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/metadata/hash-ids", ""},
      {"GET", "/api/metadata/list", ""},
      {"POST", "/api/metadata/search", "not json"},
      {"POST", "/api/metadata/batch", "{}"},
      {"POST", "/api/metadata/clear", ""},
      {"GET", "/api/metadata/h/property?property=p", ""},
      {"PUT", "/api/metadata/h/property", "{}"},
      {"GET", "/api/metadata/h", ""},
      {"PUT", "/api/metadata/h", "not json"},
      {"DELETE", "/api/metadata/h", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target;
    EXPECT_EQ(r.body, kNotConnected) << c.method << " " << c.target;
  }
  // The property parameter is checked before storage.
  auto r = Do("GET", "/api/metadata/h/property");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Bad Request", "property parameter is required"));
}

}  // namespace
}  // namespace ondrel::testing
