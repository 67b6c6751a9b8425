/*
 * Exercises the /api/kv HTTP endpoints against a live Redis: a test seeds keys through redis-cli,
 * sends a request with Do, then checks status, headers and body, and after writes often reads
 * Redis again. The seeding helpers bypass the service, so storing file:<id>/<field> keys does not
 * add <id> to the set file:__index__; tests that depend on the index fill it themselves. Many
 * bodies are compared byte for byte, which makes member order, escaping and the final newline part
 * of what is tested. Exact counts and listings assume that each test begins with no keys left by
 * another.
 */
#include "api/kv.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/fixture.h"

namespace ondrel::testing {
namespace {

namespace bj = boost::json;

// Percent-encodes every byte outside the unreserved set, for query values and path segments.
std::string Enc(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and a
  // sign-extended byte would give a negative table index. A UTF-8 "é" (bytes C3 A9) becomes
  // "%C3%A9", and a space becomes "%20", never "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps the order of the array, so comparing the result with a vector also checks sorting.
// as_array throws on anything but an array, so the null that /api/kv/keys gives for an empty page
// must be handled before calling this.
std::vector<std::string> Strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

class KVTest : public ApiTest {
 protected:
  // Runs one Redis command given as separate arguments (each passed to redis-cli verbatim).
  std::string Cmd(const std::vector<std::string>& args) {
    // Every argument is wrapped in single quotes, so blanks, "*" and backslashes reach Redis
    // unchanged and an empty argument survives as ''.
    std::string line;
    for (const auto& a : args) {
      line += " '";
      for (char c : a) {
        if (c == '\'') {
          // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
          // escaped quote is added and the quoting is reopened: it's becomes 'it'\''s'.
          line += "'\\''";
        } else {
          line.push_back(c);
        }
      }
      line += "'";
    }
    return redis().Cli(line);
  }
  void Set(const std::string& k, const std::string& v) { Cmd({"SET", k, v}); }
  // One key of each Redis type, named after it.
  void PopulateEveryType() {
    Set("t:string", "s");
    Cmd({"HSET", "t:hash", "f", "v"});
    Cmd({"SADD", "t:set", "m"});
    Cmd({"RPUSH", "t:list", "a"});
    Cmd({"ZADD", "t:zset", "1", "m"});
    Cmd({"XADD", "t:stream", "*", "f", "v"});
  }
  // `n` keys file:<i>/<field> with value <valuePrefix><i>, written by one server-side loop.
  void PopulateFiles(int n, const std::string& field, const std::string& valuePrefix) {
    // The "0" says that no KEYS follow, so n, field and valuePrefix arrive as ARGV[1] to ARGV[3].
    // Counting starts at 1 and includes n: PopulateFiles(2, "title", "v") writes file:1/title = v1
    // and file:2/title = v2. A single call avoids one redis-cli run per key, which matters for the
    // million-key test.
    Cmd({"EVAL",
         "for i=1,tonumber(ARGV[1]) do redis.call('SET','file:'..i..'/'..ARGV[2],ARGV[3]..i) end",
         "0", std::to_string(n), field, valuePrefix});
  }
  bool InIndex(const std::string& id) { return Cmd({"SISMEMBER", "file:__index__", id}) == "1"; }
  // Only for answers that should succeed. The EXPECT checks do not stop the test, so a body that
  // is not JSON still reaches bj::parse, which throws and fails the test there.
  bj::value Json(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    return bj::parse(r.body);
  }
};

// The id ends at the first slash, so "file:a/b/c" gives "a", and it must not be empty, so
// "file:/x" gives nothing. A key without a slash has no id, which is what keeps the index key
// itself from being taken for a file. The prefix is case-sensitive and must stand at the very
// start.
TEST(ExtractFileHashID, TakesTheTextBetweenFilePrefixAndFirstSlash) {
  struct Case {
    std::string key;
    std::optional<std::string> id;
  } cases[] = {
      {"file:abc/title", "abc"},
      {"file:abc/", "abc"},
      {"file:a/b/c", "a"},
      {"file:a*b/x", "a*b"},
      {"file:abc", std::nullopt},
      {"file:/x", std::nullopt},
      {"file:__index__", std::nullopt},
      {"file:", std::nullopt},
      {"File:abc/x", std::nullopt},
      {"xfile:abc/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::extractFileHashID(c.key), c.id) << c.key;
}

TEST_F(KVTest, InfoCountsFilesAndSumsReadableSizes) {
  auto r = Do("GET", "/api/kv/info");
  auto v = Json(r);
  std::string mem(v.at("memoryUsage").as_string());
  EXPECT_FALSE(mem.empty());
  EXPECT_NE(mem, "N/A");
  // The memory figure varies from run to run, so the value just received is put into the expected
  // text while everything else stays exact. The newline sits outside the raw literal, where \n
  // would be two plain characters.
  EXPECT_EQ(r.body,
            R"({"prefix":"file:","fileCount":0,"keyCount":0,"totalSize":0,"memoryUsage":")" + mem +
                "\"}\n");

  // Both counts follow the index members, here seven, whether or not a size is stored: "g" has
  // none. Only 100 and "+5" parse as integers, giving 105; "abc", the empty string and "1.5" add
  // nothing and do not fail the request.
  Cmd({"SADD", "file:__index__", "a", "b", "c", "d", "e"});
  Set("file:a/sizeByte", "100");
  Set("file:b/sizeByte", "abc");
  Set("file:c/sizeByte", "+5");
  Set("file:d/sizeByte", "");
  Set("file:e/sizeByte", "1.5");
  Cmd({"SADD", "file:__index__", "f", "g"});
  Cmd({"HSET", "file:f/sizeByte", "n", "7"});  // unreadable as a string: skipped
  v = Json(Do("GET", "/api/kv/info"));
  EXPECT_EQ(v.at("fileCount").as_int64(), 7);
  EXPECT_EQ(v.at("keyCount").as_int64(), 7);
  EXPECT_EQ(v.at("totalSize").as_int64(), 105);
}

// Adding the two largest int64 values would wrap to -2, and the 1 would then make it -1. The total
// must stick at INT64_MAX instead, in whatever order the members are read.
TEST_F(KVTest, InfoTotalStopsAtTheInt64Bounds) {
  Cmd({"SADD", "file:__index__", "a", "b", "c"});
  Set("file:a/sizeByte", "9223372036854775807");
  Set("file:b/sizeByte", "9223372036854775807");
  Set("file:c/sizeByte", "1");
  auto v = Json(Do("GET", "/api/kv/info"));
  EXPECT_EQ(v.at("totalSize").as_int64(), INT64_MAX);
}

TEST_F(KVTest, KeysPagesThroughTheIndex) {
  // An empty page carries null for "keys", not [], unlike the tree and search answers.
  EXPECT_EQ(Do("GET", "/api/kv/keys").body, "{\"keys\":null,\"cursor\":\"0\",\"hasMore\":false}\n");
  Cmd({"SADD", "file:__index__", "only"});
  EXPECT_EQ(Do("GET", "/api/kv/keys").body,
            "{\"keys\":[\"file:only\"],\"cursor\":\"0\",\"hasMore\":false}\n");

  std::vector<std::string> add = {"SADD", "file:__index__"};
  // Together with "only" this makes 120 members, which the default page size of 50 splits into 50,
  // 50 and 20.
  for (int i = 0; i < 119; ++i) add.push_back("id" + std::to_string(i));
  Cmd(add);

  std::set<std::string> seen;
  auto v = Json(Do("GET", "/api/kv/keys"));
  EXPECT_EQ(v.at("keys").as_array().size(), 50u);
  EXPECT_EQ(v.at("cursor"), "50");
  EXPECT_EQ(v.at("hasMore"), true);
  for (const auto& k : Strings(v.at("keys"))) seen.insert(k);
  // The cursor of this endpoint is an offset into the listing, not a Redis SCAN cursor. Pages fit
  // together only while the order of the unchanged index stays the same between requests.
  v = Json(Do("GET", "/api/kv/keys?cursor=50&count=50"));
  EXPECT_EQ(v.at("cursor"), "100");
  for (const auto& k : Strings(v.at("keys"))) seen.insert(k);
  v = Json(Do("GET", "/api/kv/keys?cursor=100"));
  EXPECT_EQ(v.at("keys").as_array().size(), 20u);
  EXPECT_EQ(v.at("cursor"), "0");
  EXPECT_EQ(v.at("hasMore"), false);
  for (const auto& k : Strings(v.at("keys"))) seen.insert(k);
  // The pages hold 50 + 50 + 20 = 120 entries, so 120 distinct keys prove that none was repeated
  // or skipped.
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_TRUE(seen.count("file:only"));

  // A count that is zero, negative or unparsable falls back to 50, and a bad or negative cursor
  // starts at 0. With cursor=5 and the largest int64 as count, the remaining 120 - 5 = 115 keys
  // are returned, so adding the two must not overflow. 9223372036854775808 is one above the int64
  // range and therefore counts as unparsable.
  struct Case {
    std::string query;
    size_t keys;
    std::string cursor;
  } cases[] = {
      {"cursor=200", 0, "0"},
      {"cursor=120", 0, "0"},
      {"cursor=119", 1, "0"},
      {"count=0", 50, "50"},
      {"count=-3", 50, "50"},
      {"count=abc&cursor=x", 50, "50"},
      {"count=7", 7, "7"},
      {"cursor=-5&count=10", 10, "10"},
      {"cursor=5&count=9223372036854775807", 115, "0"},
      {"cursor=9223372036854775807&count=9223372036854775807", 0, "0"},
      {"cursor=9223372036854775808", 50, "50"},
  };
  for (const auto& c : cases) {
    v = Json(Do("GET", "/api/kv/keys?" + c.query));
    // A page past the end has null for "keys", on which as_array would throw.
    size_t n = v.at("keys").is_null() ? 0 : v.at("keys").as_array().size();
    EXPECT_EQ(n, c.keys) << c.query;
    EXPECT_EQ(v.at("cursor"), c.cursor.c_str()) << c.query;
    EXPECT_EQ(v.at("hasMore"), c.cursor != "0") << c.query;
    if (c.keys == 0) {
      EXPECT_TRUE(v.at("keys").is_null()) << c.query;
    }
  }
}

TEST_F(KVTest, GetKeyAnswersTheWholeFileAsOneHash) {
  Set("file:abc/title", "The <Matrix>");
  Set("file:abc/year", "1999");
  // Only the slash right after the id separates the field name, so this field is called "a/b" and
  // still belongs to file abc.
  Set("file:abc/a/b", "nested");
  auto r = Do("GET", "/api/kv/key/file:abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"file:abc","type":"hash","value":{"a/b":"nested",)"
                    R"("title":"The \u003cMatrix\u003e","year":"1999"}})"
                    "\n");

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/kv/key/abc", 400,
       R"({"error":"Bad Request","message":"invalid key format, expected: file:{hashId}"})"},
      {"/api/kv/key/", 400, R"({"error":"Bad Request","message":"key is required"})"},
      {"/api/kv/key/file:nope", 404, R"({"error":"Not Found","message":"key not found"})"},
      {"/api/kv/key/file:", 404, R"({"error":"Not Found","message":"key not found"})"},
      // Encoded twice: the router decodes once, the handler once more.
      {"/api/kv/key/file%253Aabc", 200, ""},
      {"/api/kv/key/%2566ile:abc", 200, ""},
  };
  for (const auto& c : cases) {
    r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // An empty expected body means that the bytes are not compared; those cases are checked
    // through the parsed answer below. In them file%253Aabc turns into file%3Aabc and then
    // file:abc, and %2566ile into %66ile and then file.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n") << c.target;
    }
    if (c.status == 200) {
      auto v = Json(r);
      EXPECT_EQ(v.at("key"), "file:abc") << c.target;
      EXPECT_EQ(v.at("value").as_object().size(), 3u) << c.target;
    }
  }
}

// In a path segment "+" is a literal plus, while a blank has to come from %20, which is written
// %2520 here to survive both decodings. The seeded ids are close enough to each other that reading
// one as another, or as a glob pattern, would give a wrong title or more than one field.
TEST_F(KVTest, GetKeyDecodingKeepsPlusAndFallsBackOnBadEscapes) {
  Set("file:a+b/title", "plus");
  Set("file:a b/title", "blank");
  Set("file:100%zz/title", "percent");
  Set("file:a*/title", "star");
  Set("file:ab/title", "other");
  struct Case {
    std::string target, key, title;
  } cases[] = {
      {"/api/kv/key/file:a+b", "file:a+b", "plus"},
      {"/api/kv/key/file:a%2520b", "file:a b", "blank"},
      // "%zz" is no escape: the key is used as the router gave it.
      {"/api/kv/key/file:100%25zz", "file:100%zz", "percent"},
      {"/api/kv/key/file:a*", "file:a*", "star"},
  };
  for (const auto& c : cases) {
    auto v = Json(Do("GET", c.target));
    EXPECT_EQ(v.at("key"), c.key.c_str()) << c.target;
    EXPECT_EQ(v.at("value").as_object().size(), 1u) << c.target;
    EXPECT_EQ(v.at("value").at("title"), c.title.c_str()) << c.target;
  }
  // These ids hold glob characters but name no stored file. Used as a pattern, "*" would match
  // every key seeded above, so the 404 shows that the id is taken literally.
  for (const char* t : {"/api/kv/key/file:%3F", "/api/kv/key/file:%5Ba%5D", "/api/kv/key/file:*"}) {
    EXPECT_EQ(Do("GET", t).status, 404) << t;
  }
}

TEST_F(KVTest, TreeGroupsKeysUnderThePrefix) {
  Set("file:abc/title", "t");
  Set("file:abc/year", "y");
  Set("file:def/title", "t");
  Cmd({"SADD", "file:__index__", "abc", "def"});
  Set("other", "o");
  // A branch is the key cut just after the first delimiter that follows the prefix, so the two abc
  // keys collapse into one entry. The index key has no slash and becomes a leaf, and "other" lies
  // outside the prefix.
  EXPECT_EQ(Do("GET", "/api/kv/tree?prefix=file:&delimiter=/").body,
            R"({"prefix":"file:","delimiter":"/","branches":["file:abc/","file:def/"],)"
            R"("leaves":["file:__index__"],"cursor":"0","hasMore":false})"
            "\n");

  // An unparsable cursor starts from the beginning, an absent prefix matches all keys, and without
  // a delimiter nothing is grouped, so each key is a leaf.
  auto v = Json(Do("GET", "/api/kv/tree?cursor=xyz"));
  EXPECT_EQ(v.at("delimiter"), "");
  EXPECT_TRUE(v.at("branches").as_array().empty());
  auto leaves = Strings(v.at("leaves"));
  // The event stream of the running service, filled by the writes above, is no part of this.
  std::erase(leaves, "meta:events");
  EXPECT_EQ(leaves, (std::vector<std::string>{"file:__index__", "file:abc/title", "file:abc/year",
                                              "file:def/title", "other"}));
  // A prefix without matches is an ordinary empty listing with status 200, and both lists are []
  // rather than null.
  EXPECT_EQ(Do("GET", "/api/kv/tree?prefix=nothing&delimiter=/").body,
            R"({"prefix":"nothing","delimiter":"/","branches":[],"leaves":[],"cursor":"0",)"
            R"("hasMore":false})"
            "\n");
}

TEST_F(KVTest, CallerTextMatchesOnlyItself) {
  // For each special character c: keys "k" + c + "x" (matching) and "kax", "kbx", "k\x" ...
  const std::vector<std::string> keys = {"k*x", "k?x",   "k[x", "k]x",  "k\\x",
                                         "kax", "k[a]x", "kx",  "k\\ax"};
  for (const auto& k : keys) Set(k + "/f", "val " + k);
  struct Case {
    std::string text;
    std::vector<std::string> tree, search;
  } cases[] = {
      {"k*", {"k*x/"}, {"k*x/f"}},
      {"k?", {"k?x/"}, {"k?x/f"}},
      {"k[", {"k[a]x/", "k[x/"}, {"k[a]x/f", "k[x/f"}},
      {"k]", {"k]x/"}, {"k]x/f"}},
      {"k\\", {"k\\ax/", "k\\x/"}, {"k\\ax/f", "k\\x/f"}},
      {"k[a]", {"k[a]x/"}, {"k[a]x/f"}},
  };
  for (const auto& c : cases) {
    auto v = Json(Do("GET", "/api/kv/tree?delimiter=/&prefix=" + Enc(c.text)));
    EXPECT_EQ(Strings(v.at("branches")), c.tree) << c.text;
    EXPECT_TRUE(v.at("leaves").as_array().empty()) << c.text;
    v = Json(Do("GET", "/api/kv/search?contains=" + Enc(c.text)));
    EXPECT_EQ(Strings(v.at("keys")), c.search) << c.text;
  }

  // Field names of find: only keys ending in "/" + the name itself.
  for (const auto& f : {"t*", "t?tle", "[t]itle", "\\title", "title"}) {
    Set(std::string("file:x/") + f, std::string("hit ") + f);
  }
  for (const auto& f : {"t*", "t?tle", "[t]itle", "\\title", "title"}) {
    auto v = Json(Do("GET", "/api/kv/find?contains=hit&fields=" + Enc(f)));
    ASSERT_EQ(v.at("matches").as_array().size(), 1u) << f;
    EXPECT_EQ(v.at("matches").at(0).at("key"), (std::string("file:x/") + f).c_str());
  }
  // The searched text is a plain substring: "*" finds only values holding "*".
  Set("file:y/title", "a*b");
  auto v = Json(Do("GET", "/api/kv/find?contains=*&fields=title"));
  ASSERT_EQ(v.at("matches").as_array().size(), 1u);
  EXPECT_EQ(v.at("matches").at(0).at("key"), "file:y/title");
}

TEST_F(KVTest, TreePagesStopAfterMaxAndResumeFromTheCursor) {
  PopulateFiles(5000, "title", "v");
  // A set is used because SCAN may return the same key on more than one page.
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  // The first request sends an empty cursor, which means the start. The page limit only ends the
  // loop if the cursor never comes back to "0", so that a broken cursor fails the test instead of
  // hanging it.
  do {
    auto v = Json(Do("GET", "/api/kv/tree?prefix=file:&delimiter=/&max=10&cursor=" + cursor));
    auto branches = Strings(v.at("branches"));
    cursor = std::string(v.at("cursor").as_string());
    EXPECT_EQ(v.at("hasMore"), cursor != "0");
    // A page is cut only between SCAN pages: at least max entries unless the listing ended.
    if (cursor != "0") {
      EXPECT_GE(branches.size(), 10u);
    }
    // Each file has one key and so one branch, which makes 5000 the full listing. A page that
    // reached it would mean that max was ignored.
    EXPECT_LT(branches.size(), 5000u);
    seen.insert(branches.begin(), branches.end());
    ++pages;
  } while (cursor != "0" && pages < 10000);
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_GT(pages, 10);

  // A huge max scans at the largest page size and finishes in one answer.
  auto v = Json(Do("GET", "/api/kv/tree?prefix=file:&delimiter=/&max=9223372036854775807"));
  EXPECT_EQ(v.at("branches").as_array().size(), 5000u);
  EXPECT_EQ(v.at("cursor"), "0");
  // max 0, negative or unparsable means 500.
  for (const char* q : {"max=0", "max=-1", "max=abc", ""}) {
    v = Json(Do("GET", std::string("/api/kv/tree?prefix=file:&delimiter=/&") + q));
    EXPECT_GE(v.at("branches").as_array().size(), 500u) << q;
    EXPECT_LT(v.at("branches").as_array().size(), 5000u) << q;
  }
}

TEST_F(KVTest, SearchFindsKeysByCaseSensitiveSubstring) {
  Set("file:a/title", "1");
  Set("file:b/title", "2");
  Set("file:c/title", "3");
  Set("file:c/Title", "4");
  // Which two of the three depends on the SCAN order; they come sorted.
  auto v = Json(Do("GET", "/api/kv/search?contains=title&limit=2"));
  auto keys = Strings(v.at("keys"));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_LT(keys[0], keys[1]);
  // "/title" is 6 characters long, so finding it last at size - 6 means that the key ends with it.
  // This also rules out file:c/Title.
  for (const auto& k : keys) EXPECT_EQ(k.rfind("/title"), k.size() - 6) << k;
  EXPECT_EQ(v.at("truncated"), true);
  // Exactly as many matches as the limit is not truncated: search sets the flag only when a
  // further match was left out.
  EXPECT_EQ(Do("GET", "/api/kv/search?contains=title&limit=3").body,
            R"({"contains":"title","keys":["file:a/title","file:b/title","file:c/title"],)"
            R"("truncated":false})"
            "\n");
  EXPECT_EQ(Do("GET", "/api/kv/search?contains=%3Cnone%3E").body,
            R"({"contains":"\u003cnone\u003e","keys":[],"truncated":false})"
            "\n");
  for (const char* t : {"/api/kv/search", "/api/kv/search?contains=", "/api/kv/search?limit=3"}) {
    auto r = Do("GET", t);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(r.body, R"({"error":"Bad Request","message":"contains is required"})"
                      "\n");
  }
}

TEST_F(KVTest, SearchAndFindDefaultLimits) {
  // 700 matches lie above both default limits, 500 for search and 200 for find, and below the
  // explicit 1000. A limit of zero or less takes the default instead of meaning none or unlimited.
  PopulateFiles(700, "title", "match ");
  auto v = Json(Do("GET", "/api/kv/search?contains=title"));
  EXPECT_EQ(v.at("keys").as_array().size(), 500u);
  EXPECT_EQ(v.at("truncated"), true);
  auto keys = Strings(v.at("keys"));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  v = Json(Do("GET", "/api/kv/search?contains=title&limit=0"));
  EXPECT_EQ(v.at("keys").as_array().size(), 500u);

  v = Json(Do("GET", "/api/kv/find?contains=match&fields=title"));
  EXPECT_EQ(v.at("matches").as_array().size(), 200u);
  EXPECT_EQ(v.at("truncated"), true);
  v = Json(Do("GET", "/api/kv/find?contains=match&fields=title&limit=-1"));
  EXPECT_EQ(v.at("matches").as_array().size(), 200u);
  v = Json(Do("GET", "/api/kv/find?contains=match&fields=title&limit=1000"));
  EXPECT_EQ(v.at("matches").as_array().size(), 700u);
  EXPECT_EQ(v.at("truncated"), false);
}

TEST_F(KVTest, FindMatchesValuesOfTheNamedFields) {
  Set("file:abc/title", "The Matrix");
  Set("file:abc/subtitle", "matrix reloaded");
  Set("file:abc/year", "1999");
  Set("file:def/year", "matrix year");
  Cmd({"HSET", "file:ghi/title", "f", "matrix"});  // not a string: skipped
  // The comparison ignores case, but the value is returned as stored. "subtitle" is no match for
  // the field "title", because the name must follow a slash, and entryPath is the key without the
  // field name.
  EXPECT_EQ(Do("GET", "/api/kv/find?contains=matrix&fields=title").body,
            R"({"contains":"matrix","fields":["title"],"matches":[{"key":"file:abc/title",)"
            R"("value":"The Matrix","entryPath":"file:abc/","field":"title"}],"truncated":false})"
            "\n");

  // In a query "+" does stand for a blank. The list is split at commas and each name is trimmed,
  // including the tab (%09) and the no-break space (%C2%A0). A name left empty stays in the echoed
  // list and finds nothing here.
  auto v = Json(Do("GET", "/api/kv/find?contains=MATRIX&fields=+title+,%09,+year%C2%A0"));
  EXPECT_EQ(Strings(v.at("fields")), (std::vector<std::string>{"title", "", "year"}));
  ASSERT_EQ(v.at("matches").as_array().size(), 2u);
  EXPECT_EQ(v.at("matches").at(0).at("key"), "file:abc/title");
  EXPECT_EQ(v.at("matches").at(1).at("key"), "file:def/year");
  EXPECT_EQ(v.at("matches").at(1).at("field"), "year");

  // Only one stored string matches here, yet the answer counts as truncated: find sets the flag
  // once the limit is reached, unlike search, which needs one match more than the limit.
  v = Json(Do("GET", "/api/kv/find?contains=matrix&fields=title&limit=1"));
  EXPECT_EQ(v.at("matches").as_array().size(), 1u);
  EXPECT_EQ(v.at("truncated"), true);

  EXPECT_EQ(Do("GET", "/api/kv/find?contains=nothing&fields=title").body,
            R"({"contains":"nothing","fields":["title"],"matches":[],"truncated":false})"
            "\n");

  struct Case {
    std::string query, message;
  } cases[] = {
      {"fields=title", "contains is required"},
      {"contains=&fields=title", "contains is required"},
      {"contains=x", "fields is required (comma-separated)"},
      {"contains=x&fields=", "fields is required (comma-separated)"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/kv/find?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, R"({"error":"Bad Request","message":")" + c.message + "\"}\n") << c.query;
  }
}

