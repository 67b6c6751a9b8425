// The WebDAV handler behind the real router and HTTP server, over a real files directory.

#include "webdav/handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/test_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "webdav/files.h"
#include "webdav/paths.h"

namespace ondrel::webdav {
namespace {

using ondrel::testing::HttpClient;
using ondrel::testing::HttpDo;
using ondrel::testing::HttpResponse;
using ondrel::testing::ReadFile;
using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A printf format with one `%s` for the lock scope, so a literal percent sign added here would
// have to be doubled. The owner uses the `D:` prefix, which the lock answer writes back as a
// default namespace instead.
constexpr const char* kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:%s/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

// Fills in `exclusive` or `shared`. The result is roughly 190 characters, well inside the buffer;
// snprintf would cut a longer template silently and leave broken XML.
std::string lockBody(const char* scope) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kLockBody, scope);
  return buf;
}

// Requests travel over a loopback connection through the test server and the router to the
// handler, while the tests look at the disk directly. Tests may also call the handler's delegate
// or the functions in `files` to see state or timing that HTTP doesn't show.
class WebdavHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served directory lies one level below the temporary root, so anything written outside it
    // still falls under root_, where Tree() sees it.
    cfg_.FilesPath = root_.path() + "/files";
    fs::create_directories(cfg_.FilesPath);
    // limits_ is read here, in SetUp, so a derived fixture has to change it in its constructor; a
    // change in the test body would come after the handler was made.
    handler_ = Handler::NewHandler(cfg_, limits_);
    auto h = [this](http::ResponseWriter& w, http::Request& r) { handler_->ServeHTTP(w, r); };
    // Registered with and without the final slash, since clients address the root in both forms
    // and the tests expect the same answer for each.
    router_.HandlePrefix("/webdav/", h);
    router_.HandlePrefix("/webdav", h);
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.Serve(w, r); });
  }
  // The server goes first because its callback reaches router_ and handler_ through `this`.
  void TearDown() override { server_.reset(); }

  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& body = "", const Headers& headers = {}) {
    return HttpDo(server_->port(), method, target, body, headers);
  }
  // Maps a name relative to the served directory to its path on the host; the tests use it to
  // prepare and inspect files without going through HTTP.
  std::string F(const std::string& rel) const { return cfg_.FilesPath + "/" + rel; }
  // Everything below the test's directory (files and their neighbours), for "nothing else
  // changed" checks.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_.path())) {
      out.push_back(fs::relative(e.path(), root_.path()).string());
    }
    // Directory iteration has no defined order, so the list is sorted to make two snapshots
    // comparable. It holds names, not contents, and links to directories are listed but not
    // entered; tests that care about contents read the files as well.
    std::sort(out.begin(), out.end());
    return out;
  }
  void SetMTime(const std::string& p, time_t t) {
    // The first element is the access time and the second the modification time. With
    // AT_SYMLINK_NOFOLLOW a link gets its own time and its target keeps the old one.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Sends `raw`, ends the sending side and reads until the server closes.
  std::string brokenUpload(const std::string& raw) {
    int fd = ondrel::testing::ConnectLoopback(server_->port(), std::chrono::seconds(60));
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error,
    // where SIGPIPE would end the whole test process.
    EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    ::shutdown(fd, SHUT_WR);
    // The loop ends when the server closes or when recv fails, so an empty result means that no
    // answer was sent before the end.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  }

  TempDir root_{"ondrel-webdav"};
  config::Config cfg_;
  Limits limits_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  // Declared last and therefore destroyed first, before the router and handler that its callback
  // uses.
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(WebdavHandlerTest, DirectoryListingsAsJSON) {
  auto empty = Do("GET", "/webdav/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  // An empty directory is the JSON value null, not an empty array; clients see this exact body.
  EXPECT_EQ(empty.body, "null\n");

  WriteFile(F("b.txt"), "hello");
  WriteFile(F("empty"), "");
  fs::create_directory(F("dir"));
  fs::create_symlink("dir", F("link"));
  // Times are set once the entries exist, because creating or writing them would move the times
  // again. 1714564800 is 2024-05-01T12:00:00Z, and the link is one second later so that its own
  // time can be told from that of the directory it points to.
  for (auto n : {"b.txt", "empty", "dir"}) SetMTime(F(n), 1714564800);
  SetMTime(F("link"), 1714564801);
  for (auto target : {"/webdav", "/webdav/"}) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    // The size of a directory depends on the file system, so the expected value is read from the
    // disk. For the link, lstat gives the size of the link itself.
    struct stat st {};
    ::stat(F("dir").c_str(), &st);
    struct stat lst {};
    ::lstat(F("link").c_str(), &lst);
    // Entries come in name order. The size key is left out for the empty file, and the link is
    // described as itself: type file, with its own time and size, although it points to a
    // directory.
    EXPECT_EQ(r.body,
              "[{\"name\":\"b.txt\",\"type\":\"file\",\"mtime\":\"2024-05-01T12:00:00Z\","
              "\"size\":5},"
              "{\"name\":\"dir\",\"type\":\"directory\",\"mtime\":\"2024-05-01T12:00:00Z\","
              "\"size\":" +
                  std::to_string(st.st_size) +
                  "},"
                  "{\"name\":\"empty\",\"type\":\"file\",\"mtime\":\"2024-05-01T12:00:00Z\"},"
                  "{\"name\":\"link\",\"type\":\"file\",\"mtime\":\"2024-05-01T12:00:01Z\","
                  "\"size\":" +
                  std::to_string(lst.st_size) + "}]\n")
        << target;
  }
  EXPECT_EQ(Do("GET", "/webdav/dir").body, "null\n");
  EXPECT_EQ(Do("GET", "/webdav/link/").body, "null\n");  // a link is followed on lookup
  auto missing = Do("GET", "/webdav/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found\n");
  // Nine characters of text and the newline.
  EXPECT_EQ(missing.Header("Content-Length"), "10");
}

TEST_F(WebdavHandlerTest, ReadsFilesWithRangesAndRefusesNonRegularFiles) {
  WriteFile(F("a.txt"), "0123456789");
  auto whole = Do("GET", "/webdav/a.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(whole.Header("Last-Modified").has_value());
  // Both ends of a byte range are inclusive, so 2-4 selects three bytes.
  auto part = Do("GET", "/webdav/a.txt", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  // Sent by hand because a HEAD answer announces ten bytes of content and then sends none; a
  // reader that waited for them would hang.
  HttpClient c(server_->port());
  c.SendRaw("HEAD /webdav/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.ReadResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");

  // A named pipe without a writer must neither block the request nor be read.
  ASSERT_EQ(::mkfifo(F("pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until some process opens it for writing. The time
  // limit covers both requests, the read and the copy.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do("GET", "/webdav/pipe").status, 404);
  EXPECT_EQ(Do("COPY", "/webdav/pipe", "", {{"Destination", "/webdav/p2"}}).status, 500);
  EXPECT_FALSE(fs::exists(F("p2")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(WebdavHandlerTest, PutCreatesParentsAndReplacesWholeFiles) {
  // The parents `new` and `new/dir` don't exist yet and are made by the PUT. The status is 201
  // here and also below, where the file is replaced.
  auto r = Do("PUT", "/webdav/new/dir/file.txt", "body");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(ReadFile(F("new/dir/file.txt")), "body");

  ASSERT_EQ(::chmod(F("new/dir/file.txt").c_str(), 0600), 0);
  // Three full buffers and 17 bytes more, so the body takes several rounds and ends in a partly
  // filled one.
  std::string big(3 * Handler::kBufferSize + 17, 'x');
  EXPECT_EQ(Do("PUT", "/webdav/new/dir/file.txt", big).status, 201);
  EXPECT_EQ(ReadFile(F("new/dir/file.txt")), big);
  struct stat st {};
  ::stat(F("new/dir/file.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a replaced file keeps its permissions

  fs::create_directory(F("adir"));
  auto dir = Do("PUT", "/webdav/adir", "x");
  EXPECT_EQ(dir.status, 500);
  EXPECT_EQ(dir.body, "open /adir: is a directory\n");

  // The parent of the target is a regular file, so making the parents fails, and the message names
  // that parent, not the requested file.
  WriteFile(F("plain"), "x");
  auto under = Do("PUT", "/webdav/plain/sub.txt", "x");
  EXPECT_EQ(under.status, 500);
  EXPECT_EQ(under.body, "mkdir /plain: not a directory\n");
}

// The operating system's texts keep their form, but name files as the client does: relative to
// the files directory, whose place on the host stays hidden.
// A PUT's answer carries the validators of the version it stored: the same as a GET of it then
// shows; a refused PUT carries none.
TEST_F(WebdavHandlerTest, PutAnswersWithTheStoredVersionsValidators) {
  auto put = Do("PUT", "/webdav/v/a.txt", "first");
  ASSERT_EQ(put.status, 201);
  auto get = Do("GET", "/webdav/v/a.txt");
  ASSERT_TRUE(put.Header("Etag").has_value());
  EXPECT_EQ(put.Header("Etag"), get.Header("Etag"));
  EXPECT_EQ(put.Header("Last-Modified"), get.Header("Last-Modified"));
  auto again = Do("PUT", "/webdav/v/a.txt", "second");
  // Last-Modified counts whole seconds and may be equal for two quick writes, so it is the Etag
  // that has to tell the versions apart.
  EXPECT_NE(again.Header("Etag"), put.Header("Etag"));
  EXPECT_EQ(again.Header("Etag"), Do("HEAD", "/webdav/v/a.txt").Header("Etag"));
  // `If-None-Match: *` asks for the write to happen only if nothing is there; the file exists, so
  // the answer is 412 and no validators of a stored version can be given.
  auto refused = Do("PUT", "/webdav/v/a.txt", "third", {{"If-None-Match", "*"}});
  EXPECT_EQ(refused.status, 412);
  EXPECT_FALSE(refused.Header("Etag").has_value());
}

TEST_F(WebdavHandlerTest, ServerErrorsNameFilesRelativeToTheFilesDirectory) {
  fs::create_directories(F("adir/full"));
  WriteFile(F("adir/full/in.txt"), "in");
  WriteFile(F("plain"), "p");
  WriteFile(F("src.txt"), "s");
  // The cases share one tree and run in order, which works because each is refused and leaves the
  // tree as it was. The rename texts come from the system call: a file can't replace a directory,
  // and a directory can't be moved below itself.
  struct Case {
    std::string method, target, destination, body;
  } cases[] = {
      {"PUT", "/webdav/adir", "", "open /adir: is a directory\n"},
      {"PUT", "/webdav/", "", "open /: is a directory\n"},
      {"PUT", "/webdav/plain/sub.txt", "", "mkdir /plain: not a directory\n"},
      {"MKCOL", "/webdav/plain/sub", "", "mkdir /plain: not a directory\n"},
      {"COPY", "/webdav/src.txt", "/webdav/plain/x", "mkdir /plain: not a directory\n"},
      {"COPY", "/webdav/src.txt", "/webdav/adir", "open /adir: is a directory\n"},
      {"MOVE", "/webdav/src.txt", "/webdav/adir/full",
       "rename /src.txt /adir/full: is a directory\n"},
      {"MOVE", "/webdav/adir", "/webdav/adir/full/deeper",
       "rename /adir /adir/full/deeper: invalid argument\n"},
  };
  for (const auto& c : cases) {
    Headers h;
    // The header is left out for methods that have no destination, rather than sent empty.
    if (!c.destination.empty()) h.push_back({"Destination", c.destination});
    auto r = Do(c.method, c.target, "x", h);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // A separate check that the temporary root's host path doesn't appear anywhere in the text, so
    // a failure shows a leaked path plainly.
    EXPECT_EQ(r.body.find(root_.path()), std::string::npos) << r.body;
  }
  EXPECT_EQ(ReadFile(F("src.txt")), "s");
  EXPECT_EQ(ReadFile(F("adir/full/in.txt")), "in");
}

// HideRoot only touches whole paths under the files directory.
TEST(WebdavHideRoot, RewritesOnlyPathsUnderTheRoot) {
  // A match has to begin where a path begins and end at a component boundary: `/filesystem/a`
  // shares only letters with `/files`, and in `/srv/files/a` the root sits in the middle. The root
  // itself becomes `/`, a trailing slash on the root makes no difference, and a root of `/` leaves
  // the text alone.
  struct Case {
    std::string root, text, want;
  } cases[] = {
      {"/files", "open /files/a b: no such file", "open /a b: no such file"},
      {"/files/", "open /files: is a directory", "open /: is a directory"},
      {"/files", "rename /files/a /files/b/c: invalid argument",
       "rename /a /b/c: invalid argument"},
      {"/files", "open /filesystem/a: x", "open /filesystem/a: x"},
      {"/files", "open /srv/files/a: x", "open /srv/files/a: x"},
      {"/files", "/files/a: x", "/a: x"},
      {"/", "open /a: x", "open /a: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideRoot(c.root, c.text), c.want) << c.text;
}

// Overwrite: F keeps an existing destination (412, nothing changes); T or no header replaces it.
TEST_F(WebdavHandlerTest, OverwriteFalseKeepsAnExistingDestination) {
  for (std::string method : {"COPY", "MOVE"}) {
    // The flag is accepted in either case.
    for (std::string flag : {"F", "f"}) {
      SCOPED_TRACE(method + " Overwrite: " + flag);
      WriteFile(F("src.txt"), "source");
      WriteFile(F("dst.txt"), "destination");
      // Creating a directory that is already there is no error, so `dir` may stay between rounds.
      // Creating a link that exists throws, which is why `dangling` is removed at the end of a
      // round.
      fs::create_directory(F("dir"));
      fs::create_symlink("nowhere", F("dangling"));
      auto before = Tree();
      // The dangling link counts as an existing destination even though its target is missing; a
      // check that followed links would take the name for free and replace the link.
      for (std::string dest : {"/webdav/dst.txt", "/webdav/dir", "/webdav/dangling"}) {
        auto r = Do(method, "/webdav/src.txt", "", {{"Destination", dest}, {"Overwrite", flag}});
        EXPECT_EQ(r.status, 412) << dest;
        EXPECT_EQ(r.body, "Destination exists\n") << dest;
      }
      EXPECT_EQ(Tree(), before);
      EXPECT_EQ(ReadFile(F("src.txt")), "source");
      EXPECT_EQ(ReadFile(F("dst.txt")), "destination");
      // A missing destination is made as without the header.
      auto fresh = Do(method, "/webdav/src.txt", "",
                      {{"Destination", "/webdav/new/fresh.txt"}, {"Overwrite", flag}});
      EXPECT_EQ(fresh.status, 201);
      EXPECT_EQ(ReadFile(F("new/fresh.txt")), "source");
      // A copy keeps its source and a move doesn't, so the source is written again at the start of
      // the next round.
      EXPECT_EQ(fs::exists(F("src.txt")), method == "COPY");
      // Without this the next round would find `new/fresh.txt` in place and get 412 in place of
      // 201.
      fs::remove_all(F("new"));
      fs::remove(F("dangling"));
    }
    // T, and no header at all, replace as before.
    for (Headers extra : {Headers{{"Overwrite", "T"}}, Headers{}}) {
      // Both files are written anew, since the previous pass may have moved the source away and
      // has replaced the destination.
      WriteFile(F("src.txt"), "source");
      WriteFile(F("dst.txt"), "destination");
      extra.push_back({"Destination", "/webdav/dst.txt"});
      EXPECT_EQ(Do(method, "/webdav/src.txt", "", extra).status, 201) << method;
      EXPECT_EQ(ReadFile(F("dst.txt")), "source") << method;
    }
  }
  // A copy onto itself is refused as without the header.
  WriteFile(F("self.txt"), "self");
  // The destination exists and Overwrite is F, yet the answer is 403 and not 412: the test for
  // source and destination being the same comes first.
  auto self =
      Do("COPY", "/webdav/self.txt", "", {{"Destination", "/webdav/self.txt"}, {"Overwrite", "F"}});
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(ReadFile(F("self.txt")), "self");
  // A missing source is still 404 first.
  auto missing =
      Do("MOVE", "/webdav/nope", "", {{"Destination", "/webdav/dst.txt"}, {"Overwrite", "F"}});
  EXPECT_EQ(missing.status, 404);
}

// Writes that may only create (If-None-Match: *, Overwrite: F) keep a destination that another
// writer made after their checks: the rename into place refuses to replace it.
TEST_F(WebdavHandlerTest, CreateOnlyWritesKeepWhatAnotherWriterMadeMeanwhile) {
  // The whole sequence runs once against a regular file and once against a link that leads
  // nowhere. The second shows that the refusal looks at the name itself and not at what a link
  // resolves to.
  const std::vector<std::string> kThere = {"file", "dangling link"};
  for (const std::string& there : kThere) {
    SCOPED_TRACE(there);
    // Plays the other writer: puts something under the name at a moment the test chooses, between
    // the start of an operation and its rename into place.
    auto theirs = [&](const std::string& p) {
      if (there == "file") {
        WriteFile(p, "theirs");
      } else {
        fs::create_symlink("nowhere", p);
      }
    };
    // For the link it is enough that a link is still there, since a replacement would have left a
    // regular file under the name.
    auto kept = [&](const std::string& p) {
      return there == "file" ? ReadFile(p) == "theirs" : fs::is_symlink(p);
    };
    // An upload (PUT) whose target appears after the check.
    files::Upload up;
    // The upload is opened and filled before the other writer acts, so the conflict can only show
    // in Commit. Passing true as the last argument asks for create-only behaviour, here and in
    // Rename and CopyFile.
    ASSERT_TRUE(up.Open(F("put.txt")).ok());
    ASSERT_TRUE(up.Write("mine").ok());
    theirs(F("put.txt"));
    EXPECT_TRUE(up.Commit(nullptr, true).Is(ErrorCode::kConflict));
    EXPECT_TRUE(kept(F("put.txt")));
    // A move.
    WriteFile(F("src.txt"), "source");
    theirs(F("moved.txt"));
    EXPECT_TRUE(files::Rename(F("src.txt"), F("moved.txt"), true).Is(ErrorCode::kConflict));
    EXPECT_TRUE(kept(F("moved.txt")));
    EXPECT_EQ(ReadFile(F("src.txt")), "source");
    // A copy whose destination appears while its bytes are copied.
    auto copied = files::CopyFile(
        F("src.txt"), F("copied.txt"), {},
        [&] {
          // The callback runs while the copy is under way, after the point where the destination
          // could have been seen. Returning true lets the copy go on to its rename.
          theirs(F("copied.txt"));
          return true;
        },
        true);
    // CopyFile reports a destination that got in the way as a successful result holding false,
    // whereas Commit and Rename return a kConflict error. Callers have to look at both the status
    // and the value.
    ASSERT_TRUE(copied.ok());
    EXPECT_FALSE(*copied);
    EXPECT_TRUE(kept(F("copied.txt")));
    // No temporary is left behind, and nothing else changed.
    EXPECT_EQ(Tree(), (std::vector<std::string>{"files", "files/copied.txt", "files/moved.txt",
                                                "files/put.txt", "files/src.txt"}));
    // Clears the names for the next round; fs::remove takes away a link itself, so the dangling
    // ones go too.
    for (const char* n : {"put.txt", "moved.txt", "copied.txt", "src.txt"}) fs::remove(F(n));
  }
  // Where nothing is there, they create as usual.
  WriteFile(F("src.txt"), "source");
  EXPECT_TRUE(files::Rename(F("src.txt"), F("fresh.txt"), true).ok());
  EXPECT_EQ(ReadFile(F("fresh.txt")), "source");
  files::Upload up;
  ASSERT_TRUE(up.Open(F("new.txt")).ok());
  ASSERT_TRUE(up.Write("mine").ok());
  EXPECT_TRUE(up.Commit(nullptr, true).ok());
  EXPECT_EQ(ReadFile(F("new.txt")), "mine");
  // Through HTTP: PUT with If-None-Match: * creates once, then answers 412.
  EXPECT_EQ(Do("PUT", "/webdav/once.txt", "first", {{"If-None-Match", "*"}}).status, 201);
  // The refusal must leave the first content in place, which the next line reads back from disk.
  EXPECT_EQ(Do("PUT", "/webdav/once.txt", "second", {{"If-None-Match", "*"}}).status, 412);
  EXPECT_EQ(ReadFile(F("once.txt")), "first");
}

// Names of the exact form of an upload's temporary file, and look-alikes a user may own.
constexpr const char* kStaleUpload = ".x.upload-0123456789abcdef";
// The exact form is a dot, the target's name, `.upload-` and sixteen lower-case hex digits. Each
// entry breaks one part of it, so a looser pattern would hide or delete a user's own file and fail
// the tests below.
const std::vector<std::string> kLookAlikes = {
    ".x.upload-0123456789ABCDEF",   // upper case
    "x.upload-0123456789abcdef",    // no leading dot
    ".x.upload-0123456789abcde",    // one digit short
    ".x.upload-0123456789abcdef0",  // one digit more
    ".x.upload-0123456789abcdeg",   // not hex
    ".upload-0123456789abcdef",     // no target name
    ".x.uploaded-0123456789abcd",
};

TEST_F(WebdavHandlerTest, UploadTemporariesAreNotListed) {
  fs::create_directory(F("d"));
  WriteFile(F("d/") + kStaleUpload, "partial");
  for (const auto& n : kLookAlikes) WriteFile(F("d/") + n, "mine");
  std::string json = Do("GET", "/webdav/d").body;
  std::string xml = Do("PROPFIND", "/webdav/d", "", {{"Depth", "1"}}).body;
  // The closing quote matters: the look-alike with one digit more begins with the same text as the
  // temporary and is in the listing. The XML search ends in `<` for the same reason.
  EXPECT_EQ(json.find("\"name\":\"" + std::string(kStaleUpload) + "\""), std::string::npos) << json;
  EXPECT_EQ(xml.find("/webdav/d/" + std::string(kStaleUpload) + "<"), std::string::npos) << xml;
  for (const auto& n : kLookAlikes) {
    EXPECT_NE(json.find("\"name\":\"" + n + "\""), std::string::npos) << n;
    EXPECT_NE(xml.find("<D:href>/webdav/d/" + n + "</D:href>"), std::string::npos) << n;
  }
  // Only temporaries in a directory: an empty listing is still null.
  fs::create_directory(F("only"));
  // Temporaries have to be dropped before the listing is judged empty, or the body would be
  // something other than null.
  WriteFile(F("only/") + kStaleUpload, "partial");
  EXPECT_EQ(Do("GET", "/webdav/only").body, "null\n");
}

TEST_F(WebdavHandlerTest, StartRemovesLeftoverUploadsOnly) {
  fs::create_directories(F("a/b"));
  // The same names at three depths, the empty string being the served directory itself, so the
  // sweep has to descend.
  for (std::string dir : {"", "a/", "a/b/"}) {
    WriteFile(F(dir + kStaleUpload), "partial");
    for (const auto& n : kLookAlikes) WriteFile(F(dir + n), "mine");
  }
  // A directory of the temporary's form is not a temporary; a link out is not followed.
  fs::create_directory(F(".d.upload-00000000000000aa"));
  // A neighbour of the served directory, reached through the link `out`. A sweep that followed the
  // link would delete a file that isn't the handler's.
  fs::create_directory(root_.path() + "/outside");
  WriteFile(root_.path() + "/outside/" + kStaleUpload, "not ours");
  fs::create_directory_symlink(root_.path() + "/outside", F("out"));
  // A link with a temporary's name: the form alone isn't enough for removal, the entry has to be a
  // regular file as well.
  fs::create_symlink("nowhere", F(".l.upload-00000000000000bb"));
  // An upload under way (in this process) keeps its file.
  files::Upload running;
  // Its temporary file already lies in `a`, next to the leftover one, and has the same form.
  // Telling them apart takes knowledge of the uploads open in this process.
  ASSERT_TRUE(running.Open(F("a/running.txt")).ok());

  // A second handler over the same directory stands in for a restart, while the fixture's own
  // handler goes on serving.
  auto restarted = Handler::NewHandler(cfg_);
  // The checks below need the finished sweep; without the wait they could look at files that are
  // still to be removed.
  restarted->WaitStartupSweep();
  for (std::string dir : {"", "a/", "a/b/"}) {
    EXPECT_FALSE(fs::exists(F(dir + kStaleUpload))) << dir;
    for (const auto& n : kLookAlikes) EXPECT_EQ(ReadFile(F(dir + n)), "mine") << dir << n;
  }
  EXPECT_TRUE(fs::is_directory(F(".d.upload-00000000000000aa")));
  EXPECT_TRUE(fs::is_symlink(F(".l.upload-00000000000000bb")));
  EXPECT_EQ(ReadFile(root_.path() + "/outside/" + kStaleUpload), "not ours");
  // The look-alikes in `a` don't count as temporaries and the leftover one is gone, so just the
  // open upload's file is left.
  int temps = 0;
  for (auto& e : fs::directory_iterator(F("a"))) {
    if (files::IsUploadTemp(e.path().filename().string())) ++temps;
  }
  EXPECT_EQ(temps, 1);  // the running upload's
  // Finishing the upload shows that its file still has its name: Commit couldn't move it into
  // place if the sweep had unlinked it.
  ASSERT_TRUE(running.Write("done").ok());
  ASSERT_TRUE(running.Commit().ok());
  EXPECT_EQ(ReadFile(F("a/running.txt")), "done");
}

TEST_F(WebdavHandlerTest, BrokenUploadLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(F("keep.txt"), "the good content");
  auto before = Tree();
  // Once over an existing file and once for a new name. The request announces 100000 bytes but
  // delivers the seven of `partial` before the end of the stream, so the body is cut short and
  // must not be committed.
  for (std::string target : {"/webdav/keep.txt", "/webdav/fresh.txt"}) {
    // The client sends part of the body and ends its side; the server's answer (or close)
    // shows that the handler is done.
    std::string answer = brokenUpload(
        "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npartial");
    // Both outcomes are accepted, a 500 or a close without an answer; what counts is the state of
    // the directory.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 500")) << answer;
    // The tree was recorded before the first request, so this catches a leftover temporary as well
    // as a `fresh.txt` made from half a body.
    EXPECT_EQ(Tree(), before) << target;
  }
  EXPECT_EQ(ReadFile(F("keep.txt")), "the good content");
  EXPECT_EQ(Do("GET", "/webdav/keep.txt").body, "the good content");
}

TEST_F(WebdavHandlerTest, MkcolAndDelete) {
  // The missing parents `a` and `a/b` are made too, where plain WebDAV would answer 409. The
  // request body is ignored.
  EXPECT_EQ(Do("MKCOL", "/webdav/a/b/c", "ignored body").status, 201);
  EXPECT_TRUE(fs::is_directory(F("a/b/c")));
  auto again = Do("MKCOL", "/webdav/a/b");
  EXPECT_EQ(again.status, 405);
  EXPECT_EQ(again.body, "Already exists\n");
  WriteFile(F("a/b/c/f.txt"), "x");

  // Removes the directory with its contents in one request and leaves the parent `a` alone.
  EXPECT_EQ(Do("DELETE", "/webdav/a/b").status, 204);
  EXPECT_FALSE(fs::exists(F("a/b")));
  EXPECT_TRUE(fs::exists(F("a")));
  auto gone = Do("DELETE", "/webdav/a/b");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Not found\n");
  // The served directory itself can't be deleted, in either spelling.
  for (auto root : {"/webdav/", "/webdav"}) {
    EXPECT_EQ(Do("DELETE", root).status, 405) << root;
  }
  EXPECT_TRUE(fs::exists(F("a")));
  // A link is removed, never what it points to.
  fs::create_directory(root_.path() + "/outside");
  WriteFile(root_.path() + "/outside/o.txt", "o");
  // Following the link here would empty a directory outside the served one, so the file behind it
  // is checked after the DELETE.
  fs::create_directory_symlink(root_.path() + "/outside", F("out"));
  EXPECT_EQ(Do("DELETE", "/webdav/out").status, 204);
  EXPECT_EQ(ReadFile(root_.path() + "/outside/o.txt"), "o");
}

TEST_F(WebdavHandlerTest, CopyAndMoveDestinations) {
  WriteFile(F("src.txt"), "content");
  auto none = Do("MOVE", "/webdav/src.txt");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "Destination header required\n");
  // Three spellings of one destination.
  for (std::string dest : {"http://elsewhere:81/webdav/x.txt", "/webdav/x.txt", "/x.txt"}) {
    // Removed first so that a pass proves this spelling created the file and not the one before.
    // On the first pass there is nothing to remove, which is no error.
    fs::remove(F("x.txt"));
    auto r = Do("COPY", "/webdav/src.txt", "", {{"Destination", dest}});
    EXPECT_EQ(r.status, 201) << dest;
    EXPECT_EQ(ReadFile(F("x.txt")), "content") << dest;
  }
  EXPECT_EQ(
      Do("COPY", "/webdav/src.txt", "", {{"Destination", "/webdav/with%20blank/y.txt"}}).status,
      201);
  EXPECT_EQ(ReadFile(F("with blank/y.txt")), "content");
  // Climbing and encoded climbing stay inside; so does a URL of another host without /webdav.
  auto before = Tree();
  // The first three resolve to the served directory itself, since `..` can't rise above it, so
  // `/webdav/../../../esc1` becomes `files/esc1`. The last has no `/webdav` part and is taken as a
  // plain path, its double slash merged into one: `files/http:/other/esc4`.
  for (std::string dest : {"/webdav/../../../esc1", "/webdav/%2e%2e/%2E%2E/esc2",
                           "/webdav/..%2f..%2fesc3", "http://other/esc4"}) {
    EXPECT_EQ(Do("COPY", "/webdav/src.txt", "", {{"Destination", dest}}).status, 201) << dest;
  }
  EXPECT_TRUE(fs::exists(F("esc1")));
  EXPECT_TRUE(fs::exists(F("esc2")));
  EXPECT_TRUE(fs::exists(F("esc3")));
  EXPECT_TRUE(fs::exists(F("http:/other/esc4")));
  // The temporary root must still hold just the served directory; a file that had climbed out
  // would appear beside it.
  for (auto& e : fs::directory_iterator(root_.path())) {
    EXPECT_EQ(e.path().filename(), "files");
  }
  // `%zz` isn't a valid percent escape, so the destination can't be decoded and the request is
  // refused as malformed.
  EXPECT_EQ(Do("COPY", "/webdav/src.txt", "", {{"Destination", "/webdav/bad%zz"}}).status, 400);
  auto self = Do("COPY", "/webdav/src.txt", "", {{"Destination", "/webdav/src.txt"}});
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(ReadFile(F("src.txt")), "content");
  fs::create_directory(F("d"));
  // COPY doesn't handle directories: it answers 500 and makes nothing at the destination, while
  // MOVE carries a whole directory further down.
  EXPECT_EQ(Do("COPY", "/webdav/d", "", {{"Destination", "/webdav/d2"}}).status, 500);
  EXPECT_FALSE(fs::exists(F("d2")));
  auto missing = Do("MOVE", "/webdav/nope", "", {{"Destination", "/webdav/x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Source not found\n");

  // MOVE replaces an existing file and carries directories.
  WriteFile(F("d/in.txt"), "in");
  EXPECT_EQ(Do("MOVE", "/webdav/src.txt", "", {{"Destination", "/webdav/x.txt"}}).status, 201);
  EXPECT_FALSE(fs::exists(F("src.txt")));
  // The parent `e` doesn't exist and is made by the move.
  EXPECT_EQ(Do("MOVE", "/webdav/d", "", {{"Destination", "/webdav/e/f"}}).status, 201);
  EXPECT_EQ(ReadFile(F("e/f/in.txt")), "in");
}

TEST_F(WebdavHandlerTest, PropfindExactBody) {
  fs::create_directory(F("sub"));
  WriteFile(F("sub/deeper.txt"), "x");
  WriteFile(F("a b&c.txt"), "12345");
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT. The directories' times are set after their
  // contents are written, because adding an entry changes a directory's own time.
  SetMTime(F("sub"), 784111777);
  SetMTime(F("a b&c.txt"), 784111777);
  SetMTime(cfg_.FilesPath, 784111777);
  // Builds the expected element for one resource, blanks and line breaks included. A directory
  // gets a collection element and no length; a file gets an empty resourcetype and its length. The
  // size argument is ignored for directories.
  auto entry = [](const std::string& href, bool dir, const std::string& size) {
    std::string e = "  <D:response>\n    <D:href>" + href +
                    "</D:href>\n    <D:propstat>\n      <D:prop>\n        <D:resourcetype>" +
                    (dir ? "<D:collection/>" : "") + "</D:resourcetype>\n";
    if (!dir) e += "        <D:getcontentlength>" + size + "</D:getcontentlength>\n";
    return e +
           "        <D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>\n"
           "      </D:prop>\n      <D:status>HTTP/1.1 200 OK</D:status>\n    </D:propstat>\n"
           "  </D:response>\n";
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  const std::string tail = "</D:multistatus>\n";
  // No header, 1 and infinity give the same answer, the directory and its direct members:
  // `sub/deeper.txt` doesn't appear even for infinity. The body isn't valid XML and is ignored.
  for (std::string depth : {"", "1", "infinity"}) {
    Headers h;
    if (!depth.empty()) h.push_back({"Depth", depth});
    auto r = Do("PROPFIND", "/webdav", "<not even xml", h);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=utf-8");
    // The directory comes first and its members follow in name order. In an href the blank is
    // percent-encoded for the URL and the ampersand is then escaped for XML; a directory's href
    // ends in a slash even if the request had none.
    EXPECT_EQ(r.body, head + entry("/webdav/", true, "") +
                          entry("/webdav/a%20b&amp;c.txt", false, "5") +
                          entry("/webdav/sub/", true, "") + tail)
        << depth;
  }
  auto zero = Do("PROPFIND", "/webdav/sub", "", {{"Depth", "0"}});
  EXPECT_EQ(zero.body, head + entry("/webdav/sub/", true, "") + tail);
  auto file = Do("PROPFIND", "/webdav/a%20b&c.txt");
  EXPECT_EQ(file.body, head + entry("/webdav/a%20b&amp;c.txt", false, "5") + tail);
  EXPECT_EQ(Do("PROPFIND", "/webdav/none").status, 404);

  // A large directory streams out whole.
  for (int i = 0; i < 600; ++i) WriteFile(F("many/f" + std::to_string(i)), "");
  auto many = Do("PROPFIND", "/webdav/many/");
  EXPECT_EQ(many.status, 207);
  size_t responses = 0;
  // Moving one character past a match is enough to find the next one.
  for (size_t at = 0; (at = many.body.find("<D:response>", at)) != std::string::npos; ++at) {
    ++responses;
  }
  // The 600 files and the directory itself.
  EXPECT_EQ(responses, 601u);
  // The closing tag proves that the answer wasn't cut off between members.
  EXPECT_TRUE(many.body.ends_with(tail));
}

TEST_F(WebdavHandlerTest, Options) {
  auto r = Do("OPTIONS", "/webdav/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Compared as one string, so the order of the methods counts as well.
  EXPECT_EQ(r.Header("Allow"), "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND");
  EXPECT_EQ(r.Header("DAV"), "1, 2");
  EXPECT_EQ(r.Header("MS-Author-Via"), "DAV");
}

TEST_F(WebdavHandlerTest, HostilePathsStayInside) {
  // Placed just outside the served directory, where a request that climbed one level would find
  // it.
  WriteFile(root_.path() + "/secret", "s");
  auto before = Tree();
  // Climbing is redirected by the router before any handler runs.
  for (auto t : {"/webdav/../secret", "/webdav/%2e%2e/secret", "/webdav/a/%2E%2E/%2e%2e/secret"}) {
    auto r = Do("GET", t);
    EXPECT_EQ(r.status, 301) << t;
    // The redirect target must be the cleaned path; one that still held `..` would send the client
    // round again.
    EXPECT_EQ(r.Header("Location").value_or("").find(".."), std::string::npos) << t;
  }
  // A NUL byte never shortens the name the system sees.
  WriteFile(F("a"), "a");
  // Taken again because `a` has just been added.
  before = Tree();
  // The file `a` exists, so a name cut at the NUL byte would find it: GET would answer 200 and
  // DELETE would remove it. Reads and DELETE report 404, writes 500 and LOCK 409, and the tree
  // stays the same throughout.
  EXPECT_EQ(Do("GET", "/webdav/a%00.txt").status, 404);
  EXPECT_EQ(Do("PROPFIND", "/webdav/a%00").status, 404);
  EXPECT_EQ(Do("DELETE", "/webdav/a%00").status, 404);
  EXPECT_EQ(Do("PUT", "/webdav/a%00.txt", "x").status, 500);
  EXPECT_EQ(Do("MKCOL", "/webdav/a%00/b").status, 500);
  EXPECT_EQ(Do("MOVE", "/webdav/a", "", {{"Destination", "/webdav/b%00c"}}).status, 500);
  EXPECT_EQ(Do("LOCK", "/webdav/a%00", lockBody("exclusive")).status, 409);
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(ReadFile(F("a")), "a");
  // An encoded slash is a slash.
  WriteFile(F("d/e.txt"), "e");
  // Decoded before lookup, so `d%2Fe.txt` is `e.txt` in the directory `d`.
  EXPECT_EQ(Do("GET", "/webdav/d%2Fe.txt").body, "e");
}

TEST_F(WebdavHandlerTest, LocksThroughTheDelegate) {
  WriteFile(F("f.txt"), "x");
  auto lock = Do("LOCK", "/webdav/f.txt", lockBody("exclusive"),
                 {{"Timeout", "Second-600"}, {"Depth", "0"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  std::string token = lock.Header("Lock-Token").value_or("");
  // Two angle brackets, the 16 characters of `opaquelocktoken:` and 36 for a UUID in text form.
  ASSERT_EQ(token.size(), 2 + 16 + 36) << token;
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:") && token.ends_with(">")) << token;
  // The token without its brackets, as it stands in the lock answer's XML. The If and Lock-Token
  // headers below add the brackets again.
  std::string t = token.substr(1, token.size() - 2);
  EXPECT_EQ(lock.Header("Content-Type"), "application/xml; charset=utf-8");
  // The owner element comes back with its namespace written as a default and not with the client's
  // prefix, since it is serialised anew. The lock root carries the `/webdav` prefix that clients
  // use.
  EXPECT_EQ(lock.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>"
            "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>"
            "</D:lockscope><D:depth>0</D:depth><D:owner><href xmlns=\"DAV:\">me</href></D:owner>"
            "<D:timeout>Second-600</D:timeout><D:locktoken><D:href>" +
                t +
                "</D:href></D:locktoken><D:lockroot><D:href>/webdav/f.txt</D:href></D:lockroot>"
                "</D:activelock></D:lockdiscovery></D:prop>\n");

  // Another exclusive or shared lock is refused; so is an unsubmitted PROPPATCH.
  EXPECT_EQ(Do("LOCK", "/webdav/f.txt", lockBody("exclusive")).status, 423);
  EXPECT_EQ(Do("LOCK", "/webdav/f.txt", lockBody("shared")).status, 423);
  // Sets two properties and removes one that was never set; the removal is expected to succeed
  // like the rest.
  const std::string patch =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
      "<D:set><D:prop><Z:color>red</Z:color><Z:size>1</Z:size></D:prop></D:set>"
      "<D:remove><D:prop><Z:gone/></D:prop></D:remove></D:propertyupdate>";
  EXPECT_EQ(Do("PROPPATCH", "/webdav/f.txt", patch).status, 423);
  // The If header decides between four answers: none gives 423, a token that doesn't match gives
  // 412, a header that can't be parsed gives 400, and the right token lets the update through with
  // 207.
  EXPECT_EQ(Do("PROPPATCH", "/webdav/f.txt", patch, {{"If", "(<opaquelocktoken:bogus>)"}}).status,
            412);
  EXPECT_EQ(Do("PROPPATCH", "/webdav/f.txt", patch, {{"If", "(<" + t}}).status, 400);
  auto pp = Do("PROPPATCH", "/webdav/f.txt", patch, {{"If", "(<" + t + ">)"}});
  EXPECT_EQ(pp.status, 207);
  EXPECT_EQ(pp.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/webdav/f.txt</D:href><D:propstat><D:prop>"
            "<color xmlns=\"urn:z\"/><size xmlns=\"urn:z\"/><gone xmlns=\"urn:z\"/></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n");
  // The delegate knows resources by their path below the served directory, without `/webdav`, and
  // stores a property as a serialised element.
  EXPECT_EQ(handler_->delegate().DeadProperty("/f.txt", "urn:z", "color"),
            "<color xmlns=\"urn:z\">red</color>");
  // The methods served by the handler itself do not honour locks.
  EXPECT_EQ(Do("PUT", "/webdav/f.txt", "y").status, 201);

  // Refresh through a tagged If header, with a new timeout.
  auto refresh = Do("LOCK", "/webdav/f.txt", "",
                    {{"If", "<http://h/webdav/f.txt> (<" + t + ">)"}, {"Timeout", "Second-30"}});
  // A LOCK without a body is a refresh of the lock named in the If header. The host in the tag
  // isn't this server's, and the tag still applies to the path. The client already has the token,
  // so no Lock-Token header is sent.
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("<D:timeout>Second-30</D:timeout>"), std::string::npos);
  EXPECT_FALSE(refresh.Header("Lock-Token").has_value());
  EXPECT_EQ(Do("LOCK", "/webdav/f.txt", "", {{"If", "(<opaquelocktoken:x>)"}}).status, 412);

  // The token is valid but belongs to another resource, hence 409. Next, the token without its
  // brackets is malformed, 400; the correct form releases the lock, 204; and a second release
  // finds no lock, 409.
  EXPECT_EQ(Do("UNLOCK", "/webdav/other.txt", "", {{"Lock-Token", "<" + t + ">"}}).status, 409);
  EXPECT_EQ(Do("UNLOCK", "/webdav/f.txt", "", {{"Lock-Token", t}}).status, 400);
  EXPECT_EQ(Do("UNLOCK", "/webdav/f.txt", "", {{"Lock-Token", "<" + t + ">"}}).status, 204);
  EXPECT_EQ(Do("UNLOCK", "/webdav/f.txt", "", {{"Lock-Token", "<" + t + ">"}}).status, 409);
  // The same update that got 423 without a token now passes, which shows that the lock is really
  // gone.
  EXPECT_EQ(Do("PROPPATCH", "/webdav/f.txt", patch).status, 207);
}

TEST_F(WebdavHandlerTest, SharedAndCollectionLocks) {
  fs::create_directory(F("c"));
  // Neither request names a depth or a timeout, so the defaults apply, infinity and Infinite. Two
  // shared locks may stand on one collection together.
  auto s1 = Do("LOCK", "/webdav/c/", lockBody("shared"));
  auto s2 = Do("LOCK", "/webdav/c/", lockBody("shared"));
  ASSERT_EQ(s1.status, 200);
  ASSERT_EQ(s2.status, 200);
  EXPECT_NE(s1.body.find("<D:lockroot><D:href>/webdav/c/</D:href>"), std::string::npos);
  EXPECT_NE(s1.body.find("<D:depth>infinity</D:depth>"), std::string::npos);
  EXPECT_NE(s1.body.find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
  // The collection's locks reach down to its members, so an exclusive lock on a name below them is
  // refused even though nothing exists there yet.
  EXPECT_EQ(Do("LOCK", "/webdav/c/inner", lockBody("exclusive")).status, 423);
  // Locking an unmapped name below makes an empty file; one without a parent is a conflict.
  auto s3 = Do("LOCK", "/webdav/c/new.txt", lockBody("shared"), {{"Depth", "0"}});
  // 201 because the lock created the file; a lock on an existing resource answers 200.
  EXPECT_EQ(s3.status, 201);
  EXPECT_TRUE(fs::is_regular_file(F("c/new.txt")));
  EXPECT_EQ(Do("LOCK", "/webdav/nodir/x", lockBody("exclusive")).status, 409);
  EXPECT_FALSE(fs::exists(F("nodir")));
  // A member is refreshed through its collection's token.
  std::string t1 = s1.Header("Lock-Token").value_or("");
  // t1 keeps the angle brackets of the Lock-Token header, so it goes between the parentheses as it
  // is.
  EXPECT_EQ(Do("LOCK", "/webdav/c/new.txt", "", {{"If", "(" + t1 + ")"}}).status, 200);
  EXPECT_EQ(Do("PROPPATCH", "/webdav/c/new.txt",
               "<propertyupdate xmlns=\"DAV:\"><set><prop><x xmlns=\"urn:q\">1</x></prop></set>"
               "</propertyupdate>",
               {{"If", "(" + t1 + ")"}})
                .status,
            207);

  // Bad requests to the delegate.
  EXPECT_EQ(Do("LOCK", "/webdav/c/", lockBody("exclusive"), {{"Depth", "1"}}).status, 400);
  // The well-formed but empty lockinfo names no scope or type, `<x` isn't complete XML, and an
  // empty body would mean a refresh but comes without an If header. The three get 400, like the
  // depth of 1, which LOCK doesn't allow.
  EXPECT_EQ(Do("LOCK", "/webdav/c/", "<lockinfo xmlns=\"DAV:\"/>").status, 400);
  EXPECT_EQ(Do("LOCK", "/webdav/c/", "<x").status, 400);
  EXPECT_EQ(Do("LOCK", "/webdav/c/", "").status, 400);
  EXPECT_EQ(Do("PROPPATCH", "/webdav/none", "<propertyupdate xmlns=\"DAV:\"/>").status, 404);
  // A method unknown to both the handler and its delegate ends in 405.
  EXPECT_EQ(Do("BREW", "/webdav/c/").status, 405);
}

TEST_F(WebdavHandlerTest, ProtectedPropertiesFailTheWholeUpdate) {
  WriteFile(F("p.txt"), "x");
  // An update is applied whole or not at all. The length is a protected property and gets 403; the
  // other one would have been fine by itself and is reported as 424 because of it.
  auto r = Do("PROPPATCH", "/webdav/p.txt",
              "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getcontentlength>9"
              "</D:getcontentlength><n:mine xmlns:n=\"urn:n\">v</n:mine></D:prop></D:set>"
              "</D:propertyupdate>");
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:propstat><D:prop><getcontentlength xmlns=\"DAV:\"/></D:prop>"
                        "<D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<D:prop><mine xmlns=\"urn:n\"/></D:prop>"
                        "<D:status>HTTP/1.1 424 Failed Dependency</D:status>"),
            std::string::npos)
      << r.body;
  // An empty string means that no such property is stored, so the part that could have succeeded
  // wasn't kept.
  EXPECT_EQ(handler_->delegate().DeadProperty("/p.txt", "urn:n", "mine"), "");
  // A document type declaration is refused outright.
  EXPECT_EQ(Do("PROPPATCH", "/webdav/p.txt",
               "<!DOCTYPE x [<!ENTITY e \"v\">]><propertyupdate xmlns=\"DAV:\"/>")
                .status,
            400);
}

// Builds an update that sets one property in the `urn:z` namespace. The name and value are pasted
// in without escaping, so they must already be valid XML.
std::string setProp(const std::string& local, const std::string& value) {
  return "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:" + local + " xmlns:Z=\"urn:z\">" +
         value + "</Z:" + local + "></D:prop></D:set></D:propertyupdate>";
}

// Our own DELETE and MOVE keep the dead properties with the resources they belong to, below a
// directory too; names that merely share a prefix ("/d.txt", "/d!") are left alone.
TEST_F(WebdavHandlerTest, DeleteDropsAndMoveMovesDeadProperties) {
  for (const char* f : {"d/x.txt", "d/sub/y.txt", "d.txt", "d!/z.txt", "t.txt", "u.txt"}) {
    fs::create_directories(fs::path(F(f)).parent_path());
    WriteFile(F(f), "x");
  }
  // The value is the resource's original name, so after a move it still tells where a property
  // came from. In byte order `/d!/z.txt` and `/d.txt` sort between `/d` and `/d/x.txt`, so code
  // that treats the names after `/d` as one unbroken run would take them along.
  for (const char* name : {"d", "d/x.txt", "d/sub/y.txt", "d.txt", "d!/z.txt", "t.txt", "u.txt"}) {
    ASSERT_EQ(Do("PROPPATCH", std::string("/webdav/") + name, setProp("p", name)).status, 207);
  }
  auto& dav = handler_->delegate();
  auto prop = [&](const std::string& name) { return dav.DeadProperty(name, "urn:z", "p"); };
  // Recorded once the properties are set, as the reference for the move below.
  size_t start = dav.DeadPropertyBytes();

  ASSERT_EQ(Do("MOVE", "/webdav/d", "", {{"Destination", "/webdav/e"}}).status, 201);
  EXPECT_EQ(prop("/d"), "");
  EXPECT_EQ(prop("/d/sub/y.txt"), "");
  EXPECT_EQ(prop("/e"), "<p xmlns=\"urn:z\">d</p>");
  EXPECT_EQ(prop("/e/x.txt"), "<p xmlns=\"urn:z\">d/x.txt</p>");
  EXPECT_EQ(prop("/e/sub/y.txt"), "<p xmlns=\"urn:z\">d/sub/y.txt</p>");
  EXPECT_EQ(prop("/d.txt"), "<p xmlns=\"urn:z\">d.txt</p>");
  EXPECT_EQ(prop("/d!/z.txt"), "<p xmlns=\"urn:z\">d!/z.txt</p>");
  EXPECT_EQ(dav.DeadPropertyBytes(), start);  // "/d" and "/e" have the same length

  // A file moved over another replaces its properties as it replaces its content.
  ASSERT_EQ(Do("MOVE", "/webdav/t.txt", "", {{"Destination", "/webdav/u.txt"}}).status, 201);
  // The source's property has left its old name and taken the place of the one that `u.txt` had;
  // the two aren't merged.
  EXPECT_EQ(prop("/t.txt"), "");
  EXPECT_EQ(prop("/u.txt"), "<p xmlns=\"urn:z\">t.txt</p>");
  // A move that fails (no source) moves nothing.
  EXPECT_EQ(Do("MOVE", "/webdav/t.txt", "", {{"Destination", "/webdav/d.txt"}}).status, 404);
  EXPECT_EQ(prop("/d.txt"), "<p xmlns=\"urn:z\">d.txt</p>");

  ASSERT_EQ(Do("DELETE", "/webdav/e").status, 204);
  for (const char* gone : {"/e", "/e/x.txt", "/e/sub/y.txt"}) EXPECT_EQ(prop(gone), "") << gone;
  EXPECT_EQ(prop("/d.txt"), "<p xmlns=\"urn:z\">d.txt</p>");
  ASSERT_EQ(Do("DELETE", "/webdav/d.txt").status, 204);
  ASSERT_EQ(Do("DELETE", "/webdav/d!").status, 204);
  ASSERT_EQ(Do("DELETE", "/webdav/u.txt").status, 204);
  // Every resource that was given a property has by now been deleted, directly or with its
  // directory, so a remainder would mean that bytes were counted and not given back.
  EXPECT_EQ(dav.DeadPropertyBytes(), 0u);
  // A new file of a deleted name starts without properties.
  WriteFile(F("d.txt"), "new");
  EXPECT_EQ(prop("/d.txt"), "");
}

// Small bounds that a few requests can reach. They are set in the constructor because SetUp, which
// runs after it, passes limits_ to the handler.
class WebdavBoundsTest : public WebdavHandlerTest {
 protected:
  WebdavBoundsTest() {
    limits_.maxOwnerBytes = 100;
    limits_.maxLocks = 3;
    limits_.maxResourcePropBytes = 2000;
    limits_.maxPropBytes = 5000;
  }
};

TEST_F(WebdavBoundsTest, LocksPastTheBoundsAreRefused) {
  // An owner of 101 characters, one past the bound of 100.
  std::string owner =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>" +
      std::string(101, 'o') + "</D:owner></D:lockinfo>";
  auto big = Do("LOCK", "/webdav/big.txt", owner);
  EXPECT_EQ(big.status, 413);
  // The name was unmapped, and a successful LOCK would have made an empty file for it; a refused
  // one must leave neither file nor lock.
  EXPECT_FALSE(fs::exists(F("big.txt")));
  EXPECT_EQ(handler_->delegate().locks().Size(), 0u);

  std::vector<std::string> tokens;
  // Three locks fill the table. The names don't exist yet, so each lock also creates its file and
  // answers 201.
  for (const char* name : {"a", "b", "c"}) {
    auto l = Do("LOCK", std::string("/webdav/") + name, lockBody("exclusive"));
    ASSERT_EQ(l.status, 201) << l.body;
    tokens.push_back(l.Header("Lock-Token").value_or(""));
  }
  auto full = Do("LOCK", "/webdav/d", lockBody("exclusive"));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Service Unavailable\n");
  EXPECT_FALSE(fs::exists(F("d")));
  // A conflict is still a conflict; a refresh needs no room.
  EXPECT_EQ(Do("LOCK", "/webdav/a", lockBody("exclusive")).status, 423);
  // The token from the header still has its brackets. Extending a lock that is already held takes
  // no new slot, so it works while the table is full.
  EXPECT_EQ(Do("LOCK", "/webdav/a", "", {{"If", "(" + tokens[0] + ")"}}).status, 200);
  // Frees one of the three slots, after which the lock on `d` that got 503 succeeds.
  ASSERT_EQ(Do("UNLOCK", "/webdav/b", "", {{"Lock-Token", tokens[1]}}).status, 204);
  EXPECT_EQ(Do("LOCK", "/webdav/d", lockBody("exclusive")).status, 201);
}

// Past a resource's bound or the total, an update fails whole, with 507 for what it would have
// stored (RFC 4918's propstat form) and nothing stored; the room comes back when resources go.
TEST_F(WebdavBoundsTest, PropertiesPastTheBoundsAreRefused) {
  for (const char* f : {"a", "b", "c", "d"}) WriteFile(F(f), "x");
  auto& dav = handler_->delegate();
  // The value of 2000 characters uses up the resource's bound of 2000 by itself, and its name
  // comes on top. The removal of `old` in the same request shows what happens to the harmless half
  // of a refused update.
  const std::string over =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<Z:big xmlns:Z=\"urn:z\">" +
      std::string(2000, 'v') +
      "</Z:big></D:prop></D:set><D:remove><D:prop><Z:old xmlns:Z=\"urn:z\"/>"
      "</D:prop></D:remove></D:propertyupdate>";
  ASSERT_EQ(Do("PROPPATCH", "/webdav/a", setProp("old", "1")).status, 207);
  auto r = Do("PROPPATCH", "/webdav/a", over);
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/webdav/a</D:href>"
            "<D:propstat><D:prop><big xmlns=\"urn:z\"/></D:prop>"
            "<D:status>HTTP/1.1 507 Insufficient Storage</D:status></D:propstat>"
            "<D:propstat><D:prop><old xmlns=\"urn:z\"/></D:prop>"
            "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>"
            "</D:response></D:multistatus>\n");
  EXPECT_EQ(dav.DeadProperty("/a", "urn:z", "big"), "");
  // The removal was reported as 424, so the property has to be there with its former value.
  EXPECT_EQ(dav.DeadProperty("/a", "urn:z", "old"), "<old xmlns=\"urn:z\">1</old>");
  // Many small properties count too.
  std::string many = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>";
  // Forty empty elements come to less than 1000 bytes as sent and are still refused, so a property
  // weighs more than its text. That keeps a flood of tiny ones within the bounds.
  for (int i = 0; i < 40; ++i) many += "<Z:p" + std::to_string(i) + " xmlns:Z=\"urn:z\"/>";
  many += "</D:prop></D:set></D:propertyupdate>";
  EXPECT_NE(Do("PROPPATCH", "/webdav/b", many).body.find("507 Insufficient Storage"),
            std::string::npos);

  // The total: three resources of about 1500 bytes fit, a fourth does not.
  const std::string value(1400, 'w');
  for (const char* f : {"b", "c"}) {
    auto ok = Do("PROPPATCH", std::string("/webdav/") + f, setProp("v", value));
    EXPECT_NE(ok.body.find("200 OK"), std::string::npos) << f << ok.body;
  }
  // Drops the small property left from above, so that `a` holds just the large one set next.
  ASSERT_EQ(Do("PROPPATCH", "/webdav/a",
               "<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop>"
               "<Z:old xmlns:Z=\"urn:z\"/></D:prop></D:remove>"
               "</D:propertyupdate>")
                .status,
            207);
  ASSERT_NE(Do("PROPPATCH", "/webdav/a", setProp("v", value)).body.find("200 OK"),
            std::string::npos);
  // The resource `d` is far below its own bound; it is the total that refuses the update.
  EXPECT_NE(Do("PROPPATCH", "/webdav/d", setProp("v", value)).body.find("507"), std::string::npos);
  EXPECT_LE(dav.DeadPropertyBytes(), limits_.maxPropBytes);
  EXPECT_EQ(dav.DeadProperty("/d", "urn:z", "v"), "");
  // Replacing a value by a smaller one, or removing one, needs no room.
  EXPECT_NE(Do("PROPPATCH", "/webdav/a", setProp("v", "s")).body.find("200 OK"), std::string::npos);
  // With `a` down to one character and `b` deleted, `c` holds nearly all that is left, so the
  // value refused for `d` before now fits.
  ASSERT_EQ(Do("DELETE", "/webdav/b").status, 204);
  EXPECT_NE(Do("PROPPATCH", "/webdav/d", setProp("v", value)).body.find("200 OK"),
            std::string::npos);
}

}  // namespace
}  // namespace ondrel::webdav
