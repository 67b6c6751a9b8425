// The HTTP API of the running binary over real sockets: exact bodies, routing, refusals,
// hostile and broken clients, file containment and the request log. One service process
// serves the whole suite; Redis is flushed before each test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/suite_service.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The three identifiers belong to the contents "" (no bytes), "abc" and "secret", which
// FileEndpointsStayInsideTheFilesDirectory writes to disk. They follow from the bytes alone, so a
// change to one of those contents needs a new constant here.
constexpr const char* kEmptyCID = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
constexpr const char* kAbcCID = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
constexpr const char* kSecretCID = "bahdkuiymgihrb2p6lzxagywojpvmtnzilnpqaovwpu0vdlr30p50ui8tqy";
// The whole answer as it stands on the wire, compared byte for byte with what Raw returns. There
// is no Content-Length: the closing of the connection ends the body.
constexpr const char* kBadRequestRaw =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// One exchange and what must come back; an empty `type` means "no Content-Type check".
struct Exchange {
  std::string method, target, body;
  int status;
  std::string type;
  // Compared with the whole body, so the line feed that ends the JSON answers belongs in it, while
  // a property read has none.
  std::string want;
};

// Prints the body in full, which suits short bodies; the table with bodies of several mebibytes
// builds its own shortened trace instead.
std::string describe(const Exchange& e) { return e.method + " " + e.target + " <" + e.body + ">"; }

// A named array, because a string literal cannot itself be a template argument.
constexpr char kApiProcessService[] = "e2e";

// Fixture for all tests here. `port_`, `proc_` and `files_` come from the base class. SetUp
// empties Redis, but the process, its log and the files directory live on from test to test, so a
// test must not take those for fresh.
class ApiProcessTest : public SharedServiceTest<kApiProcessService> {
 protected:
  // Runs once before the first test. The limit has to be raised before the base class sets up the
  // service, because a process takes over its parent's limits when it starts and does not see
  // later changes.
  static void SetUpTestSuite() {
    // The service inherits the limit: a thousand client sockets need as many on its side.
    rlimit rl{};
    // A soft limit of 8192 or more is left as it is, so this never lowers it.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
      // A process without privileges may raise its soft limit no further than the hard one: with a
      // hard limit of 4096 the result is 4096, not 8192.
      rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    outside_ = new TempDir("ondrel-e2e-outside");
    SharedServiceTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    // The reverse of the order in SetUpTestSuite: the base class is torn down first, the directory
    // created before it goes last.
    SharedServiceTest::TearDownTestSuite();
    delete outside_;
  }

  void SetUp() override {
    SharedServiceTest::SetUp();
    // A fatal failure in the base class ends only that function, not this one, so it has to be
    // asked for before going on.
    if (HasFatalFailure()) return;
    auto& r = RedisServer::Get();
    // A test that ends with Redis stopped must not take the following ones down with it.
    if (!r.Running()) r.Start();
    r.FlushAll();
  }

  // Whatever a test did, the process is alive and answers.
  void TearDown() override {
    // Without a service, as after a failed start, there is nothing to tear down or to ask.
    if (!proc_) return;
    SharedServiceTest::TearDown();
    if (HasFatalFailure()) return;
    // Asked after each test, so that a crash or a hang is charged to the test that caused it and
    // not to the next one.
    EXPECT_EQ(HttpDo(port_, "GET", "/health").status, 200);
  }

  // For a single exchange; Check below sends a whole list of them through one client.
  static HttpResponse Do(const std::string& method, const std::string& target,
                         const std::string& body = "", const Headers& headers = {}) {
    return HttpDo(port_, method, target, body, headers);
  }

  // Sends raw bytes on a fresh connection and returns everything until the server closes.
  static std::string Raw(const std::string& bytes) {
    HttpClient c(port_, 10s);
    c.SendRaw(bytes);
    // This suits requests that the server answers by closing, as it does for its refusals before
    // routing. An answer that keeps the connection open would leave the read waiting.
    return c.ReadUntilClose();
  }

  // Runs the steps in order through one client, so a later step sees what earlier ones stored. The
  // checks are not fatal: after a mismatch the rest still runs, and one wrong write can show up as
  // several failures.
  static void Check(const std::vector<Exchange>& steps) {
    HttpClient c(port_);
    for (const auto& s : steps) {
      HttpResponse r = c.Do(s.method, s.target, s.body);
      EXPECT_EQ(r.status, s.status) << describe(s) << "\n" << r.raw;
      EXPECT_EQ(r.body, s.want) << describe(s);
      if (!s.type.empty()) {
        // A header that is absent compares as empty text and so fails here like a wrong one.
        EXPECT_EQ(r.Header("Content-Type").value_or(""), s.type) << describe(s);
      }
      // The length must be present and count every byte, the final line feed included: the empty
      // list {"count":0,"hashIds":[]} with its line feed needs "25".
      EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(r.body.size()))
          << describe(s);
    }
  }

  // Asks Redis directly, past the service, so that a test can see the stored keys and not just
  // what the API says about them.
  static std::string Cli(const std::string& args) { return RedisServer::Get().Cli(args); }
  // The keys beside the service's own event stream: the publisher may still append events of an
  // earlier test's writes after SetUp flushed the database, so `meta:events` can come back.
  static std::string DataKeys() {
    // One script, because Redis runs a script as a unit: with two separate commands the event
    // stream could appear in between and spoil the difference. EXISTS gives 1 or 0, so three keys
    // with the stream among them yield "2".
    return Cli(
        "EVAL \"return redis.call('DBSIZE') - redis.call('EXISTS', KEYS[1])\" 1 meta:events");
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and not to be
  // used outside that span.
  static inline TempDir* outside_ = nullptr;
};

