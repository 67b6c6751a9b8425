/*
 * Sends real HTTP requests to the metadata, data path, file and service registry endpoints and
 * compares status, headers and body text, so field order, escaping and the final newline are
 * pinned as well. Requests go through the fixture's Do, while store_ and redis().Cli prepare or
 * inspect the stored state without passing through a handler. Key counts such as DBSIZE rely on a
 * test starting with an empty Redis. File tests write to disk first, then store an identifier and
 * a path as two properties of a hash, which is how a later GET finds the file. RegistryTest adds a
 * second server, because the fixture's own has no discovery service or cleaner.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "base/path.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"

namespace ondrel::testing {
namespace {

using MetaTest = ApiTest;
namespace fs = std::filesystem;

// Neither argument is escaped, so both must be text that needs no JSON escaping. The last piece is
// an ordinary literal because a raw one would keep \n as two characters instead of a newline.
std::string errorBody(const std::string& reason, const std::string& message) {
  return R"({"error":")" + reason + R"(","message":")" + message + "\"}\n";
}

// ---- /meta/{hash} ----

TEST_F(MetaTest, ReadWriteWholeRecord) {
  // A hash without properties is answered as missing, not as an empty metadata object.
  auto r = Do("GET", "/meta/h");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "metadata not found"));
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");

  // A null value is accepted next to strings and reads back as the empty text, whereas numbers and
  // booleans are refused (MalformedBodiesAreRefused).
  r = Do("PUT", "/meta/h", R"({"title":"<A&B>","b":"2","a":null,"é":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"success\":true}\n");

  r = Do("GET", "/meta/h");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"hashId\":\"h\",\"metadata\":{\"a\":\"\",\"b\":\"2\","
            "\"title\":\"\\u003cA\\u0026B\\u003e\",\"é\":\"x\"}}\n");

  // A PUT merges: properties not named stay.
  r = Do("PUT", "/meta/h", R"({"b":"3"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*store_->GetProperty("h", "b"), "3");
  EXPECT_EQ(*store_->GetProperty("h", "title"), "<A&B>");
  // The index entry is kept apart from the property keys, so it needs a check of its own.
  EXPECT_EQ(redis().Cli("SISMEMBER file:__index__ h"), "1");
}

TEST_F(MetaTest, EmptyAndNullBodiesWriteNothing) {
  // The last two bodies carry broken text behind a complete empty object, which must not turn the
  // 200 into a 400.
  for (const char* body : {"{}", "null", " {} trailing", "{}{\"a\":"}) {
    SCOPED_TRACE(body);
    auto r = Do("PUT", "/meta/h", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"success\":true}\n");
  }
  EXPECT_EQ(redis().Cli("EXISTS file:__index__"), "0");
  // Counts the whole database, so a property key written without an index entry would show up too.
  EXPECT_EQ(redis().Cli("DBSIZE"), "0");

  // Only the first value of the stream counts.
  auto r = Do("PUT", "/meta/h", R"({"a":"1"} {"b":"2"} garbage)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(redis().Cli("EXISTS file:h/b"), "0");
  EXPECT_EQ(*store_->GetProperty("h", "a"), "1");
}

TEST_F(MetaTest, MalformedBodiesAreRefused) {
  // The last body has an explicit length, since a string made from the bare literal would end at
  // its leading NUL and only repeat the empty case.
  const std::vector<std::string> bodies = {
      "",           "   ",          "[]",          "[{\"a\":\"b\"}]", "12",
      "\"text\"",   "true",         "{\"a\":1}",   "{\"a\":true}",    "{\"a\":[\"x\"]}",
      "{\"a\":{}}", "{\"a\":\"x\"", "{\"a\":",     "{\"a\"",          "{",
      "nul",        "{'a':'b'}",    "{\"a\":1.5}", "{\"a\":\"\\x\"}", std::string("\0{}", 3),
  };
  for (const char* method : {"PUT", "PATCH"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(method) + " " + body);
      auto r = Do(method, "/meta/h", body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, errorBody("Bad Request", "invalid JSON body"));
    }
  }
  // One check after both loops is enough: a refused body that had still stored something, such as
  // a from the unclosed {"a":"x", would have left a key behind.
  EXPECT_EQ(redis().Cli("DBSIZE"), "0");
}

// The updated number counts the entries sent, not the values that changed: sending a and b again
// with their old values still reports 2.
TEST_F(MetaTest, PatchCountsBodyEntries) {
  ASSERT_EQ(Do("PUT", "/meta/h", R"({"a":"1","b":"2"})").status, 200);
  auto r = Do("PATCH", "/meta/h", R"({"a":"1","b":"2"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"success\":true,\"updated\":2}\n");
  r = Do("PATCH", "/meta/h", "{}");
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"success\":true,\"updated\":0}\n");
}

TEST_F(MetaTest, DeleteAndList) {
  auto r = Do("GET", "/meta");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"count\":0,\"hashIds\":[]}\n");

  r = Do("DELETE", "/meta/none");
  EXPECT_EQ(r.status, 200);
  // Deleting a hash that was never written is a success with a count of 0, not a 404.
  EXPECT_EQ(r.body, "{\"deleted\":0,\"hashId\":\"none\",\"success\":true}\n");

  ASSERT_EQ(Do("PUT", "/meta/h1", R"({"a":"1","b":"2","c/d":"3"})").status, 200);
  ASSERT_EQ(Do("PUT", "/meta/h2", R"({"a":"1"})").status, 200);
  r = Do("GET", "/meta");
  // Either order of the two ids is accepted; the rest of the body is fixed.
  EXPECT_TRUE(r.body == "{\"count\":2,\"hashIds\":[\"h1\",\"h2\"]}\n" ||
              r.body == "{\"count\":2,\"hashIds\":[\"h2\",\"h1\"]}\n")
      << r.body;

  r = Do("DELETE", "/meta/h1");
  // The number counts properties, and a slash does not split a key: a, b and c/d make 3.
  EXPECT_EQ(r.body, "{\"deleted\":3,\"hashId\":\"h1\",\"success\":true}\n");
  // Deleting the whole record takes the hash out of the list, while deleting single properties
  // keeps its index entry (PropertyEdges).
  EXPECT_EQ(Do("GET", "/meta").body, "{\"count\":1,\"hashIds\":[\"h2\"]}\n");
  EXPECT_EQ(Do("GET", "/meta/h2").status, 200);
}

// Hash ids are opaque bytes: NUL, invalid UTF-8 and glob characters reach Redis unchanged and
// never widen a key pattern.
TEST_F(MetaTest, OpaqueHashIds) {
  struct Case {
    std::string url;
    std::string id;
    std::string jsonId;
  };
  const std::vector<Case> cases = {
      {"a%00b", std::string("a\0b", 3), "a\\u0000b"},
      {"%FF%FEz", "\xff\xfez", "\\ufffd\\ufffdz"},
      {"%2A", "*", "*"},
      {"a%3F", "a?", "a?"},
      {"%5Bab%5D", "[ab]", "[ab]"},
      {"%25x%5C", "%x\\", "%x\\\\"},
      {"a+b%20c", "a+b c", "a+b c"},
  };
  // These two records are decoys. Used as a pattern, * would match both ids, a? would match ab and
  // [ab] would match a; both records must outlive every delete in the loop.
  ASSERT_EQ(Do("PUT", "/meta/ab", R"({"other":"1"})").status, 200);
  ASSERT_EQ(Do("PUT", "/meta/a", R"({"other":"1"})").status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Do("GET", "/meta/" + c.url);
    // The id must be missing although ab and a exist; a pattern match would answer with a decoy's
    // record.
    EXPECT_EQ(r.status, 404) << r.body;
    r = Do("PUT", "/meta/" + c.url, R"({"k":"v"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"hashId\":\"" + c.jsonId + "\",\"success\":true}\n");
    // Reading under the raw bytes shows that the PUT stored under the decoded id and not under its
    // percent-encoded text.
    EXPECT_EQ(*store_->GetProperty(c.id, "k"), "v");
    r = Do("GET", "/meta/" + c.url);
    EXPECT_EQ(r.body, "{\"hashId\":\"" + c.jsonId + "\",\"metadata\":{\"k\":\"v\"}}\n");
    r = Do("DELETE", "/meta/" + c.url);
    // Only the k written above may go; a delete that also caught a decoy would count more than 1.
    EXPECT_EQ(r.body, "{\"deleted\":1,\"hashId\":\"" + c.jsonId + "\",\"success\":true}\n");
  }
  EXPECT_EQ(*store_->GetProperty("ab", "other"), "1");
  EXPECT_EQ(*store_->GetProperty("a", "other"), "1");
}

TEST_F(MetaTest, ValuesKeepTheirBytes) {
  // JSON bodies: NUL and escapes decode; invalid UTF-8 becomes U+FFFD.
  ASSERT_EQ(
      Do("PUT", "/meta/h", "{\"a\":\"x\\u0000y\",\"b\":\"\xff\",\"c\":\"\\ud83d\\ude00\"}").status,
      200);
  EXPECT_EQ(*store_->GetProperty("h", "a"), std::string("x\0y", 3));
  // The single byte FF was replaced before storing, so Redis holds the three UTF-8 bytes of
  // U+FFFD.
  EXPECT_EQ(*store_->GetProperty("h", "b"), "\xEF\xBF\xBD");
  // The two escapes are a surrogate pair and are joined into one code point, U+1F600, which takes
  // four bytes in UTF-8.
  EXPECT_EQ(*store_->GetProperty("h", "c"), "\xF0\x9F\x98\x80");
  // Raw property bodies are stored byte for byte and read back the same way.
  const std::string raw("\xff\x00z\r\n", 5);
  // The body is the five bytes FF, NUL, z, CR and LF. It is not JSON, so it becomes the value as
  // it stands, line ending included.
  ASSERT_EQ(Do("PUT", "/meta/h/raw", raw).status, 200);
  auto r = Do("GET", "/meta/h/raw");
  EXPECT_EQ(r.body, raw);
  r = Do("GET", "/meta/h");
  EXPECT_EQ(r.body,
            "{\"hashId\":\"h\",\"metadata\":{\"a\":\"x\\u0000y\",\"b\":\"\xEF\xBF\xBD\","
            "\"c\":\"\xF0\x9F\x98\x80\",\"raw\":\"\\ufffd\\u0000z\\r\\n\"}}\n");
}

TEST_F(MetaTest, LargeBodiesStream) {
  // A value of 32 MiB in a streamed JSON body.
  std::string big(32 << 20, 'v');
  // This is 32 times the 1 MiB limit that PropertyBodyLimit pins for a single property's body; a
  // whole record body is not held to that limit.
  auto r = Do("PUT", "/meta/h", "{\"big\":\"" + big + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // STRLEN compares the size, 33554432 bytes, without carrying the value back.
  EXPECT_EQ(redis().Cli("STRLEN file:h/big"), std::to_string(big.size()));
  // A large body that is broken early is refused.
  r = Do("PUT", "/meta/h", "{\"a\" x" + std::string(8 << 20, ' ') + "}");
  // The syntax error sits in the first few bytes with 8 MiB of blanks behind it, and the client
  // must still receive a complete answer.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Bad Request", "invalid JSON body"));
}

// ---- /meta/{hash}/{key} ----

TEST_F(MetaTest, PropertyBodies) {
  // What a single property's PUT sends, and what storage must hold afterwards. A complete JSON
  // object with a non-empty string under value is unwrapped to that string; the other bodies are
  // kept exactly as sent.
  struct Case {
    std::string body;
    std::string stored;
  };
  // The name value is matched in any letter case. An empty string, number or null under it, text
  // behind the object or a missing brace keeps the whole body: {"value":5} is stored with its
  // braces.
  const std::vector<Case> cases = {
      {"hello", "hello"},
      {" padded \n", " padded \n"},
      {R"({"value":"x"})", "x"},
      {" {\"value\":\"x\"}\n", "x"},
      {R"({"Value":"y"})", "y"},
      {R"({"VALUE":"z","value":"exact"})", "exact"},
      {R"({"value":"a","other":[1,2]})", "a"},
      {R"({"value":"\u003c\n"})", "<\n"},
      {R"({"value":""})", R"({"value":""})"},
      {R"({"value":5})", R"({"value":5})"},
      {R"({"value":null})", R"({"value":null})"},
      {R"({"other":"x"})", R"({"other":"x"})"},
      {R"({"value":"x"} tail)", R"({"value":"x"} tail)"},
      {R"({"value":"x")", R"({"value":"x")"},
      {R"(["value"])", R"(["value"])"},
      {"null", "null"},
      {"\"quoted\"", "\"quoted\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("PUT", "/meta/h/p", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"property\":\"p\",\"success\":true}\n");
    // All cases write the same property, so a write that was skipped would leave the previous
    // case's value here.
    EXPECT_EQ(*store_->GetProperty("h", "p"), c.stored);
    r = Do("GET", "/meta/h/p");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.stored);
    // The read is plain text even where the stored value looks like JSON.
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain");
  }
}

TEST_F(MetaTest, PropertyEdges) {
  // An empty body stores the empty text, which reads as missing.
  auto r = Do("PUT", "/meta/h/tags", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(redis().Cli("EXISTS file:h/tags"), "1");
  r = Do("GET", "/meta/h/tags");
  // The whole record does show an empty value: ReadWriteWholeRecord reads one back as "a":"".
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "property not found"));
  EXPECT_EQ(Do("GET", "/meta/h/absent").status, 404);

  // Keys hold slashes; route order sends GET .../_add/... to the plain property read.
  ASSERT_EQ(Do("PUT", "/meta/h/images/poster", "p.jpg").status, 200);
  // Set through storage, because a POST to this path would add a member to tags instead of
  // creating a key named _add/tags.
  ASSERT_TRUE(store_->SetProperty("h", "_add/tags", "stored").ok());
  EXPECT_EQ(Do("GET", "/meta/h/images/poster").body, "p.jpg");
  EXPECT_EQ(Do("GET", "/meta/h/_add/tags").body, "stored");
  // An encoded slash reaches the same property as a plain one.
  EXPECT_EQ(Do("GET", "/meta/h/images%2Fposter").status, 200);

  // Deleting keeps the index entry, and deleting nothing succeeds.
  r = Do("DELETE", "/meta/h/images/poster");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"property\":\"images/poster\",\"success\":true}\n");
  EXPECT_EQ(redis().Cli("EXISTS file:h/images/poster"), "0");
  EXPECT_EQ(Do("DELETE", "/meta/h/never").status, 200);
  // With images/poster already deleted, these two are the last properties of h, so the index check
  // below looks at a hash with nothing left in it.
  ASSERT_TRUE(store_->DeleteProperty("h", "tags").ok());
  ASSERT_TRUE(store_->DeleteProperty("h", "_add/tags").ok());
  EXPECT_EQ(redis().Cli("SISMEMBER file:__index__ h"), "1");

  // A path ending in "/" right after the hash has no key.
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    // The trailing slash makes this a property request with an empty key, not a request for the
    // record h; DELETE in particular must not fall through to deleting the whole record.
    r = Do(m, "/meta/h/");
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_EQ(r.body, errorBody("Bad Request", "key is required"));
  }
  r = Do("POST", "/meta/h/_add/");
  EXPECT_EQ(r.body, errorBody("Bad Request", "key is required"));

  // Keys with NUL and invalid UTF-8.
  ASSERT_EQ(Do("PUT", "/meta/h/k%00%FF", "v").status, 200);
  // The length 3 keeps what follows the NUL: the key is k, NUL and FF.
  EXPECT_EQ(*store_->GetProperty("h", std::string("k\0\xff", 3)), "v");
  EXPECT_EQ(Do("GET", "/meta/h/k%00%FF").body, "v");
}

TEST_F(MetaTest, PropertyBodyLimit) {
  // 1 << 20 is 1048576 bytes, the largest body accepted; the loop below sends one byte more.
  const std::string exact(1 << 20, 'x');
  auto r = Do("PUT", "/meta/h/p", exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(redis().Cli("STRLEN file:h/p"), std::to_string(exact.size()));

  for (const char* m : {"PUT", "POST"}) {
    SCOPED_TRACE(m);
    // Both routes aim at the property q, which nothing else creates, so the EXISTS check catches
    // either of them storing a body cut off at the limit.
    std::string target = std::string(m) == "PUT" ? "/meta/h/q" : "/meta/h/_add/q";
    r = Do(m, target, exact + "y");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, errorBody("Request Entity Too Large", "body too large"));
    EXPECT_EQ(redis().Cli("EXISTS file:h/q"), "0");
  }
}

// A set lives in one text property with | between its members: adding drama, drama again and then
// comedy leaves drama|comedy.
TEST_F(MetaTest, AddToSet) {
  auto add = [&](const std::string& body) { return Do("POST", "/meta/h/_add/tags", body); };
  auto r = add("drama");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"added\":true,\"hashId\":\"h\",\"property\":\"tags\",\"success\":true}\n");
  // The object is unwrapped as in a plain PUT, so this is the drama already present and added is
  // false.
  r = add(R"({"value":"drama"})");
  EXPECT_EQ(r.body, "{\"added\":false,\"hashId\":\"h\",\"property\":\"tags\",\"success\":true}\n");
  EXPECT_EQ(*store_->GetProperty("h", "tags"), "drama");
  EXPECT_EQ(add("comedy").status, 200);
  EXPECT_EQ(*store_->GetProperty("h", "tags"), "drama|comedy");

  // An empty member is refused here, although a plain PUT accepts an empty body.
  r = add("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Bad Request", "value is required"));
  EXPECT_EQ(*store_->GetProperty("h", "tags"), "drama|comedy");

  // Slashed keys after _add.
  EXPECT_EQ(Do("POST", "/meta/h/_add/a/b", "x").status, 200);
  EXPECT_EQ(*store_->GetProperty("h", "a/b"), "x");
  // Only POST adds.
  EXPECT_EQ(Do("PATCH", "/meta/h/_add/tags", "x").status, 405);
}

// ---- /data ----

TEST_F(MetaTest, DataPath) {
  // No filePath is stored yet, so there is no path to report and the answer is 404. A stored path
  // whose target is missing is different: GET then answers 200 with exists set to false.
  auto r = Do("GET", "/data/h/path");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "file path not found"));
  r = Do("HEAD", "/data/h");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");

  WriteFile(files_ / "movies/x.mkv", "data");
  TempDir outside("ondrel-outside");
  WriteFile(outside / "secret", "s");
  // With the directory's own name, ../name/secret leads to a file that really exists beside the
  // files directory, so an exists of false cannot come from a missing target.
  const std::string outsideName = fs::path(outside.path()).filename().string();
  fs::create_symlink(files_ / "movies/x.mkv", files_ / "link-in");
  fs::create_symlink(outside / "secret", files_ / "link-out");
  struct Case {
    std::string filePath;
    std::string path;
    bool exists;
  };
  const std::string root = files_.path();
  // In the NUL case the length 14 is 12 characters, the NUL and z. It must not exist, even though
  // the part before the NUL names a real file.
  const std::vector<Case> cases = {
      {"movies/x.mkv", root + "/movies/x.mkv", true},
      {"/movies/x.mkv", root + "//movies/x.mkv", true},
      {"movies", root + "/movies", true},
      {"movies/y.mkv", root + "/movies/y.mkv", false},
      {"<&>", root + "/\\u003c\\u0026\\u003e", false},
      {std::string("movies/x.mkv\0z", 14), root + "/movies/x.mkv\\u0000z", false},
      // Lexically cleaned and joined to the files directory first: ".." cannot climb out of it
      // (whatever exists out there), a rooted value lands below it, and links inside are
      // followed as before. The answer's path stays as built.
      {"movies/../movies/x.mkv", root + "/movies/../movies/x.mkv", true},
      {".", root + "/.", true},
      {"..", root + "/..", false},
      {"../../../../etc/passwd", root + "/../../../../etc/passwd", false},
      {"../" + outsideName + "/secret", root + "/../" + outsideName + "/secret", false},
      {"a/../../" + outsideName + "/secret", root + "/a/../../" + outsideName + "/secret", false},
      {"/etc/passwd", root + "//etc/passwd", false},
      {"/../" + outsideName + "/secret", root + "//../" + outsideName + "/secret", false},
      {"link-in", root + "/link-in", true},
      {"link-out", root + "/link-out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filePath);
    ASSERT_TRUE(store_->SetProperty("h", "filePath", c.filePath).ok());
    r = Do("GET", "/data/h/path");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"hashId\":\"h\",\"path\":\"" + c.path +
                          "\",\"exists\":" + (c.exists ? "true" : "false") + "}\n");
    r = Do("HEAD", "/data/h");
    // HEAD has no body to carry exists, so the same finding moves into the status.
    EXPECT_EQ(r.status, c.exists ? 200 : 404);
    EXPECT_EQ(r.body, "");
  }
  // The path is known but takes no GET, hence 405 and not 404.
  EXPECT_EQ(Do("GET", "/data/h").status, 405);
}

// SetUp still creates the storage client and hands it to the server, so the handlers meet a client
// without a connection, not a null pointer.
class DisconnectedTest : public ApiTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(DisconnectedTest, StorageNotConnected) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/meta/h"},      {"PUT", "/meta/h"},        {"PATCH", "/meta/h"},
      {"DELETE", "/meta/h"},   {"GET", "/meta"},          {"GET", "/meta/h/k"},
      {"PUT", "/meta/h/k"},    {"DELETE", "/meta/h/k"},   {"POST", "/meta/h/_add/k"},
      {"GET", "/data/h/path"}, {"GET", "/file/bafkrei1"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(method + " " + target);
    // The routes that write accept {} when connected, so the 503 is not hidden behind a 400 for
    // the body.
    auto r = Do(method, target, "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, errorBody("Service Unavailable", "storage not connected"));
  }
  auto r = Do("HEAD", "/data/h");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
  // The digest needs no Redis.
  WriteFile(files_ / "abc", "abc");
  r = Do("POST", "/file/cid", R"({"path":"abc"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// ---- /file ----

class FileTest : public ApiTest {
 protected:
  // A sibling of the files directory, for targets outside it.
  TempDir outside_{"ondrel-outside"};
};

TEST_F(FileTest, ComputeCID) {
  WriteFile(files_ / "empty", "");
  WriteFile(files_ / "dir/abc.txt", "abc");
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so neighbouring
  // blocks differ and a swapped or repeated block would change the digest. The odd size, 3145735,
  // leaves a short last block for any even block size.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  WriteFile(files_ / "big.bin", big);

  struct Case {
    std::string path;
    std::string cid;
    int64_t size;
  };
  // The cid depends on the contents, so the three spellings of dir/abc.txt share one. The answer's
  // path repeats the spelling sent, without cleaning it.
  const std::vector<Case> cases = {
      {"empty", "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", 0},
      {"dir/abc.txt", "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu", 3},
      {"./dir//abc.txt", "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu", 3},
      {"/dir/abc.txt", "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu", 3},
      {"dir/../empty", "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", 0},
      {"big.bin", "bafkreihvpctbqu6kf5bhfw5fkg6ynbba4irqf65w23p4btea3iosy63xt4",
       static_cast<int64_t>(big.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is pasted into the JSON without escaping, so names in the table must not need any.
    auto r = Do("POST", "/file/cid", R"({"path":")" + c.path + "\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"cid\":\"" + c.cid + "\",\"path\":\"" + c.path +
                          "\",\"size\":" + std::to_string(c.size) + "}\n");
  }
  // The key matches without regard to case; unknown keys are ignored.
  auto r = Do("POST", "/file/cid", R"({"x":1,"PATH":"empty"})");
  EXPECT_EQ(r.status, 200);
}

TEST_F(FileTest, ComputeCIDRefusals) {
  WriteFile(files_ / "abc.txt", "abc");
  WriteFile(outside_ / "secret", "secret");
  const std::string sibling = "../" + path::Base(outside_.path());
  // The link itself exists and its path is inside; the 404 expected for it comes from following it
  // to a missing target.
  ASSERT_EQ(::symlink("missing", (files_ / "dangling").c_str()), 0);
  // A directory beside the files directory sharing its name as a prefix.
  const std::string prefixTwin = files_.path() + "2";
  // A prefix comparison that forgot the separator would accept this directory, just as /tmp/f2/x
  // starts with /tmp/f.
  ASSERT_EQ(::mkdir(prefixTwin.c_str(), 0755), 0);
  WriteFile(prefixTwin + "/x", "x");

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string outsideMsg = "path must be within files directory";
  // The rows follow the order of the checks: readable JSON with a string path, a path that is not
  // empty, containment, then the file itself. So a/../../x, which cleans to ../x, gets 400
  // although no such file exists. "/" lands on the files directory and is refused as a directory.
  const std::vector<Case> cases = {
      {"", 400, "invalid JSON body"},
      {"[", 400, "invalid JSON body"},
      {"[]", 400, "invalid JSON body"},
      {"\"abc.txt\"", 400, "invalid JSON body"},
      {R"({"path":1})", 400, "invalid JSON body"},
      {R"({"path":["abc.txt"]})", 400, "invalid JSON body"},
      {R"({"path":"abc.txt")", 400, "invalid JSON body"},
      {"null", 400, "path is required"},
      {"{}", 400, "path is required"},
      {R"({"path":null})", 400, "path is required"},
      {R"({"path":""})", 400, "path is required"},
      {R"({"path":".."})", 400, outsideMsg},
      {R"({"path":"../x"})", 400, outsideMsg},
      {R"({"path":"a/../../x"})", 400, outsideMsg},
      {R"({"path":")" + sibling + "/secret\"}", 400, outsideMsg},
      {R"({"path":"../)" + path::Base(prefixTwin) + "/x\"}", 400, outsideMsg},
      {R"({"path":"."})", 400, "path is a directory, not a file"},
      {R"({"path":"/"})", 400, "path is a directory, not a file"},
      {R"({"path":"nope"})", 404, "file not found"},
      {R"({"path":"dangling"})", 404, "file not found"},
      {R"({"path":"abc.txt\u0000.jpg"})", 404, "file not found"},
      {R"({"path":"abc.txt/x"})", 404, "file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", "/file/cid", c.body);
    EXPECT_EQ(r.status, c.status);
    // The table holds no status but 400 and 404, so this choice covers every row.
    EXPECT_EQ(r.body, errorBody(c.status == 404 ? "Not Found" : "Bad Request", c.message));
  }
  ::unlink((prefixTwin + "/x").c_str());
  ::rmdir(prefixTwin.c_str());
}

// The containment test is on the path text only: a link inside the files directory is
// followed wherever it leads, as a library that links to files on another disk needs.
TEST_F(FileTest, LinksAreFollowedWhereverTheyLead) {
  WriteFile(files_ / "abc.txt", "abc");
  WriteFile(outside_ / "secret.jpg", "secret");
  ASSERT_EQ(::symlink("abc.txt", (files_ / "in-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ / "secret.jpg").c_str(), (files_ / "out.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.path().c_str(), (files_ / "outdir").c_str()), 0);
  const std::string sibling = "../" + path::Base(outside_.path());
  // A relative link target is resolved from the directory that holds the link, so this one leaves
  // the files directory although the request names only rel-out.jpg.
  ASSERT_EQ(::symlink((sibling + "/secret.jpg").c_str(), (files_ / "rel-out.jpg").c_str()), 0);

  struct Case {
    std::string path;
    std::string cid;
    int64_t size;
    std::string content;
  };
  const std::string secretCID = "bahdkuiymgihrb2p6lzxagywojpvmtnzilnpqaovwpu0vdlr30p50ui8tqy";
  const std::vector<Case> cases = {
      {"in-link", "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu", 3, "abc"},
      {"out.jpg", secretCID, 6, "secret"},
      {"outdir/secret.jpg", secretCID, 6, "secret"},
      {"rel-out.jpg", secretCID, 6, "secret"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Do("POST", "/file/cid", R"({"path":")" + c.path + "\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"cid\":\"" + c.cid + "\",\"path\":\"" + c.path +
                          "\",\"size\":" + std::to_string(c.size) + "}\n");
    // Each case gets its own hash and identifier, h0 with cidh0 and so on, so a lookup cannot hit
    // an earlier case's record.
    std::string hash = "h" + std::to_string(i++);
    // The identifier is matched as stored text: cidh0 is not the digest of the file, and the file
    // is served all the same.
    ASSERT_TRUE(store_->SetProperty(hash, "poster", "cid" + hash).ok());
    ASSERT_TRUE(store_->SetProperty(hash, "posterPath", c.path).ok());
    r = Do("GET", "/file/cid" + hash);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.content);
  }
  // The path text itself still has to stay inside.
  auto r = Do("POST", "/file/cid", R"({"path":")" + sibling + "/secret.jpg\"}");
  EXPECT_EQ(r.status, 400);
}

// Named pipes and devices (here through a link) are refused at once by both endpoints: the
// open never waits for a writer and nothing is read from a device.
TEST_F(FileTest, NonRegularFilesAreRefusedWithoutWaiting) {
  const std::string pipe = files_ / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // Reading /dev/zero never reaches an end, so a handler that tried to digest it would not finish.
  ASSERT_EQ(::symlink("/dev/zero", (files_ / "zero.jpg").c_str()), 0);
  // Should a handler open the pipe and wait for a writer, this lets it go on, so that a
  // failure ends with the client's time limit instead of hanging the suite.
  auto releasePipe = [&] {
    // With O_NONBLOCK this open fails at once when nobody has the pipe open for reading, so the
    // helper cannot hang. If a handler is waiting in its open, this lets it through, and the close
    // then gives it end of file.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  auto bounded = [&](const std::string& method, const std::string& target,
                     const std::string& body) {
    HttpClient c(port(), std::chrono::seconds(10));
    auto r = c.Do(method, target, body);
    // Status 0 is treated as no answer within the ten seconds, the sign that a handler may be
    // waiting on the pipe.
    if (r.status == 0) releasePipe();
    return r;
  };
  int i = 0;
  for (const std::string name : {"pipe.jpg", "zero.jpg"}) {
    SCOPED_TRACE(name);
    auto r = bounded("POST", "/file/cid", R"({"path":")" + name + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("Bad Request", "path is not a regular file"));
    std::string hash = "h" + std::to_string(i++);
    ASSERT_TRUE(store_->SetProperty(hash, "poster", "cid" + hash).ok());
    ASSERT_TRUE(store_->SetProperty(hash, "posterPath", name).ok());
    r = bounded("GET", "/file/cid" + hash, "");
    // The same file gives 400 above, where the request names the path, and 404 here, where it
    // names only an identifier.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("Not Found", "file is not a regular file"));
  }
}

TEST_F(FileTest, ServeByCID) {
  std::string jpg(1000, '\0');
  for (size_t i = 0; i < jpg.size(); i++) jpg[i] = static_cast<char>('a' + i % 26);
  WriteFile(files_ / "images/A.JPG", jpg);
  WriteFile(files_ / "README", "readme");
  ASSERT_TRUE(store_->SetProperty("m1", "poster", "cidA").ok());
  ASSERT_TRUE(store_->SetProperty("m1", "posterPath", "images/A.JPG").ok());
  // The lookup covers the backdrop pair as well as the poster pair, and a stored path with a
  // leading slash is taken below the files directory.
  ASSERT_TRUE(store_->SetProperty("m2", "backdrop", "cidR").ok());
  ASSERT_TRUE(store_->SetProperty("m2", "backdropPath", "/README").ok());

  auto r = Do("GET", "/file/cidA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpg);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(r.Header("Accept-Ranges").value_or(""), "bytes");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "1000");
  EXPECT_TRUE(r.Header("Last-Modified"));
  EXPECT_TRUE(r.Header("ETag"));

  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  r = Do("GET", "/file/cidA", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, jpg.substr(0, 100));
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 0-99/1000");

  // r is still the 206 answer while the arguments are built, so the partial answer has to carry
  // Last-Modified too.
  r = Do("GET", "/file/cidA", "", {{"If-Modified-Since", *r.Header("Last-Modified")}});
  EXPECT_EQ(r.status, 304);

  r = Do("GET", "/file/cidR");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "readme");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/octet-stream");

  r = Do("GET", "/file/nobody");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "file not found for CID"));
  // Route order: a GET of /file/cid looks up the identifier "cid".
  r = Do("GET", "/file/cid");
  EXPECT_EQ(r.body, errorBody("Not Found", "file not found for CID"));
  // HEAD takes the GET route: GET's headers and length, no body.
  r = Do("HEAD", "/file/cidA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "image/jpeg");
  // The length is that of the file, although no byte of it follows.
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "1000");
  EXPECT_TRUE(r.Header("Last-Modified"));
}

TEST_F(FileTest, ServeContentTypes) {
  struct Case {
    std::string name;
    std::string type;
  };
  // The extension alone decides, in any letter case; each file holds <html>, so a type guessed
  // from the contents would show. In x.jpg.d/file the dots belong to the directory, and "a." has
  // an empty extension, so both get the general type.
  const std::vector<Case> cases = {
      {"a.jpeg", "image/jpeg"},
      {"a.PNG", "image/png"},
      {"a.webp", "image/webp"},
      {"a.gif", "image/gif"},
      {"a.mp4", "video/mp4"},
      {"a.mkv", "video/x-matroska"},
      {"a.avi", "video/x-msvideo"},
      {"a.webm", "video/webm"},
      {"a.Mov", "video/quicktime"},
      {"a.ts", "video/mp2t"},
      {"a.m3u8", "application/vnd.apple.mpegurl"},
      {"a.txt", "application/octet-stream"},
      {"a.html", "application/octet-stream"},
      {"x.jpg.d/file", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(files_ / c.name, "<html>");
    std::string hash = "h" + std::to_string(i++);
    ASSERT_TRUE(store_->SetProperty(hash, "poster", "cid" + hash).ok());
    ASSERT_TRUE(store_->SetProperty(hash, "posterPath", c.name).ok());
    auto r = Do("GET", "/file/cid" + hash);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type);
    EXPECT_EQ(r.body, "<html>");
  }
}

TEST_F(FileTest, ServeStaysInside) {
  WriteFile(files_ / "in.jpg", "inside");
  WriteFile(outside_ / "secret.jpg", "secret");
  ASSERT_EQ(::symlink("in.jpg", (files_ / "alias.jpg").c_str()), 0);
  ::mkdir((files_ / "sub").c_str(), 0755);

  struct Case {
    std::string stored;
    int status;
    std::string body;
  };
  const std::string outsideBody = errorBody("Bad Request", "path must be within files directory");
  const std::string missingBody = errorBody("Not Found", "file does not exist on disk");
  // The stored path is cleaned before the containment test, so sub/../in.jpg is served. A
  // directory is answered like a missing file. The last value is in.jpg, a NUL and x, 8 bytes, and
  // must not be cut down to in.jpg.
  const std::vector<Case> cases = {
      {"in.jpg", 200, "inside"},
      {"/in.jpg", 200, "inside"},
      {"sub/../in.jpg", 200, "inside"},
      {"alias.jpg", 200, "inside"},
      {"../" + path::Base(outside_.path()) + "/secret.jpg", 400, outsideBody},
      {"../../../../../../../../etc/passwd", 400, outsideBody},
      {"gone.jpg", 404, missingBody},
      {"sub", 404, missingBody},
      {std::string("in.jpg\0x", 8), 404, missingBody},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string hash = "h" + std::to_string(i++);
    ASSERT_TRUE(store_->SetProperty(hash, "backdrop", "cid" + hash).ok());
    ASSERT_TRUE(store_->SetProperty(hash, "backdropPath", c.stored).ok());
    auto r = Do("GET", "/file/cid" + hash);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// ---- Instance and registry ----

class RegistryTest : public ApiTest {
 protected:
  // Starts a second server over the same leader provider and storage client, this time with a
  // registration service and a cleaner. Do reaches the first server and Do2 the second, so one
  // test can compare both. The service is only built here; tests that need its record call Start
  // themselves.
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion leaves only the base SetUp, so without this check the code below would go
    // on with members that were never set.
    if (HasFatalFailure()) return;
    service_ = discovery::NewService(cfg_);
    cleaner_ = discovery::NewCleaner(cfg_);
    cfg2_ = cfg_;
    // The copy holds the port the first server is already listening on; 0 lets the system choose
    // another, which is read back after Start.
    cfg2_.HTTPPort = 0;
    server2_ = api::Server::NewServer(cfg2_, provider_.get(), service_.get(), cleaner_.get(),
                                      store_.get());
    ASSERT_TRUE(server2_->Start().ok());
    cfg2_.HTTPPort = server2_->Port();
    ASSERT_TRUE(WaitForPort(cfg2_.HTTPPort, 5000));
  }
  // The second server goes first, since it was given raw pointers to the service, the cleaner and
  // the storage client that the base closes last. The null checks cover a SetUp that ended early.
  void TearDown() override {
    if (server2_) (void)server2_->Stop();
    server2_.reset();
    if (service_) (void)service_->Stop();
    ApiTest::TearDown();
  }
  HttpResponse Do2(const std::string& method, const std::string& target) {
    return HttpDo(cfg2_.HTTPPort, method, target);
  }

  config::Config cfg2_;
  std::unique_ptr<discovery::Service> service_;
  std::unique_ptr<discovery::Cleaner> cleaner_;
  std::unique_ptr<api::Server> server2_;
};

TEST_F(RegistryTest, LeaderAndURLs) {
  auto info = *provider_->LeaderInfo();
  // The closing brace is left off so that /urls can end here while /leader goes on with timestamp
  // and pid.
  const std::string urls = "{\"hostname\":\"" + info.Hostname + "\",\"baseUrl\":\"" + info.BaseUrl +
                           "\",\"apiUrl\":\"" + info.ApiUrl + "\",\"redisUrl\":\"" + info.RedisUrl +
                           "\",\"webdavUrl\":\"" + info.WebdavUrl + "\",\"webdavUrlInternal\":\"" +
                           info.WebdavUrlInternal + "\"";
  auto r = Do("GET", "/urls");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, urls + "}\n");

  r = Do("GET", "/leader");
  EXPECT_EQ(r.status, 200);
  const std::string prefix = urls + ",\"timestamp\":";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
  // The server runs inside the test process, so the pid it reports is the test's own.
  const std::string suffix = ",\"pid\":" + std::to_string(::getpid()) + "}\n";
  // Stops the test before the subtraction below could wrap around on a body that is too short.
  ASSERT_GE(r.body.size(), prefix.size() + suffix.size());
  EXPECT_EQ(r.body.substr(r.body.size() - suffix.size()), suffix);
  // stoll stops at the comma that follows the digits.
  int64_t ts = std::stoll(r.body.substr(prefix.size()));
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(ts, now);
  EXPECT_GT(ts, now - 60000);
}

TEST_F(RegistryTest, NoLeaderRecord) {
  // This provider never gets SetLeaderInfo, unlike provider_, which SetUp fills.
  leader::LeaderInfoProvider empty(cfg_);
  config::Config cfg3 = cfg_;
  cfg3.HTTPPort = 0;
  auto s = api::Server::NewServer(cfg3, &empty, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s->Start().ok());
  cfg3.HTTPPort = s->Port();
  ASSERT_TRUE(WaitForPort(cfg3.HTTPPort, 5000));
  for (const char* p : {"/leader", "/urls"}) {
    auto r = HttpDo(cfg3.HTTPPort, "GET", p);
    EXPECT_EQ(r.status, 503) << p;
    EXPECT_EQ(r.body, errorBody("Service Unavailable", "no leader available"));
  }
  (void)s->Stop();
}

TEST_F(RegistryTest, ServiceList) {
  // No services directory yet.
  for (const char* p : {"/services", "/api/services"}) {
    auto r = Do2("GET", p);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"count\":0,\"services\":[]}\n");
  }
  ASSERT_TRUE(service_->Start().ok());
  const std::string own = "{\"name\":\"ondrel\",\"hostname\":\"";
  for (const char* p : {"/services", "/api/services"}) {
    auto r = Do2("GET", p);
    EXPECT_EQ(r.status, 200);
    // Only the start and the end are compared, because the host name differs between machines.
    EXPECT_EQ(r.body.rfind("{\"count\":1,\"services\":[" + own, 0), 0u) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - 4), "}]}\n");
  }
  auto r = Do2("GET", "/services?current=x%3Cy");
  EXPECT_EQ(r.body.rfind("{\"count\":1,\"current\":\"x\\u003cy\",\"services\":[" + own, 0), 0u)
      << r.body;
  // The first of several current parameters counts. Here it is empty, so the field is left out and
  // the x behind it is ignored.
  r = Do2("GET", "/services?current=&current=x");
  EXPECT_EQ(r.body.rfind("{\"count\":1,\"services\":[", 0), 0u) << r.body;
  r = Do2("GET", "/services?current=a&current=b");
  EXPECT_NE(r.body.find("\"current\":\"a\""), std::string::npos) << r.body;

  // Records come out in file-name order.
  WriteFile(state_ / "services/aaa.json", R"({"name":"aaa","status":"running"})");
  r = Do2("GET", "/services");
  // The new record comes first although the service's own was written before it.
  EXPECT_EQ(r.body.rfind("{\"count\":2,\"services\":[{\"name\":\"aaa\",", 0), 0u) << r.body;
}

TEST_F(RegistryTest, ServiceLookup) {
  ASSERT_TRUE(service_->Start().ok());
  auto r = Do2("GET", "/services/ondrel");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"name\":\"ondrel\",\"hostname\":\"", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"status\":\"running\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.back(), '\n');

  // At this length cleanup is an ordinary service name; only /services/cleanup/stats leads to the
  // cleaner's figures.
  r = Do2("GET", "/services/cleanup");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Not Found", "service not found"));
  // Names are glob patterns; a malformed one is an error, a NUL finds nothing.
  r = Do2("GET", "/services/%5B");
  // %5B is a lone [, which opens a character class that is never closed.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("Internal Server Error", "syntax error in pattern"));
  r = Do2("GET", "/services/ondrel%00");
  // Cutting the name at the NUL would have found ondrel.
  EXPECT_EQ(r.status, 404);
}

TEST_F(RegistryTest, CleanupStats) {
  auto r = Do2("GET", "/services/cleanup/stats");
  EXPECT_EQ(r.status, 200);
  // The cleaner has been built but has not run, so its counts are still zero.
  EXPECT_EQ(r.body, "{\"servicesRemoved\":0,\"totalRuns\":0,\"errors\":0}\n");
  // The fixture's server has neither cleaner nor registration service.
  r = Do("GET", "/services/cleanup/stats");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorBody("Service Unavailable", "cleaner not initialized"));
  r = Do("GET", "/services");
  // Without a discovery service the list is an error, not the empty list that ServiceList gets
  // before any record exists.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorBody("Service Unavailable", "discovery not initialized"));
}

}  // namespace
}  // namespace ondrel::testing
