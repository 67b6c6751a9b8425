// Entity tags and the conditions that use them, against the running binary with curl: file
// answers of /webdav and /file/{cid}, and the writes of PUT, COPY and MOVE that a failed
// If-Match or If-None-Match must leave undone.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

using Answer = HttpResponse;

// Single-quoted for the shell (the values here hold no single quote).
std::string q(const std::string& s) { return "'" + s + "'"; }

// A string literal cannot be a template argument, so the name that selects this suite's service is
// a named array with static storage.
constexpr char kETagProcessService[] = "etag";

// The helpers are static and work on the port_ and files_ they get from the base, which the tests
// share. Each test therefore keeps to its own directory (r, images, w, m), and a listing taken by
// names() shows that test's files only.
class ETagProcessTest : public SharedServiceTest<kETagProcessService> {
 protected:
  // The result already carries its shell quotes, so it goes straight into a command line. It does
  // not fit inside a header value, which is why the Destination headers below spell out the
  // address themselves.
  static std::string url(const std::string& path) {
    return q("http://127.0.0.1:" + std::to_string(port_) + path);
  }
  // curl -i with `args` before the URL of `path`; each header is "Name: value".
  static Answer curl(const std::string& method, const std::string& path,
                     const std::vector<std::string>& headers = {}, const std::string& args = "") {
    // -i puts the status line and headers into the output for ParseCurlOutput. -sS drops the
    // progress meter but keeps error messages, and 2>&1 below brings those into the same text, so
    // a failed transfer shows up there.
    std::string cmd = "curl -sS -i --max-time 60 ";
    // With -X HEAD curl would wait for the body that Content-Length announces and that never
    // comes; -I makes it stop after the headers.
    cmd += method == "HEAD" ? "-I " : "-X " + method + " ";
    // The quotes keep the shell from expanding the star in "If-None-Match: *" and from stripping
    // the double quotes that belong to a tag.
    for (const auto& h : headers) cmd += "-H " + q(h) + " ";
    cmd += args + " " + url(path) + " 2>&1";
    return ParseCurlOutput(RunCommand(cmd), method, path);
  }
  static Answer put(const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers = {}) {
    // --data-binary sends the text unchanged, but curl takes a leading "@" as a file name, so a
    // body must not start with one, nor hold a single quote.
    return curl("PUT", path, headers, "--data-binary " + q(body));
  }
  // A missing header gives "", and two missing tags would compare equal. Tests that rely on the
  // value first check it with isFileTag or for being non-empty.
  static std::string tagOf(const std::string& path) {
    return curl("HEAD", path).Header("Etag").value_or("");
  }
  // Reads from disk, past the service, so `rel` is relative to the files tree and has no /webdav
  // prefix.
  static std::string contents(const std::string& rel) {
    return ReadFile(files_->path() + "/" + rel);
  }
  // Names in a directory of the files tree, upload temporaries included.
  static std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files_->path() + "/" + rel)) {
      out.push_back(e.path().filename().string());
    }
    // The directory iterator promises no order; sorting lets the tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A strong tag of four lower-case hex numbers joined by "-".
bool isFileTag(const std::string& t) {
  // Nine characters are the minimum: two quotes, four digits and three dashes, as in "1-2-3-4".
  // The length test comes first because front() and back() need a non-empty string. A weak tag
  // fails here, since it starts with W.
  if (t.size() < 9 || t.front() != '"' || t.back() != '"') return false;
  int parts = 1;
  // True once the current number has a digit. A dash while it is false means an empty number, so
  // "1--2-3-4" is refused at its second dash.
  bool digit = false;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '-') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      digit = true;
    } else {
      return false;
    }
  }
  // The last number has no dash after it and is checked here: "11-2-3-" reaches four parts but
  // ends with `digit` false.
  return digit && parts == 4;
}