// Compared as a whole, so an answer with a charset parameter would not match.
const std::string kJson = "application/json";

// Puts both texts in as they are, without escaping, so neither may hold a quote or a backslash.
// The order of the two members and the closing line feed are part of what is compared.
std::string err(const std::string& reason, const std::string& message) {
  return "{\"error\":\"" + reason + "\",\"message\":\"" + message + "\"}\n";
}

// ---- exact bodies ----

TEST_F(ApiProcessTest, RecordRoundTripByteForByte) {
  // The steps build on each other, so adding or moving one changes later answers. The first PUT
  // stores four properties; PATCH reports 2 because it counts the properties sent, although "year"
  // keeps its value. The null property "n" reads back as 404, yet it is a stored key and counts
  // among the 7 deleted. A body {"value":"p.jpg"} stores just p.jpg, whereas {"value":""} is
  // stored as the literal body text.
  Check({
      {"GET", "/meta", "", 200, kJson, "{\"count\":0,\"hashIds\":[]}\n"},
      {"GET", "/meta/h1", "", 404, kJson, err("Not Found", "metadata not found")},
      // HTML-significant characters and the two line separators come out escaped; a null
      // value is stored as the empty text; what follows the first JSON value is ignored.
      {"PUT", "/meta/h1",
       "{\"title\":\"<Tom & Jerry>\",\"sep\":\"a\xE2\x80\xA8z\xE2\x80\xA9\",\"n\":null,"
       "\"year\":\"1999\"} trailing [garbage",
       200, kJson, "{\"hashId\":\"h1\",\"success\":true}\n"},
      {"GET", "/meta/h1", "", 200, kJson,
       "{\"hashId\":\"h1\",\"metadata\":{\"n\":\"\",\"sep\":\"a\\u2028z\\u2029\","
       "\"title\":\"\\u003cTom \\u0026 Jerry\\u003e\",\"year\":\"1999\"}}\n"},
      {"PATCH", "/meta/h1", "{\"year\":\"1999\",\"genre\":\"x\"}", 200, kJson,
       "{\"hashId\":\"h1\",\"success\":true,\"updated\":2}\n"},
      // A property reads back raw: no JSON, no escapes, no line feed.
      {"GET", "/meta/h1/title", "", 200, "text/plain", "<Tom & Jerry>"},
      {"GET", "/meta/h1/n", "", 404, kJson, err("Not Found", "property not found")},
      {"GET", "/meta/h1/missing", "", 404, kJson, err("Not Found", "property not found")},
      {"PUT", "/meta/h1/images/poster", "{\"value\":\"p.jpg\"}", 200, kJson,
       "{\"hashId\":\"h1\",\"property\":\"images/poster\",\"success\":true}\n"},
      {"GET", "/meta/h1/images/poster", "", 200, "text/plain", "p.jpg"},
      {"PUT", "/meta/h1/raw", "{\"value\":\"\"}", 200, kJson,
       "{\"hashId\":\"h1\",\"property\":\"raw\",\"success\":true}\n"},
      {"GET", "/meta/h1/raw", "", 200, "text/plain", "{\"value\":\"\"}"},
      {"POST", "/meta/h1/_add/tags", "drama", 200, kJson,
       "{\"added\":true,\"hashId\":\"h1\",\"property\":\"tags\",\"success\":true}\n"},
      {"POST", "/meta/h1/_add/tags", "drama", 200, kJson,
       "{\"added\":false,\"hashId\":\"h1\",\"property\":\"tags\",\"success\":true}\n"},
      {"POST", "/meta/h1/_add/tags", "comedy", 200, kJson,
       "{\"added\":true,\"hashId\":\"h1\",\"property\":\"tags\",\"success\":true}\n"},
      {"GET", "/meta/h1/tags", "", 200, "text/plain", "drama|comedy"},
      {"POST", "/meta/h1/_add/tags", "", 400, kJson, err("Bad Request", "value is required")},
      {"GET", "/meta", "", 200, kJson, "{\"count\":1,\"hashIds\":[\"h1\"]}\n"},
      {"DELETE", "/meta/h1/genre", "", 200, kJson,
       "{\"hashId\":\"h1\",\"property\":\"genre\",\"success\":true}\n"},
      {"DELETE", "/meta/h1/genre", "", 200, kJson,
       "{\"hashId\":\"h1\",\"property\":\"genre\",\"success\":true}\n"},
      // title, sep, n, year, images/poster, raw, tags
      {"DELETE", "/meta/h1", "", 200, kJson,
       "{\"deleted\":7,\"hashId\":\"h1\",\"success\":true}\n"},
      {"DELETE", "/meta/h1", "", 200, kJson,
       "{\"deleted\":0,\"hashId\":\"h1\",\"success\":true}\n"},
      {"GET", "/meta", "", 200, kJson, "{\"count\":0,\"hashIds\":[]}\n"},
      // An empty object writes nothing, not even the index entry.
      {"PUT", "/meta/h2", "{}", 200, kJson, "{\"hashId\":\"h2\",\"success\":true}\n"},
      {"PUT", "/meta/h2", "null", 200, kJson, "{\"hashId\":\"h2\",\"success\":true}\n"},
      {"GET", "/meta", "", 200, kJson, "{\"count\":0,\"hashIds\":[]}\n"},
      // Other handlers' fixed shapes: null where a list ends up empty, [] elsewhere.
      {"GET", "/api/metadata/hash-ids", "", 200, kJson, "{\"hashIds\":[],\"count\":0}\n"},
      {"GET", "/api/metadata/list", "", 200, kJson, "{\"items\":null,\"count\":0,\"total\":0}\n"},
      {"POST", "/api/metadata/search", "{}", 200, kJson,
       "{\"results\":null,\"count\":0,\"total\":0}\n"},
      {"POST", "/api/metadata/search", "{\"hashId\":\"h1\"}", 200, kJson,
       "{\"results\":[],\"count\":0,\"total\":0}\n"},
      {"GET", "/api/kv/keys", "", 200, kJson,
       "{\"keys\":null,\"cursor\":\"0\",\"hasMore\":false}\n"},
  });
  // Redis drops a set with its last member, so the index key itself must be gone after the delete,
  // and the two empty writes to "h2" must not have brought it back.
  EXPECT_EQ(Cli("EXISTS file:__index__"), "0");
}