TEST_F(KVTest, FindLowerCasesUnicode) {
  Set("file:a/title", "ÉCOLE normale");
  Set("file:b/title", "école");
  Set("file:c/title", "ΣΟΦΙΑ");
  Set("file:d/title", "straße");
  struct Case {
    std::string needle;
    std::vector<std::string> keys;
  } cases[] = {
      {"école", {"file:a/title", "file:b/title"}},
      {"ÉCOLE", {"file:a/title", "file:b/title"}},
      {"σοφια", {"file:c/title"}},
      {"STRAẞE", {"file:d/title"}},
      {"strasse", {}},
  };
  for (const auto& c : cases) {
    auto v = Json(Do("GET", "/api/kv/find?fields=title&contains=" + Enc(c.needle)));
    std::vector<std::string> got;
    for (const auto& m : v.at("matches").as_array()) got.emplace_back(m.at("key").as_string());
    EXPECT_EQ(got, c.keys) << c.needle;
    EXPECT_EQ(v.at("contains"), c.needle.c_str());
  }
  // Values come back as stored.
  auto v = Json(Do("GET", "/api/kv/find?fields=title&contains=%C3%A9cole+n"));
  EXPECT_EQ(v.at("matches").at(0).at("value"), "ÉCOLE normale");
}

TEST_F(KVTest, ValueGetReportsTypeAndStringValue) {
  PopulateEveryType();
  EXPECT_EQ(Do("GET", "/api/kv/value?key=t:string").body,
            R"({"key":"t:string","type":"string","value":"s","exists":true})"
            "\n");
  // A missing key is a normal answer with status 200. Clients must look at "exists", because keys
  // of other types also come with an empty value.
  EXPECT_EQ(Do("GET", "/api/kv/value?key=missing").body,
            R"({"key":"missing","type":"","value":"","exists":false})"
            "\n");
  for (const char* t : {"hash", "set", "list", "zset", "stream"}) {
    EXPECT_EQ(Do("GET", std::string("/api/kv/value?key=t:") + t).body,
              std::string(R"({"key":"t:)") + t + R"(","type":")" + t +
                  R"(","value":"","exists":true})"
                  "\n");
  }
  auto r = Do("GET", "/api/kv/value?key=");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Bad Request","message":"key is required"})"
                    "\n");
}