// GET and HEAD send one strong tag per content version, stable while the file stays, changed
// by a rewrite; the read conditions judge it with the precedence over the date conditions.
TEST_F(ETagProcessTest, WebdavReadsCarryTagAndHonourIt) {
  ASSERT_EQ(put("/webdav/r/a.txt", "0123456789").status, 201);
  Answer got = curl("GET", "/webdav/r/a.txt");
  ASSERT_EQ(got.status, 200) << got.raw;
  const std::string tag = got.Header("Etag").value_or("");
  EXPECT_TRUE(isFileTag(tag)) << got.raw;
  // Checks the raw text as well, so the spelling "Etag" and the single space after the colon are
  // fixed however Header() looks names up.
  EXPECT_NE(got.raw.find("\r\nEtag: " + tag + "\r\n"), std::string::npos) << got.raw;
  EXPECT_EQ(got.body, "0123456789");
  EXPECT_EQ(tagOf("/webdav/r/a.txt"), tag);
  EXPECT_EQ(curl("GET", "/webdav/r/a.txt").Header("Etag"), tag);
  const std::string lastModified = got.Header("Last-Modified").value_or("");

  struct Case {
    std::string what;
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string body;  // for GET
  };
  // One second after the epoch, so the file counts as modified since then. This date alone would
  // ask for a 200, and a 304 in the case using it can only come from the tag.
  const std::string before = "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT";
  // If-None-Match compares weakly, so W/ before the right tag still gives 304. If-Match and
  // If-Range compare strongly: the same weak form gives 412 for the first and the whole file for
  // the second. The range 2-4 includes both ends, hence "234".
  const std::vector<Case> cases = {
      {"If-None-Match tag", "GET", {"If-None-Match: " + tag}, 304, ""},
      {"If-None-Match tag on HEAD", "HEAD", {"If-None-Match: " + tag}, 304, ""},
      {"If-None-Match weak form", "GET", {"If-None-Match: W/" + tag}, 304, ""},
      {"If-None-Match in a list", "GET", {"If-None-Match: \"zz\", " + tag}, 304, ""},
      {"If-None-Match other tag", "GET", {"If-None-Match: \"zz\""}, 200, "0123456789"},
      {"If-None-Match decides over If-Modified-Since",
       "GET",
       {"If-None-Match: " + tag, before},
       304,
       ""},
      {"If-None-Match other tag skips If-Modified-Since",
       "GET",
       {"If-None-Match: \"zz\"", "If-Modified-Since: " + lastModified},
       200,
       "0123456789"},
      {"If-Match tag", "GET", {"If-Match: " + tag}, 200, "0123456789"},
      {"If-Match stale tag", "GET", {"If-Match: \"1-2-3-4\""}, 412, ""},
      {"If-Match weak form never matches", "GET", {"If-Match: W/" + tag}, 412, ""},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       {"If-Match: " + tag, "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT"},
       200,
       "0123456789"},
      {"If-Range tag", "GET", {"Range: bytes=2-4", "If-Range: " + tag}, 206, "234"},
      {"If-Range stale tag",
       "GET",
       {"Range: bytes=2-4", "If-Range: \"1-2-3-4\""},
       200,
       "0123456789"},
      {"If-Range weak form", "GET", {"Range: bytes=2-4", "If-Range: W/" + tag}, 200, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = curl(c.method, "/webdav/r/a.txt", c.headers);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.method == "GET") {
      EXPECT_EQ(a.body, c.body);
    }
    // A 304 must repeat both validators. Header() is compared as an optional, so a missing header
    // does not equal "" and cannot pass even if `lastModified` fell back to the empty string.
    if (c.status == 304) {
      EXPECT_EQ(a.Header("Etag"), tag) << a.raw;
      EXPECT_EQ(a.Header("Last-Modified"), lastModified) << a.raw;
      EXPECT_FALSE(a.Header("Content-Length")) << a.raw;
    }
    if (c.status == 206) {
      EXPECT_EQ(a.Header("Content-Range"), "bytes 2-4/10");
    }
  }

  // A rewrite gives a new tag; the old one no longer matches.
  ASSERT_EQ(put("/webdav/r/a.txt", "abcdefghij").status, 201);
  // Both versions are ten bytes long, so a tag that differed only by file size would fail here.
  const std::string next = tagOf("/webdav/r/a.txt");
  EXPECT_TRUE(isFileTag(next));
  EXPECT_NE(next, tag);
  EXPECT_EQ(curl("GET", "/webdav/r/a.txt", {"If-None-Match: " + tag}).status, 200);
  // With a stale If-Range the client must get the whole new file, not "cde", which it would
  // otherwise join to bytes of the old version.
  Answer whole = curl("GET", "/webdav/r/a.txt", {"Range: bytes=2-4", "If-Range: " + tag});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdefghij");

  // PROPFIND keeps its property set.
  Answer props = curl("PROPFIND", "/webdav/r/a.txt", {"Depth: 0"});
  EXPECT_EQ(props.status, 207);
  EXPECT_EQ(props.body.find("getetag"), std::string::npos) << props.body;
}