// These headers belong to the answers of the API's handlers; RouterAnswersOutsideTheRoutes checks
// that the router's own answers come without them.
TEST_F(ApiProcessTest, JsonAnswersCarryCorsHeadersAndDate) {
  HttpResponse r = Do("GET", "/meta");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods").value_or(""),
            "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers").value_or(""), "Content-Type");
  // The value changes with the clock, so only its presence can be checked.
  EXPECT_TRUE(r.Header("Date").has_value());
}

// ---- routing ----

TEST_F(ApiProcessTest, RouteOrder) {
  // The order matters: the same GET of /api/metadata/search is 404 before the PUT and 200 after
  // it. The record written through /api/metadata/hash-ids is then read through /meta, which shows
  // that both path families work on the same records.
  const std::string fileNotFound = err("Not Found", "file not found for CID");
  Check({
      // Fixed editor paths under another method fall through to the record routes.
      {"PUT", "/api/metadata/hash-ids", "{\"t\":\"1\"}", 200, kJson,
       "{\"hashId\":\"hash-ids\",\"message\":\"Metadata updated successfully\","
       "\"status\":\"ok\"}\n"},
      {"GET", "/api/metadata/search", "", 404, kJson, err("Not Found", "metadata not found")},
      {"PUT", "/api/metadata/search", "{\"q\":\"2\"}", 200, kJson,
       "{\"hashId\":\"search\",\"message\":\"Metadata updated successfully\","
       "\"status\":\"ok\"}\n"},
      {"GET", "/api/metadata/search", "", 200, kJson,
       "{\"hashId\":\"search\",\"metadata\":{\"q\":\"2\"}}\n"},
      {"GET", "/meta/hash-ids/t", "", 200, "text/plain", "1"},
      // GET /file/cid looks up the identifier "cid"; POST computes one.
      {"GET", "/file/cid", "", 404, kJson, fileNotFound},
      {"POST", "/file/cid", "{}", 400, kJson, err("Bad Request", "path is required")},
      // Only POST adds: GET and PUT of /meta/h/_add/k address the property "_add/k".
      {"GET", "/meta/h/_add/k", "", 404, kJson, err("Not Found", "property not found")},
      {"PUT", "/meta/h/_add/k", "v", 200, kJson,
       "{\"hashId\":\"h\",\"property\":\"_add/k\",\"success\":true}\n"},
      {"GET", "/meta/h/_add/k", "", 200, "text/plain", "v"},
      {"GET", "/meta/h/k", "", 404, kJson, err("Not Found", "property not found")},
  });
  // A key is "file:", the hash id, a slash and the property. With the property "_add/k" that makes
  // file:h/_add/k, so the PUT stored a plain value and did not add to a list "k".
  EXPECT_EQ(Cli("GET file:h/_add/k"), "v");
}