TEST_F(KVTest, PutWritesStringsAndIndexesPropertyKeys) {
  auto r = Do("PUT", "/api/kv/value", R"({"key":"file:abc/title","value":"T"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"file:abc/title","type":"string","value":"T","exists":true})"
                    "\n");
  EXPECT_FALSE(r.Header("X-KV-Index-Warning"));
  EXPECT_EQ(Cmd({"GET", "file:abc/title"}), "T");
  EXPECT_TRUE(InIndex("abc"));

  // Overwrites drop an expiry; the empty value is a value; other keys leave the index alone.
  Cmd({"SET", "plain", "old", "EX", "1000"});
  // The member name matches without regard to case, and text after the first JSON value is
  // ignored.
  r = Do("PUT", "/api/kv/value", R"({"KEY":"plain","value":""} trailing)");
  EXPECT_EQ(r.status, 200) << r.body;
  // TTL gives -1 for a key without expiry and -2 for a missing one. This also proves that the key
  // exists, which the STRLEN of 0 below cannot, as a missing key has length 0 too.
  EXPECT_EQ(Cmd({"TTL", "plain"}), "-1");
  EXPECT_EQ(Cmd({"STRLEN", "plain"}), "0");
  EXPECT_EQ(Cmd({"SCARD", "file:__index__"}), "1");
  // This key starts like the index key but has no slash, so it yields no file id and the index
  // keeps its single member "abc".
  r = Do("PUT", "/api/kv/value", R"({"key":"file:__index__x","value":"v"})");
  EXPECT_EQ(Cmd({"SCARD", "file:__index__"}), "1");

  struct Bad {
    std::string body, message;
  } bad[] = {
      {"", "invalid JSON body"},
      {"{", "invalid JSON body"},
      {"[1]", "invalid JSON body"},
      {R"({"key":1,"value":"v"})", "invalid JSON body"},
      {R"({"key":"k","value":2})", "invalid JSON body"},
      {"null", "key is required"},
      {R"({"value":"v"})", "key is required"},
  };
  for (const auto& b : bad) {
    r = Do("PUT", "/api/kv/value", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, R"({"error":"Bad Request","message":")" + b.message + "\"}\n") << b.body;
  }
}