// The metadata record ties cid-e to images/p.jpg, so both addresses answer from one file and have
// to agree on its tag, its conditions and its ranges.
TEST_F(ETagProcessTest, FileByCIDCarriesTheSameTag) {
  ASSERT_EQ(put("/webdav/images/p.jpg", "not really a jpeg").status, 201);
  ASSERT_EQ(
      HttpDo(port_, "PUT", "/meta/e1", R"({"poster":"cid-e","posterPath":"images/p.jpg"})").status,
      200);
  Answer got = curl("GET", "/file/cid-e");
  ASSERT_EQ(got.status, 200) << got.raw;
  const std::string tag = got.Header("Etag").value_or("");
  EXPECT_TRUE(isFileTag(tag)) << got.raw;
  EXPECT_EQ(tag, tagOf("/webdav/images/p.jpg"));
  EXPECT_EQ(curl("HEAD", "/file/cid-e").Header("Etag"), tag);
  Answer notModified = curl("GET", "/file/cid-e", {"If-None-Match: " + tag});
  EXPECT_EQ(notModified.status, 304) << notModified.raw;
  EXPECT_EQ(notModified.Header("Etag"), tag);
  EXPECT_EQ(curl("GET", "/file/cid-e", {"If-Match: \"1-2-3-4\""}).status, 412);
  // Counting from 0, bytes 4 to 9 of "not really a jpeg" are "really".
  Answer part = curl("GET", "/file/cid-e", {"Range: bytes=4-9", "If-Range: " + tag});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "really");
  Answer stale = curl("GET", "/file/cid-e", {"Range: bytes=4-9", "If-Range: \"1-2-3-4\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "not really a jpeg");
}

// A PUT whose If-Match or If-None-Match fails is answered 412 and changes nothing: the old file
// stays and no temporary is left beside it.
TEST_F(ETagProcessTest, ConditionalPut) {
  ASSERT_EQ(put("/webdav/w/a.txt", "first").status, 201);
  const std::string tag = tagOf("/webdav/w/a.txt");
  // Without a tag the conditions built from it below would be headers with no value, and the cases
  // would prove nothing.
  ASSERT_FALSE(tag.empty());

  struct Case {
    std::string what;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  // Where no file exists every If-Match fails, the star included, since there is nothing to match.
  // Those two cases must not create none.txt either, which the listing of the directory shows.
  const std::vector<Case> refused = {
      {"create only, file there", "/webdav/w/a.txt", {"If-None-Match: *"}, 412},
      {"If-None-Match current tag", "/webdav/w/a.txt", {"If-None-Match: " + tag}, 412},
      {"If-Match stale tag", "/webdav/w/a.txt", {"If-Match: \"1-2-3-4\""}, 412},
      {"If-Match weak form", "/webdav/w/a.txt", {"If-Match: W/" + tag}, 412},
      {"If-Match star, nothing there", "/webdav/w/none.txt", {"If-Match: *"}, 412},
      {"If-Match tag, nothing there", "/webdav/w/none.txt", {"If-Match: " + tag}, 412},
  };
  // The cases run one after another on the same file. Each refusal has to leave it untouched, or
  // `tag` would be out of date for the next case and for the accepted upload further down.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Answer a = put(c.path, "second", c.headers);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(contents("w/a.txt"), "first");
    EXPECT_EQ(names("w"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(tagOf("/webdav/w/a.txt"), tag);
  }

  // The conditions that hold let the upload through.
  EXPECT_EQ(put("/webdav/w/b.txt", "new", {"If-None-Match: *"}).status, 201);
  EXPECT_EQ(contents("w/b.txt"), "new");
  EXPECT_EQ(put("/webdav/w/a.txt", "second", {"If-Match: " + tag}).status, 201);
  EXPECT_EQ(contents("w/a.txt"), "second");
  const std::string second = tagOf("/webdav/w/a.txt");
  EXPECT_NE(second, tag);
  // The lost update case: the same tag was good for the previous upload, which changed the file,
  // so using it a second time must fail.
  EXPECT_EQ(put("/webdav/w/a.txt", "third", {"If-Match: " + tag}).status, 412);
  EXPECT_EQ(contents("w/a.txt"), "second");
  EXPECT_EQ(put("/webdav/w/a.txt", "third", {"If-Match: *"}).status, 201);
  EXPECT_EQ(put("/webdav/w/a.txt", "fourth", {"If-None-Match: \"1-2-3-4\""}).status, 201);
  EXPECT_EQ(contents("w/a.txt"), "fourth");
  EXPECT_EQ(names("w"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// COPY and MOVE judge the request's If-Match and If-None-Match against the destination.
TEST_F(ETagProcessTest, ConditionalCopyAndMoveDestination) {
  ASSERT_EQ(put("/webdav/m/src.txt", "source").status, 201);
  ASSERT_EQ(put("/webdav/m/dst.txt", "target").status, 201);
  const std::string dstTag = tagOf("/webdav/m/dst.txt");
  const std::string dest =
      "Destination: http://127.0.0.1:" + std::to_string(port_) + "/webdav/m/dst.txt";
  for (const std::string& method : std::vector<std::string>{"COPY", "MOVE"}) {
    // The last condition tells the two files apart: the source has another tag, so it would hold
    // there, and only a check against the destination gives 412.
    const std::vector<std::string> conds = {"If-None-Match: *", "If-Match: \"1-2-3-4\"",
                                            "If-None-Match: " + dstTag};
    for (const std::string& cond : conds) {
      SCOPED_TRACE(method + " " + cond);
      Answer a = curl(method, "/webdav/m/src.txt", {dest, cond});
      EXPECT_EQ(a.status, 412) << a.raw;
      EXPECT_EQ(contents("m/dst.txt"), "target");
      // A refused MOVE must not have removed its source, and the next round needs it too.
      EXPECT_EQ(contents("m/src.txt"), "source");
      EXPECT_EQ(names("m"), (std::vector<std::string>{"dst.txt", "src.txt"}));
    }
  }
  EXPECT_EQ(curl("COPY", "/webdav/m/src.txt", {dest, "If-Match: " + dstTag}).status, 201);
  EXPECT_EQ(contents("m/dst.txt"), "source");
  // After the COPY both files hold "source". New text in the source lets the check after the MOVE
  // show that the content really came over.
  ASSERT_EQ(put("/webdav/m/src.txt", "moved").status, 201);
  EXPECT_EQ(curl("MOVE", "/webdav/m/src.txt", {dest, "If-Match: *"}).status, 201);
  EXPECT_EQ(contents("m/dst.txt"), "moved");
  EXPECT_EQ(names("m"), std::vector<std::string>{"dst.txt"});
  // Create only: a destination that is not there yet.
  ASSERT_EQ(put("/webdav/m/src.txt", "again").status, 201);
  const std::string fresh =
      "Destination: http://127.0.0.1:" + std::to_string(port_) + "/webdav/m/fresh.txt";
  // The source exists, so the star would fail if it were judged there. The 201 shows that only the
  // absent destination counts.
  EXPECT_EQ(curl("MOVE", "/webdav/m/src.txt", {fresh, "If-None-Match: *"}).status, 201);
  EXPECT_EQ(contents("m/fresh.txt"), "again");
}

}  // namespace
}  // namespace ondrel::testing