// Redirect targets come from the decoded path, cleaned of double slashes and dot segments.
// /meta/%2e%2e/%2E%2E/etc/passwd is read as /meta/../../etc/passwd; the first ".." reaches the
// root, the second has nothing left to remove, and /etc/passwd remains. A query and a final slash
// are kept. Method names are case-sensitive, so "get" is refused like any other unknown method.
TEST_F(ApiProcessTest, RouterAnswersOutsideTheRoutes) {
  struct Case {
    std::string method, target;
    int status;
    // Empty text for `location` or `allow` means that the header must not carry a value, so each
    // row also checks that the other kinds of answer do not leak into it.
    std::string location, body, allow = "";
  } cases[] = {
      // A path matched under other methods only: 405, empty, Allow naming those methods.
      {"OPTIONS", "/health", 405, "", "", "GET, HEAD"},
      {"OPTIONS", "/meta/h", 405, "", "", "GET, HEAD, PUT, PATCH, DELETE"},
      {"POST", "/meta", 405, "", "", "GET, HEAD"},
      {"get", "/health", 405, "", "", "GET, HEAD"},
      {"HEAD", "/api/mounts/m1/mount", 405, "", "", "POST"},
      {"GET", "/no/such/route", 404, "", "404 page not found\n"},
      {"GET", "/meta//x?y=1", 301, "/meta/x?y=1", ""},
      {"PUT", "/meta//x", 301, "/meta/x", ""},
      {"GET", "/meta/a%2F%2Fb", 301, "/meta/a/b", ""},
      {"GET", "/meta/x/.", 301, "/meta/x", ""},
      {"GET", "/a/../../b/", 301, "/b/", ""},
      {"GET", "/meta/../etc/passwd", 301, "/etc/passwd", ""},
      {"GET", "/meta/%2e%2e/%2E%2E/etc/passwd", 301, "/etc/passwd", ""},
      {"DELETE", "/meta/h/..", 301, "/meta", ""},
      {"GET", "/file/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 301, "/etc/passwd", ""},
  };
  HttpClient c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    // The 301 is compared as it arrives and not followed, since the Location itself is what the
    // row tests.
    HttpResponse r = c.Do(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_EQ(r.body, k.body);
    // A bodiless HEAD answer carries no length.
    EXPECT_EQ(r.Header("Content-Length").value_or(""),
              k.method == "HEAD" ? "" : std::to_string(k.body.size()));
    EXPECT_EQ(r.Header("Location").value_or(""), k.location);
    EXPECT_EQ(r.Header("Allow").value_or(""), k.allow);
    EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
    // The type and the nosniff header are checked for the 404 answer alone, the one router answer
    // in the table with a text of its own.
    if (k.status == 404) {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
    }
  }
  // Nothing was touched on the way.
  EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
}

// Some steps are there to fail if ids were mangled. The bytes FF FE appear in JSON as two U+FFFD,
// but asking for two real U+FFFD characters finds nothing, so the key holds the original bytes.
// Taken as a pattern, "[ab]b" would match "ab"; the last GET proves that the deletes left that
// record alone. A plus sign stays a plus, and %20 becomes a space.
TEST_F(ApiProcessTest, PercentEncodedHashIds) {
  Check({
      // %2F is a separator once decoded: hash "a", property "b".
      {"PUT", "/meta/a%2Fb", "v", 200, kJson,
       "{\"hashId\":\"a\",\"property\":\"b\",\"success\":true}\n"},
      {"GET", "/meta/a/b", "", 200, "text/plain", "v"},
      // NUL and bytes that are no UTF-8 are ordinary hash-id bytes; JSON shows them escaped
      // or replaced, the property read gives back what was stored.
      {"PUT", "/meta/x%00y", "{\"k\":\"nul\"}", 200, kJson,
       "{\"hashId\":\"x\\u0000y\",\"success\":true}\n"},
      {"GET", "/meta/x%00y/k", "", 200, "text/plain", "nul"},
      {"GET", "/meta/x", "", 404, kJson, err("Not Found", "metadata not found")},
      {"PUT", "/meta/%FF%fe", "{\"k\":\"ff\"}", 200, kJson,
       "{\"hashId\":\"\\ufffd\\ufffd\",\"success\":true}\n"},
      {"GET", "/meta/%FF%FE/k", "", 200, "text/plain", "ff"},
      {"GET", "/meta/%EF%BF%BD%EF%BF%BD/k", "", 404, kJson, err("Not Found", "property not found")},
      {"PUT", "/meta/a+b%20c", "{\"k\":\"sp\"}", 200, kJson,
       "{\"hashId\":\"a+b c\",\"success\":true}\n"},
      // Pattern characters in a hash id match only themselves.
      {"PUT", "/meta/ab", "{\"k\":\"ab\"}", 200, kJson, "{\"hashId\":\"ab\",\"success\":true}\n"},
      {"GET", "/meta/a*", "", 404, kJson, err("Not Found", "metadata not found")},
      {"GET", "/meta/a%3F", "", 404, kJson, err("Not Found", "metadata not found")},
      {"DELETE", "/meta/a*", "", 200, kJson,
       "{\"deleted\":0,\"hashId\":\"a*\",\"success\":true}\n"},
      {"DELETE", "/meta/%5Bab%5Db", "", 200, kJson,
       "{\"deleted\":0,\"hashId\":\"[ab]b\",\"success\":true}\n"},
      {"DELETE", "/meta/a%5C", "", 200, kJson,
       "{\"deleted\":0,\"hashId\":\"a\\\\\",\"success\":true}\n"},
      {"GET", "/meta/ab", "", 200, kJson, "{\"hashId\":\"ab\",\"metadata\":{\"k\":\"ab\"}}\n"},
  });
  EXPECT_EQ(Cli("GET file:a/b"), "v");
  // The keys hold the decoded bytes themselves.
  EXPECT_EQ(Cli("--no-raw KEYS 'file:x*'"), "1) \"file:x\\x00y/k\"");
  // The pattern picks ids of exactly two bytes that do not start with "a", which leaves out "ab".
  // With --no-raw the tool prints bytes outside ASCII as \x escapes, so they can be compared as
  // text.
  EXPECT_EQ(Cli("--no-raw KEYS 'file:[^a]?/k'"), "1) \"file:\\xff\\xfe/k\"");
}

TEST_F(ApiProcessTest, RefusedBeforeRoutingInExactForm) {
  // Here the reason stands in the status line and again in the body, so kBadRequestRaw cannot be
  // reused.
  const std::string missingHost =
      "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: missing required Host header";
  struct Case {
    // Take care when editing the control bytes in the rows: \x01 swallows any hex digit that
    // follows it, so it has to be followed by something else, like the space or the "z" here.
    std::string request, want;
  } cases[] = {
      {"GET /meta/%zz HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequestRaw},
      {"GET /meta/%2 HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequestRaw},
      {"GET /meta/abc% HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequestRaw},
      {"PUT /meta/%g0 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", kBadRequestRaw},
      {"GET /meta/a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequestRaw},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", kBadRequestRaw},
      {"GARBAGE\r\n\r\n", kBadRequestRaw},
      {"GET /health HTTP/1.1\r\n\r\n", missingHost},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    // Each request gets its own connection, because the server closes after every one of these
    // answers.
    EXPECT_EQ(Raw(k.request), k.want);
  }
  EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
}

// ---- bad input ----

TEST_F(ApiProcessTest, MalformedBodiesAreRefusedWithoutHarm) {
  // Broken JSON and well-formed JSON of the wrong type get the same text, so a client cannot tell
  // them apart by the answer.
  const std::string invalid = err("Bad Request", "invalid JSON body");
  // The PATCH row with "a" valid and "b" a number must store neither; the key count at the end of
  // the test would show a half-applied one. The row of 100000 opening brackets tries a parser that
  // goes one level deeper for each of them.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"PUT", "/meta/h", "", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":\"b\"", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":\"b\\", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":\"\\ud800\"", 400, invalid},
      {"PUT", "/meta/h", "{\"a\" \"b\"}", 400, invalid},
      {"PUT", "/meta/h", "nul", 400, invalid},
      {"PUT", "/meta/h", "[]", 400, invalid},
      {"PUT", "/meta/h", "42", 400, invalid},
      {"PUT", "/meta/h", "\"text\"", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":1}", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":true}", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":{\"b\":\"c\"}}", 400, invalid},
      {"PUT", "/meta/h", "{\"a\":[\"x\"]}", 400, invalid},
      {"PUT", "/meta/h", std::string(100000, '['), 400, invalid},
      {"PUT", "/meta/h", "\xFF\xFE{}", 400, invalid},
      // What follows the first value is ignored, however long; the connection stays usable.
      {"PUT", "/meta/h", "\"x\"" + std::string(5 << 20, ' '), 400, invalid},
      {"PUT", "/meta/ok", "{\"a\":\"b\"}" + std::string(5 << 20, '@'), 200,
       "{\"hashId\":\"ok\",\"success\":true}\n"},
      {"PATCH", "/meta/h", "{\"a\":\"x\",\"b\":2}", 400, invalid},
      {"PATCH", "/meta/h", "{", 400, invalid},
      {"PUT", "/api/metadata/h", "{\"a\":5}", 400, invalid},
      {"POST", "/api/metadata/search", "{\"limit\":\"x\"}", 400, invalid},
      {"POST", "/api/metadata/search", "{\"limit\":1.5}", 400, invalid},
      {"POST", "/api/metadata/search", "[", 400, invalid},
      {"POST", "/api/metadata/batch", "{\"updates\":{}}", 400, invalid},
      {"POST", "/api/metadata/batch", "{\"updates\":[]}", 400,
       err("Bad Request", "updates array is required")},
      {"PUT", "/api/metadata/h/property", "{\"property\":7}", 400, invalid},
      {"PUT", "/api/kv/value", "{\"key\":[],\"value\":\"x\"}", 400, invalid},
      {"POST", "/file/cid", "{\"path\":5}", 400, invalid},
      {"POST", "/file/cid", "{\"path\":", 400, invalid},
      {"POST", "/file/cid", "[\"x\"]", 400, invalid},
  };
  // Held by pointer so that it can be replaced in the loop once the server has closed the
  // connection.
  auto c = std::make_unique<HttpClient>(port_);
  for (const auto& k : cases) {
    // Cut to 40 bytes, because some bodies run to 5 MiB.
    SCOPED_TRACE(k.method + " " + k.target + " <" + k.body.substr(0, 40) + ">");
    HttpResponse r = c->Do(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.want);
    // A long unread rest is not worth reading to keep the connection: it is closed, and
    // the answer says so.
    if (k.body.size() > (1 << 20)) {
      // This concerns the two rows with 5 MiB of filler. The 100000 brackets stay below the bound
      // of 1048576 bytes, so that row keeps using the same client.
      EXPECT_EQ(r.Header("Connection").value_or(""), "close");
      c = std::make_unique<HttpClient>(port_);
    }
  }
  // The record "ok" and the index, beside the service's event stream of that write.
  EXPECT_EQ(Cli("EVAL \"return redis.call('DBSIZE') - redis.call('EXISTS', KEYS[1])\" 1 "
                "meta:events"),
            "2");
  EXPECT_EQ(Cli("GET file:ok/a"), "b");
}

TEST_F(ApiProcessTest, HugeRecordBodyStreamedInIsAnswered) {
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kChunks = 300;
  const std::string head = "{\"big\":\"";
  const std::string tail = "\",\"small\":\"s\"}";
  // The announced length must be exact: too high and the server waits for more, too low and the
  // JSON is cut off. Here it is 8 + 300 * 1048576 + 14 = 314572822 bytes.
  const size_t length = head.size() + kChunk * kChunks + tail.size();
  HttpClient c(port_, 120s);
  c.SendRaw("PUT /meta/huge HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
            "\r\n\r\n" + head);
  // One piece is built and sent 300 times, so the test itself never holds the whole body.
  const std::string chunk(kChunk, 'a');
  // The service may refuse before it has read everything; once the connection is gone the loop
  // ends, and the answer is read below.
  for (size_t i = 0; i < kChunks && c.Connected(); i++) c.SendRaw(chunk);
  c.SendRaw(tail);
  HttpResponse r = c.ReadResponse();
  // Either stored whole or refused whole; never half a record, never silence.
  if (r.status == 200) {
    EXPECT_EQ(r.body, "{\"hashId\":\"huge\",\"success\":true}\n");
    // Asks for the length, so that 300 MiB need not be fetched back and compared.
    EXPECT_EQ(Cli("STRLEN file:huge/big"), std::to_string(kChunk * kChunks));
    EXPECT_EQ(Cli("GET file:huge/small"), "s");
  } else {
    EXPECT_GE(r.status, 400) << r.raw.substr(0, 500);
    EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
  }
  Cli("FLUSHALL");
}

TEST_F(ApiProcessTest, SlowAndVanishingClients) {
  // Headers dripping in, one byte at a time, well inside the read limit.
  {
    HttpClient c(port_);
    // The request has 53 bytes, so at 40 ms each it takes a little over two seconds to arrive.
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: 0123456789\r\n\r\n";
    for (char ch : req) {
      c.SendRaw(std::string(1, ch));
      std::this_thread::sleep_for(40ms);
    }
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"status\":\"ok\""), std::string::npos) << r.body;
  }
  // Clients gone mid-body: nothing is stored, for record and property bodies alike.
  const std::vector<std::string> cut = {"PUT /meta/gone", "PUT /meta/gone/p",
                                        "POST /meta/gone/_add/p", "PUT /meta/gone/q"};
  // The first three entries of `cut` are sent here with a Content-Length; the fourth is the
  // chunked request below and stands in the list for the log check.
  for (size_t i = 0; i < 3; i++) {
    HttpClient c(port_);
    // Announces 100000 bytes, of which 6 here and 5000 in the next call are sent. The client goes
    // out of scope at the end of the pass, with the body still incomplete.
    c.SendRaw(cut[i] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{\"p\":\"");
    c.SendRaw(std::string(5000, 'v'));
  }
  {
    // Chunked and cut inside a chunk.
    HttpClient c(port_);
    // Chunk sizes are hexadecimal: "10" promises 16 bytes and three follow.
    c.SendRaw(
        "PUT /meta/gone/q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10\r\nabc");
  }
  // A header that never ends, abandoned.
  {
    // This request never gets as far as a handler, so it has no entry in `cut` and no log line is
    // awaited for it.
    HttpClient c(port_);
    c.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ");
  }
  EXPECT_EQ(Do("GET", "/health").status, 200);
  // The handlers of the cut bodies have ended once their requests are logged.
  for (const auto& request : cut) {
    // Without this wait the key count below could run before the handlers were done and pass for
    // the wrong reason. The space after the path keeps "/meta/gone" from matching the line for
    // "/meta/gone/p".
    EXPECT_TRUE(proc_->WaitForLog("[API] " + request + " ", 10s)) << request;
  }
  EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
  EXPECT_EQ(Do("GET", "/meta").body, "{\"count\":0,\"hashIds\":[]}\n");
}

TEST_F(ApiProcessTest, ThousandConcurrentConnections) {
  // Each connection takes a descriptor here and another in the service, which is why
  // SetUpTestSuite raises the limit.
  constexpr int kConns = 1000;
  std::vector<std::unique_ptr<HttpClient>> clients;
  clients.reserve(kConns);
  for (int i = 0; i < kConns; i++) clients.push_back(std::make_unique<HttpClient>(port_, 60s));
  // Every connection is open before the first request goes out: half write a record each,
  // half ask for health.
  for (int i = 0; i < kConns; i++) {
    std::string body = "{\"n\":\"" + std::to_string(i) + "\"}";
    // Odd numbers ask for health, even ones write the record "c" plus their number.
    clients[i]->SendRaw(i % 2 ? "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                              : "PUT /meta/c" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  int ok = 0;
  for (int i = 0; i < kConns; i++) {
    HttpResponse r = clients[i]->ReadResponse();
    std::string want = "{\"hashId\":\"c" + std::to_string(i) + "\",\"success\":true}\n";
    // Mismatches are counted and not reported one by one, so a failure gives a single number
    // instead of up to a thousand messages. The health answers must also report Redis as reachable
    // under this load.
    if (r.status == 200 &&
        (i % 2 ? r.body.find("\"redis\":true") != std::string::npos : r.body == want)) {
      ok++;
    }
  }
  EXPECT_EQ(ok, kConns);
  // Lets go of all the connections before the last request opens a new one.
  clients.clear();
  // The even numbers from 0 to 998 make 500 records; the next line reads the last of them.
  EXPECT_EQ(Cli("SCARD file:__index__"), std::to_string(kConns / 2));
  EXPECT_EQ(Do("GET", "/meta/c998/n").body, "998");
}

// ---- files ----

TEST_F(ApiProcessTest, FileEndpointsStayInsideTheFilesDirectory) {
  const std::string root = files_->path();
  // The directory's own name, used to build paths that leave it and come back ("../" + base +
  // "/abc.txt") or end up in the sibling whose name merely begins the same.
  const std::string base = fs::path(root).filename().string();
  WriteFile(root + "/empty.bin", "");
  WriteFile(root + "/abc.txt", "abc");
  WriteFile(root + "/images/A.JPG", "abcdef");
  fs::create_directories(root + "/sub");
  WriteFile(outside_->path() + "/secret.txt", "secret");
  WriteFile(root + "2/x", "sibling");  // a sibling whose name starts like the files directory
  // Creating a link throws if the name is taken, and the links stay in the directory after the
  // test, so a repeated run needs them gone first. Removing a name that does not exist is no
  // error.
  fs::remove(root + "/link-out");
  fs::remove(root + "/link-dir");
  fs::remove(root + "/link-in");
  fs::create_symlink(outside_->path() + "/secret.txt", root + "/link-out");
  fs::create_directory_symlink(outside_->path(), root + "/link-dir");
  // A relative target counts from the directory of the link, so this one stays inside.
  fs::create_symlink("abc.txt", root + "/link-in");

  // The answer repeats the path as it was sent, not the cleaned form: "./abc.txt" comes back with
  // its dot.
  auto cid = [](const std::string& c, const std::string& p, int size) {
    return "{\"cid\":\"" + c + "\",\"path\":\"" + p + "\",\"size\":" + std::to_string(size) + "}\n";
  };
  // What counts is where the path leads once cleaned. "sub/../abc.txt" becomes "abc.txt" and is
  // accepted, "sub/../../etc/passwd" becomes "../etc/passwd" and is refused. "/etc/passwd" is
  // looked up below the files directory, where there is none, so it gets 404 and not 400.
  const std::string outside = err("Bad Request", "path must be within files directory");
  const std::string notFound = err("Not Found", "file not found");
  auto post = [](const std::string& p) { return "{\"path\":\"" + p + "\"}"; };
  Check({
      {"POST", "/file/cid", post("empty.bin"), 200, kJson, cid(kEmptyCID, "empty.bin", 0)},
      {"POST", "/file/cid", post("./abc.txt"), 200, kJson, cid(kAbcCID, "./abc.txt", 3)},
      {"POST", "/file/cid", post("sub/../abc.txt"), 200, kJson, cid(kAbcCID, "sub/../abc.txt", 3)},
      {"POST", "/file/cid", post("link-in"), 200, kJson, cid(kAbcCID, "link-in", 3)},
      {"POST", "/file/cid", post("../" + base + "/abc.txt"), 200, kJson,
       cid(kAbcCID, "../" + base + "/abc.txt", 3)},
      {"POST", "/file/cid", post("../etc/passwd"), 400, kJson, outside},
      {"POST", "/file/cid", post("sub/../../etc/passwd"), 400, kJson, outside},
      {"POST", "/file/cid", post("../" + base + "2/x"), 400, kJson, outside},
      // The containment test is on the path text: links leading elsewhere are followed.
      {"POST", "/file/cid", post("link-out"), 200, kJson, cid(kSecretCID, "link-out", 6)},
      {"POST", "/file/cid", post("link-dir/secret.txt"), 200, kJson,
       cid(kSecretCID, "link-dir/secret.txt", 6)},
      // An absolute path names a place below the files directory.
      {"POST", "/file/cid", post("/etc/passwd"), 404, kJson, notFound},
      {"POST", "/file/cid", post(root + "/abc.txt"), 404, kJson, notFound},
      {"POST", "/file/cid", post("."), 400, kJson,
       err("Bad Request", "path is a directory, not a file")},
      {"POST", "/file/cid", post("sub"), 400, kJson,
       err("Bad Request", "path is a directory, not a file")},
      {"POST", "/file/cid", post(""), 400, kJson, err("Bad Request", "path is required")},
      {"POST", "/file/cid", "", 400, kJson, err("Bad Request", "invalid JSON body")},
  });

  // Records naming image files by identifier; the stored paths try to climb out.
  const std::map<std::string, std::string> records = {
      {"r1", "{\"poster\":\"cid-jpg\",\"posterPath\":\"images/A.JPG\"}"},
      {"r2", "{\"poster\":\"cid-up\",\"posterPath\":\"../" + base + "2/x\"}"},
      {"r3", "{\"backdrop\":\"cid-abs\",\"backdropPath\":\"/etc/passwd\"}"},
      {"r4", "{\"poster\":\"cid-link\",\"posterPath\":\"link-out\"}"},
      {"r5", "{\"backdrop\":\"cid-linkdir\",\"backdropPath\":\"link-dir/secret.txt\"}"},
      {"r6", "{\"poster\":\"cid-dotdot\",\"posterPath\":\"images/../../../etc/passwd\"}"},
      {"r7", "{\"poster\":\"cid-in\",\"posterPath\":\"link-in\"}"},
  };
  // Fatal, because the file requests that follow have nothing to look up if one of these records
  // was not stored.
  for (const auto& [id, body] : records) ASSERT_EQ(Do("PUT", "/meta/" + id, body).status, 200);
  const std::string outsideFile = err("Bad Request", "path must be within files directory");
  const std::string notOnDisk = err("Not Found", "file does not exist on disk");
  // The identifier is matched as plain text against the records, not computed from the file, so
  // made-up names like "cid-jpg" work. The property with "Path" added to its name then gives the
  // file. The type follows the extension whatever its case: A.JPG is image/jpeg, while "link-in"
  // has none and gets the general type.
  Check({
      {"GET", "/file/cid-jpg", "", 200, "image/jpeg", "abcdef"},
      {"GET", "/file/cid-in", "", 200, "application/octet-stream", "abc"},
      {"GET", "/file/cid-up", "", 400, kJson, outsideFile},
      {"GET", "/file/cid-abs", "", 404, kJson, notOnDisk},
      {"GET", "/file/cid-link", "", 200, "application/octet-stream", "secret"},
      {"GET", "/file/cid-linkdir", "", 200, "application/octet-stream", "secret"},
      {"GET", "/file/cid-dotdot", "", 400, kJson, outsideFile},
      {"GET", "/file/cid-none", "", 404, kJson, err("Not Found", "file not found for CID")},
  });
  // Range positions start at 0 and include both ends, so 1-2 of the six bytes "abcdef" is "bc".
  HttpResponse r = Do("GET", "/file/cid-jpg", "", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "bc");
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 1-2/6");
  EXPECT_EQ(r.Header("Accept-Ranges").value_or(""), "bytes");
  EXPECT_TRUE(r.Header("Last-Modified").has_value());
  // The sibling lies beside the files directory, not in it, so the test has to clear it away
  // itself.
  fs::remove_all(root + "2");
}

// ---- property body limit ----

std::string hex(size_t n) {
  char buf[32];
  // Chunked encoding wants the size in bare hexadecimal: 100000 becomes "186a0". A 64-bit value
  // needs at most 16 digits, so the buffer has room to spare.
  snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

TEST_F(ApiProcessTest, PropertyBodyOverOneMebibyteIsRefused) {
  // The limit itself is still allowed: 1048576 bytes are stored, 1048577 are refused.
  constexpr size_t kLimit = 1 << 20;
  const std::string tooLarge = err("Request Entity Too Large", "body too large");
  // Each kind of property body, one byte past the limit and far past it.
  struct Case {
    std::string method, target;
    size_t size;
    int status;
  } cases[] = {
      {"PUT", "/meta/big/p", kLimit + 1, 413},
      {"PUT", "/meta/big/p", 8 * kLimit, 413},
      {"POST", "/meta/big/_add/p", kLimit + 1, 413},
      {"PUT", "/meta/big/p", kLimit, 200},
  };
  // The refused rows come first, since each expects an empty database; the accepted row leaves a
  // key and must stay last.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + std::to_string(k.size));
    // A new connection for each row, so that none depends on what a refusal did to the one before.
    HttpClient conn(port_, 60s);
    HttpResponse r = conn.Do(k.method, k.target, std::string(k.size, 'x'));
    EXPECT_EQ(r.status, k.status);
    if (k.status == 413) {
      EXPECT_EQ(r.body, tooLarge);
      EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
    }
  }
  EXPECT_EQ(Cli("STRLEN file:big/p"), std::to_string(kLimit));

  // Without a length announced up front: chunks adding up to one byte too many.
  Cli("FLUSHALL");
  std::string chunked;
  for (size_t left = kLimit + 1; left > 0;) {
    // Splits the 1048577 bytes into ten chunks of 100000 and a last one of 48577, so the limit is
    // passed only within the final chunk.
    size_t n = std::min<size_t>(left, 100000);
    chunked += hex(n) + "\r\n" + std::string(n, 'y') + "\r\n";
    left -= n;
  }
  // The chunk of size zero ends the body, so the request is complete and is refused for its size
  // alone.
  chunked += "0\r\n\r\n";
  HttpClient conn(port_, 60s);
  HttpResponse r = conn.Do("PUT", "/meta/big/p", chunked, {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, tooLarge);
  EXPECT_EQ(DataKeys(), "0") << Cli("KEYS *");
}

// ---- request log ----

bool isDuration(const std::string& d) {
  // Accepts digits, an optional fraction and one unit, with nothing after it: "12ms" and "1.5ms"
  // pass, "1.50ms", "1.ms" and ".5ms" do not. A compound such as "1m2s" fails too, because "m2s"
  // is no known unit.
  size_t i = 0;
  while (i < d.size() && isdigit(static_cast<unsigned char>(d[i]))) i++;
  if (i == 0) return false;
  if (i < d.size() && d[i] == '.') {
    // Marks the first digit of the fraction; if `i` has not moved past it, the fraction is empty.
    size_t f = ++i;
    while (i < d.size() && isdigit(static_cast<unsigned char>(d[i]))) i++;
    if (i == f || d[i - 1] == '0') return false;  // no empty fraction, no trailing zeros
  }
  std::string unit = d.substr(i);
  // The two escaped bytes are the micro sign in UTF-8.
  return unit == "ns" || unit == "\xC2\xB5s" || unit == "ms" || unit == "s";
}

TEST_F(ApiProcessTest, RequestLogNamesMatchedRoutesOnly) {
  // Makes the paths of this test unlike any other in the log, which the service has been filling
  // since the suite began.
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(port_);
  // Not logged: router answers (404, 405, 301) and refusals before routing.
  EXPECT_EQ(Do("GET", "/nolog-" + tag).status, 404);
  EXPECT_EQ(Do("OPTIONS", "/meta/nolog-" + tag).status, 405);
  EXPECT_EQ(Do("GET", "/meta//nolog-" + tag).status, 301);
  EXPECT_EQ(Raw("GET /meta/nolog-" + tag + "%zz HTTP/1.1\r\nHost: x\r\n\r\n"), kBadRequestRaw);
  // Logged, handler errors included.
  EXPECT_EQ(Do("GET", "/meta/logged-" + tag).status, 404);
  // A line feed sent in a path cannot start a line of its own.
  EXPECT_EQ(Do("GET", "/meta/logged-" + tag + "%0Aforged-" + tag).status, 404);
  EXPECT_EQ(Do("GET", "/health").status, 200);
  // The requests that must not be logged went out before these, so waiting for the later lines
  // gives a wrong one time to appear before the log is read.
  ASSERT_TRUE(proc_->WaitForLog("[API] GET /meta/logged-" + tag + " ", 5s)) << proc_->Stderr();
  // The log shows the line feed as a backslash and an "n", so both halves of the path stand on one
  // line.
  ASSERT_TRUE(proc_->WaitForLog("[API] GET /meta/logged-" + tag + "\\nforged-" + tag + " ", 5s));
  ASSERT_TRUE(proc_->WaitForLog("[API] GET /health ", 5s));

  std::istringstream in(proc_->Stderr());
  int health = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.find("nolog-" + tag), std::string::npos) << line;
    EXPECT_EQ(line.find("[API] OPTIONS"), std::string::npos) << line;
    // Searching backwards from position 0 can match only at the start, so this fails just for a
    // line that begins with the forged text.
    EXPECT_NE(line.rfind("forged-" + tag, 0), 0u) << line;
    size_t at = line.find("[API] GET /health ");
    if (at == std::string::npos) continue;
    health++;
    // Everything after the path and its space must be the duration, so further text at the end of
    // the line would fail the check.
    std::string d = line.substr(at + std::string("[API] GET /health ").size());
    EXPECT_TRUE(isDuration(d)) << line;
  }
  // Keeps the loop from passing without having checked a single duration. The exact number is
  // open, because TearDown asks for health after every test as well.
  EXPECT_GE(health, 1);
}

}  // namespace
}  // namespace ondrel::testing