TEST_F(KVTest, PutRefusesKeysOfOtherTypes) {
  PopulateEveryType();
  for (const char* t : {"hash", "set", "list", "zset", "stream"}) {
    auto r = Do("PUT", "/api/kv/value", std::string(R"({"key":"t:)") + t + R"(","value":"x"})");
    EXPECT_EQ(r.status, 409) << t;
    EXPECT_EQ(r.body,
              std::string("{\"error\":\"Conflict\",\"message\":\"key has incompatible type ") +
                  "\\\"" + t + "\\\" (only string is editable)\"}\n");
    // Redis SET would replace a key of any type, so the type is read back to show that the refusal
    // came before the write.
    EXPECT_EQ(Cmd({"TYPE", std::string("t:") + t}), t);
  }
}

TEST_F(KVTest, DeleteRemovesEveryTypeAndKeepsTheIndexInStep) {
  PopulateEveryType();
  for (const char* t : {"string", "hash", "set", "list", "zset", "stream"}) {
    std::string key = std::string("t:") + t;
    EXPECT_EQ(Do("DELETE", "/api/kv/value?key=" + key).body,
              R"({"key":")" + key + R"(","deleted":true})" + "\n");
    EXPECT_EQ(Cmd({"EXISTS", key}), "0");
  }
  EXPECT_EQ(Do("DELETE", "/api/kv/value?key=t:string").body, R"({"key":"t:string","deleted":false})"
                                                             "\n");

  Cmd({"SADD", "file:__index__", "abc", "a*", "ghost"});
  Set("file:abc/title", "t");
  Set("file:abc/year", "y");
  Set("file:a*/title", "t");
  Set("file:ab/title", "t");  // would keep "a*" if the id were read as a pattern
  // An id leaves the index only with the last key under file:<id>/. Deleting the title keeps "abc"
  // because the year is still there; deleting the year then removes it.
  Do("DELETE", "/api/kv/value?key=file:abc/title");
  EXPECT_TRUE(InIndex("abc"));
  Do("DELETE", "/api/kv/value?key=file:abc/year");
  EXPECT_FALSE(InIndex("abc"));
  Do("DELETE", "/api/kv/value?key=" + Enc("file:a*/title"));
  EXPECT_FALSE(InIndex("a*"));
  EXPECT_EQ(Cmd({"EXISTS", "file:ab/title"}), "1");
  // Deleting nothing does no bookkeeping.
  Do("DELETE", "/api/kv/value?key=file:ghost/title");
  // "ghost" has no keys at all, so a cleanup run after every request would drop it. It stays
  // because the index is touched only when a key was really deleted.
  EXPECT_TRUE(InIndex("ghost"));

  auto r = Do("DELETE", "/api/kv/value");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Bad Request","message":"key is required"})"
                    "\n");
}

TEST_F(KVTest, IndexStepFailureIsAWarningNotAnError) {
  // A string stored under the index name makes set commands on it fail with WRONGTYPE, while reads
  // and writes of the file's own keys still work. The write or delete therefore stands with status
  // 200, and the failure shows up only in the header.
  Set("file:__index__", "not a set");
  auto r = Do("PUT", "/api/kv/value", R"({"key":"file:abc/title","value":"T"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"file:abc/title","type":"string","value":"T","exists":true})"
                    "\n");
  auto warn = r.Header("X-KV-Index-Warning");
  ASSERT_TRUE(warn);
  // rfind with position 0 tests for a prefix; only the start is compared, as the rest of the text
  // comes from Redis.
  EXPECT_EQ(warn->rfind("WRONGTYPE", 0), 0u) << *warn;
  EXPECT_EQ(Cmd({"GET", "file:abc/title"}), "T");

  r = Do("DELETE", "/api/kv/value?key=file:abc/title");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"file:abc/title","deleted":true})"
                    "\n");
  warn = r.Header("X-KV-Index-Warning");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->rfind("srem failed: WRONGTYPE", 0), 0u) << *warn;
}

TEST_F(KVTest, StorageFailureIsAnInternalError) {
  redis().Stop();
  auto r = Do("GET", "/api/kv/tree?prefix=x");
  auto s = Do("GET", "/api/kv/search?contains=x");
  // Both requests are made while Redis is down, and it is started again before any result is
  // checked, so that no outcome below can leave it stopped.
  redis().Start();
  // Losing a connection that once worked gives 500 with the scan error, whereas a service that
  // never connected answers 503.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(R"({"error":"Internal Server Error","message":"scan failed: )", 0), 0u)
      << r.body;
  EXPECT_EQ(s.status, 500);
}

// One large key space for the bounds that only show at scale.
TEST_F(KVTest, BoundsOnAMillionKeys) {
  PopulateFiles(1000000, "title", "v");
  Set("needle-unique", "x");
  // Not counting the service's event stream, which copies the writes meanwhile.
  ASSERT_EQ(Cmd({"EVAL", "return redis.call('DBSIZE') - redis.call('EXISTS', KEYS[1])", "1",
                 "meta:events"}),
            "1000001");

  // A listing page stops after max entries, far short of the key space.
  auto v = Json(Do("GET", "/api/kv/tree?prefix=file:&delimiter=/"));
  size_t n = v.at("branches").as_array().size();
  EXPECT_GE(n, 500u);
  EXPECT_LT(n, 10000u);
  EXPECT_EQ(v.at("hasMore"), true);

  // Searches scan the whole space: a single key is found wherever it lies.
  v = Json(Do("GET", "/api/kv/search?contains=needle"));
  EXPECT_EQ(Strings(v.at("keys")), std::vector<std::string>{"needle-unique"});
  EXPECT_EQ(v.at("truncated"), false);
  v = Json(Do("GET", "/api/kv/search?contains=title&limit=1000"));
  EXPECT_EQ(v.at("keys").as_array().size(), 1000u);
  EXPECT_EQ(v.at("truncated"), true);

  // Value search examines a bounded number of keys per field (a little over 20 000, cut at a
  // SCAN page), however many more match the field name.
  v = Json(Do("GET", "/api/kv/find?contains=v&fields=title&limit=1000000"));
  size_t found = v.at("matches").as_array().size();
  EXPECT_GT(found, 20000u);
  EXPECT_LT(found, 25000u);
  EXPECT_EQ(v.at("truncated"), false);
}

// Refusing the connection in the fixture hook makes the service run without storage, while the
// request helpers are inherited unchanged.
class KVDisconnectedTest : public KVTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(KVDisconnectedTest, EveryEndpointAnswersUnavailable) {
  const std::string unavailable =
      R"({"error":"Service Unavailable","message":"storage not connected"})"
      "\n";
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/api/kv/info", ""},
      {"GET", "/api/kv/keys", ""},
      {"GET", "/api/kv/tree", ""},
      {"GET", "/api/kv/search", ""},  // checked before the parameters
      {"GET", "/api/kv/find?contains=x", ""},
      {"GET", "/api/kv/value", ""},
      {"PUT", "/api/kv/value", "not json"},
      {"DELETE", "/api/kv/value?key=k", ""},
      {"GET", "/api/kv/key/abc", ""},  // the format is checked after the connection
  };
  // The table includes requests that are also invalid, such as a body that is not JSON, to fix the
  // order of checks: 503 wins over the 400 they would otherwise get.
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target;
    EXPECT_EQ(r.body, unavailable) << c.method << " " << c.target;
  }
  // The empty key is the exception to that order: it is rejected before the connection is looked
  // at, so it gives 400 even without storage.
  auto r = Do("GET", "/api/kv/key/");
  EXPECT_EQ(r.status, 400);
}

}  // namespace
}  // namespace ondrel::testing
