/*
 * Covers both sides of service discovery: a Service that writes its registration file, refreshes
 * it by heartbeat and removes it at Stop, and the lookups that read such files by name or all at
 * once. ServiceTest drives the life cycle from Start to Stop. DiscoverTest builds on it but mostly
 * fills the directory by hand and queries a Service that was never started, since lookups need
 * only the files. Expected results depend on heartbeat age, byte order of file names and pattern
 * rules.
 */
#include "discovery/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "discovery/test_util.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace ondrel::discovery {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::ReadFile;
using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
using testutil::Names;
using testutil::Registration;
using testutil::Stamp;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes checked below, 0755 and 0644, depend on the umask; a stricter one from the calling
    // shell would make the test fail.
    umask(022);
    cfg_ = testutil::TestConfig(tmp_.path());
    dir_ = cfg_.ServicesDir();
  }
  std::string ownFile() const { return dir_ + "/svc-" + testutil::Hostname() + ".json"; }

  TempDir tmp_;
  config::Config cfg_;
  std::string dir_;
};

TEST_F(ServiceTest, LifecycleWritesExactFileAndRemovesItAtStop) {
  cfg_.BaseURL = "http://media.example:8180/";
  auto svc = NewService(cfg_);
  EXPECT_EQ(svc->FilePath(), ownFile());
  EXPECT_FALSE(std::filesystem::exists(dir_)) << "construction touches no file";

  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(svc->Start().ok());
  auto after = std::chrono::system_clock::now();

  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(ownFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"svc-" + testutil::Hostname() + ".json"});

  const std::string text = ReadFile(ownFile());
  const std::string key = "\"lastHeartbeat\": \"";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  // 20 is the length of a stamp such as "2024-05-01T12:00:00Z". It is cut out because its value
  // can't be known beforehand, and it is put back into the expected text.
  const std::string stamp = text.substr(at + key.size(), 20);
  // Compares the file byte for byte: field order, two-space indent, unescaped slashes and no
  // newline at the end.
  EXPECT_EQ(text, "{\n  \"name\": \"svc\",\n  \"hostname\": \"" + testutil::Hostname() +
                      "\",\n  \"baseUrl\": \"http://media.example:8180/\",\n"
                      "  \"status\": \"running\",\n  \"lastHeartbeat\": \"" +
                      stamp + "\"\n}");
  // Whole seconds, UTC: "YYYY-MM-DDTHH:MM:SSZ".
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char want = std::string_view("0000-00-00T00:00:00Z")[i];
    if (want == '0') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(stamp[i], want) << stamp;
    }
  }
  auto t = timefmt::ParseRFC3339(stamp);
  ASSERT_TRUE(t.has_value());
  // The stamp drops the fraction, so it can lie just before the start: registered at 12:00:00.8,
  // it reads 12:00:00. Hence the lower bound is rounded down too.
  EXPECT_GE(*t, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*t, after);

  svc->Stop();
  EXPECT_TRUE(Names(dir_).empty()) << "no registration and no .tmp file after Stop";
  // Repeating Stop must be harmless, also with the file already gone.
  svc->Stop();
}

TEST_F(ServiceTest, DefaultBaseUrlUsesLocalAddressAndApiPort) {
  auto svc = NewService(cfg_);
  ASSERT_TRUE(svc->Start().ok());
  auto info = ParseServiceInfo(ReadFile(ownFile()));
  ASSERT_TRUE(info.ok());
  // With no base URL configured, the service builds one from its local address and the API port.
  EXPECT_EQ(info->BaseUrl, "http://" + getLocalIP() + ":8180");
  EXPECT_NE(getLocalIP().rfind("127.", 0), 0u) << "a loopback address is never advertised";
  EXPECT_EQ(info->Hostname, testutil::Hostname());
  svc->Stop();
}

TEST_F(ServiceTest, HeartbeatRewritesTheFile) {
  cfg_.HeartbeatIntervalMS = 50;
  auto svc = NewService(cfg_);
  ASSERT_TRUE(svc->Start().ok());
  // Age the file by hand; only a heartbeat can bring a fresh timestamp back.
  const std::string old = Registration("svc", "2001-01-01T00:00:00Z");
  WriteFile(ownFile(), old);
  // The file is polled while the service may be replacing it; a read that doesn't parse counts as
  // "not yet" and is tried again.
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto info = ParseServiceInfo(ReadFile(ownFile()));
    return info.ok() && info->LastHeartbeat != "2001-01-01T00:00:00Z";
  }));
  auto info = ParseServiceInfo(ReadFile(ownFile()));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Status, "running");
  EXPECT_EQ(info->Hostname, testutil::Hostname());
  auto t = timefmt::ParseRFC3339(info->LastHeartbeat);
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(std::chrono::system_clock::now() - *t, 5s);

  svc->Stop();
  // No heartbeat after Stop brings the file back.
  std::this_thread::sleep_for(200ms);
  // The pause covered four intervals of 50 ms, so a heartbeat still running would have written the
  // file again.
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(ServiceTest, StopIsPromptWithLongInterval) {
  cfg_.HeartbeatIntervalMS = int64_t{1} << 62;  // far beyond any clock range
  auto svc = NewService(cfg_);
  ASSERT_TRUE(svc->Start().ok());
  // Gives the heartbeat time to begin its wait, so that Stop has to interrupt it instead of coming
  // before it.
  std::this_thread::sleep_for(50ms);
  svc->Stop();
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(ServiceTest, StartFailures) {
  struct Case {
    const char* label;
    int64_t interval;
    // Puts the obstacle in place before Start; null where the interval alone causes the failure.
    std::function<void(const std::string& dir, const std::string& own)> prepare;
    // Only the beginning is compared, as the last case leaves the system's own reason open.
    std::string wantPrefix;
  };
  const std::string dir = dir_;
  // Cutting the services path at its last slash gives the state directory. With a file there,
  // mkdir fails on that parent, and the message names it rather than the services directory. In
  // the last case the finished .tmp file can't be renamed over a directory.
  std::vector<Case> cases = {
      {"zero interval", 0, nullptr, "invalid heartbeat interval: 0ms"},
      {"negative interval", -5, nullptr, "invalid heartbeat interval: -5ms"},
      {"state path is a file", 1000,
       [](const std::string& d, const std::string&) { WriteFile(d.substr(0, d.rfind('/')), "x"); },
       "failed to create services directory: mkdir " + dir_.substr(0, dir_.rfind('/')) +
           ": not a directory"},
      {"registration path is a directory", 1000,
       [](const std::string&, const std::string& own) { std::filesystem::create_directories(own); },
       "failed to register service: rename " + ownFile() + ".tmp " + ownFile() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases leave a file or a directory behind at these paths, so each one starts from
    // nothing.
    std::filesystem::remove_all(tmp_.path() + "/state");
    cfg_.HeartbeatIntervalMS = c.interval;
    if (c.prepare) c.prepare(dir_, ownFile());
    auto svc = NewService(cfg_);
    Error err = svc->Start();
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.message();
    // A bad interval must be refused before anything is created on disk.
    if (c.interval <= 0) {
      EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/state"));
    }
    // Stop has to cope with a service whose Start failed.
    svc->Stop();
  }
}

TEST_F(ServiceTest, StopLogsFailedRemovalButNotMissingFile) {
  auto svc = NewService(cfg_);
  ASSERT_TRUE(svc->Start().ok());
  // Someone else has removed the file. Stop wants it gone, so this is no failure and isn't logged.
  std::filesystem::remove(ownFile());
  ::testing::internal::CaptureStderr();
  svc->Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Discovery] Stopping service discovery..."), std::string::npos);
  EXPECT_EQ(log.find("Failed to remove"), std::string::npos) << log;

  auto svc2 = NewService(cfg_);
  ASSERT_TRUE(svc2->Start().ok());
  std::filesystem::remove(ownFile());
  // The content matters: a removal that also handles empty directories would otherwise succeed.
  std::filesystem::create_directories(ownFile() + "/x");  // a non-empty directory in its place
  ::testing::internal::CaptureStderr();
  svc2->Stop();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Discovery] Failed to remove service file: remove " + ownFile() + ": "),
            std::string::npos)
      << log;
}

class DiscoverTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service isn't started here, so the directory it would have created must be made by hand.
    std::filesystem::create_directories(dir_);
    svc_ = NewService(cfg_);
  }
  void put(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name, content);
  }
  // Discover's hit by its `hostname`-independent marker: the record's name field.
  std::string found(const std::string& name) {
    auto r = svc_->Discover(name);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.failed() || !r->has_value()) return "<none>";
    return (*r)->Name;
  }
  std::unique_ptr<Service> svc_;
};

// A lookup tries "<name>.json" first and then the files that match "<name>-*.json", returning the
// first one it can read and parse.
TEST_F(DiscoverTest, PlainNameFirstThenSuffixedInByteOrder) {
  const std::string now = Stamp(0s);
  put("ondrel.json", Registration("plain", now));
  put("ondrel-a.json", Registration("a", now));
  put("ondrel-b.json", Registration("b", now));
  put("ondrel-Z.json", Registration("Z", now));
  EXPECT_EQ(found("ondrel"), "plain");
  std::filesystem::remove(dir_ + "/ondrel.json");
  // "Z" is 0x5A and "a" is 0x61, so the upper-case name comes first.
  EXPECT_EQ(found("ondrel"), "Z");
  std::filesystem::remove(dir_ + "/ondrel-Z.json");
  EXPECT_EQ(found("ondrel"), "a");
  put("ondrel-a.json", "{not json");  // unparsable matches are passed over
  EXPECT_EQ(found("ondrel"), "b");
  // "0" sorts before the letters, so this directory is the first match tried; failing to read it
  // must not end the search.
  std::filesystem::create_directories(dir_ + "/ondrel-0.json");  // unreadable match
  EXPECT_EQ(found("ondrel"), "b");
  EXPECT_EQ(found("nothing"), "<none>");
}

// The name goes into the pattern unescaped: "sv?" becomes "sv?-*.json" and matches "svc-h1.json".
// Three names contain a hyphen, and "b[2]-h.json" sorts first among them, which is why "*" finds
// it.
TEST_F(DiscoverTest, GlobCharactersKeepTheirMeaning) {
  const std::string now = Stamp(0s);
  put("svc-h1.json", Registration("svc-h1", now));
  put("a[1].json", Registration("literal", now));
  put("x*.json", Registration("star-literal", now));
  put("xyz-h.json", Registration("xyz", now));
  put("b[2]-h.json", Registration("bracketed", now));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"sv?", "svc-h1"},       // "?" matches one character
      {"[rs]vc", "svc-h1"},    // a class
      {"a[1]", "literal"},     // the plain file name is taken literally first
      {"x*", "star-literal"},  // likewise
      {"xy*", "xyz"},          // then as a pattern
      {"*", "bracketed"},      // "*-*.json": first hyphenated name in byte order
      {"[^s]vc", "<none>"},    {"b[2]", "<none>"},  // "[2]" is a class matching "2" only
      {"b\\[2]", "bracketed"},                      // escaped, it matches itself
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.name), c.want) << c.name;

  // Malformed patterns are errors rather than empty results: an open class, an empty one, a range
  // without a start, and a byte that isn't valid UTF-8.
  for (const char* bad : {"[", "ab[c", "[]", "[-a]", "[\xff]"}) {
    auto r = svc_->Discover(bad);
    ASSERT_TRUE(r.failed()) << bad;
    EXPECT_EQ(r.error().message(), "syntax error in pattern");
  }
  // Also without a services directory.
  std::filesystem::remove_all(dir_);
  // The pattern is checked even when there is nothing to match it against, while a valid name
  // merely finds nothing.
  EXPECT_TRUE(svc_->Discover("ab[c").failed());
  EXPECT_EQ(found("svc"), "<none>");
}

TEST_F(DiscoverTest, NamesNeverReachOutsideTheServicesDirectory) {
  const std::string now = Stamp(0s);
  const std::string state = tmp_.path() + "/state";
  WriteFile(state + "/outside.json", Registration("outside", now));
  WriteFile(state + "/outside-x.json", Registration("outside-x", now));
  WriteFile(tmp_.path() + "/top-x.json", Registration("top", now));
  // Subdirectories are off limits as well, although they lie inside the services directory.
  WriteFile(dir_ + "/sub/inner.json", Registration("inner", now));
  WriteFile(dir_ + "/sub/inner-x.json", Registration("inner-x", now));
  // The name ".." plus ".json" is an ordinary file name, "...json", so it is found and leads
  // nowhere else.
  put("...json", Registration("dots", now));
  for (const char* name : {"../outside", "../outside-*", "../../top", "../*", "*/../outside",
                           "sub/inner", "sub/*", "/etc/passwd", "..", "[.]./outside"}) {
    std::string want = std::string(name) == ".." ? "dots" : "<none>";
    EXPECT_EQ(found(name), want) << name;
  }
  // The explicit length keeps the null byte and the "x" in the string; a plain literal would end
  // at "svc".
  EXPECT_EQ(found(std::string("svc\0x", 5)), "<none>");
}

TEST_F(DiscoverTest, MarksStaleRegistrationsWithoutTouchingFiles) {
  struct Case {
    std::string name, heartbeat, stored, want;
  };
  // Five seconds under a limit of one minute, against two seconds over it for "past"; this leaves
  // room for whole-second stamps and a slow run.
  const std::string nearLimit = Stamp(-55s);
  std::string offsetForm = Stamp(-30s + 2h);  // local time two hours ahead of UTC
  // Replaces the "Z" with a fraction and an offset. At 12:00:00 UTC the text is
  // "13:59:30.75+02:00", which is 11:59:30.75 UTC and so about 29 s old.
  offsetForm = offsetForm.substr(0, offsetForm.size() - 1) + ".75+02:00";
  // This row proves that the offset is applied: the time is about 70 s old, but read without its
  // offset it would lie two hours ahead and count as running.
  std::string offsetOld = Stamp(-70s + 2h);
  offsetOld = offsetOld.substr(0, offsetOld.size() - 1) + ".5+02:00";
  // A heartbeat that can't be parsed leaves the stored status alone. "nozone" has a date from 2001
  // and would be stale if it were accepted without a zone. A time in the future counts as running.
  std::vector<Case> cases = {
      {"fresh", Stamp(0s), "running", "running"},
      {"near", nearLimit, "running", "running"},
      {"past", Stamp(-62s), "running", "stale"},
      {"offset", offsetForm, "running", "running"},
      {"offsetold", offsetOld, "running", "stale"},
      {"empty", "", "paused", "paused"},
      {"garbage", "yesterday", "paused", "paused"},
      {"nozone", "2001-01-01T00:00:00", "paused", "paused"},
      {"future", Stamp(3600s), "running", "running"},
  };
  for (const Case& c : cases) put(c.name + ".json", Registration(c.name, c.heartbeat, c.stored));
  for (const Case& c : cases) {
    auto r = svc_->Discover(c.name);
    ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
    EXPECT_EQ((*r)->Status, c.want) << c.name;
    // The heartbeat comes back as it was stored, not converted to UTC.
    EXPECT_EQ((*r)->LastHeartbeat, c.heartbeat);
  }
  auto all = svc_->DiscoverAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), cases.size());
  for (const ServiceInfo& info : *all) {
    for (const Case& c : cases) {
      if (c.name == info.Name) {
        EXPECT_EQ(info.Status, c.want) << c.name;
      }
    }
  }
  // The stale mark exists only in the returned record. Index 2 is the "past" row, so this check
  // breaks if the rows are reordered.
  EXPECT_EQ(ReadFile(dir_ + "/past.json"), Registration("past", cases[2].heartbeat));
}

TEST_F(DiscoverTest, DiscoverAllReadsJsonFilesInByteOrderAndSkipsBadOnes) {
  const std::string now = Stamp(0s);
  // With ".json" the name is 255 bytes long, the usual limit for a file name on Linux.
  const std::string longName(250, 'L');
  put("b.json", Registration("b", now));
  put("a b.json", Registration("blank", now));
  put("[x*?].json", Registration("glob", now));
  put(longName + ".json", Registration("long", now));
  put("\xff.json", Registration("highbyte", now));
  put("B.json", Registration("upper", now));
  put("broken.json", "{\"name\": \"x\",");
  put("number.json", "42");
  put("wrongtype.json", "{\"name\": 7}");
  // Keys match in any case, unknown ones are ignored, and missing fields stay empty.
  put("partial.json", "{\"NAME\": \"partial\", \"extra\": [1]}");
  put("null.json", "null");
  put("c.json.tmp", Registration("tmp", now));
  put("upper.JSON", Registration("JSON", now));
  put("noext", Registration("noext", now));
  std::filesystem::create_directories(dir_ + "/dir.json");
  // A link to a directory isn't skipped like a directory itself: it is tried, fails to read and is
  // logged.
  std::filesystem::create_directory_symlink(dir_ + "/dir.json", dir_ + "/linkdir.json");
  std::filesystem::create_symlink(dir_ + "/gone", dir_ + "/dangling.json");

  ::testing::internal::CaptureStderr();
  auto all = svc_->DiscoverAll();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::string> names;
  for (const ServiceInfo& info : *all) names.push_back(info.Name);
  // Byte order of the file names: "B" < "L" < "[" < "a b" < "b" < "n" < "p" < 0xff.
  EXPECT_EQ(names, (std::vector<std::string>{"upper", "long", "glob", "blank", "b", "", "partial",
                                             "highbyte"}));
  // Index 5 is "null.json", which sorts between "b.json" and "partial.json"; the bad files in
  // between leave no gap in the list.
  EXPECT_EQ((*all)[5], ServiceInfo{}) << "null decodes into an empty record";

  for (const char* f : {"broken.json", "number.json", "wrongtype.json"}) {
    EXPECT_NE(log.find(std::string("[Discovery] Failed to parse service file ") + f + ": "),
              std::string::npos)
        << f << "\n"
        << log;
  }
  for (const char* f : {"dangling.json", "linkdir.json"}) {
    EXPECT_NE(log.find(std::string("[Discovery] Failed to read service file ") + f + ": "),
              std::string::npos)
        << f << "\n"
        << log;
  }
  // The word "file" in front is needed, because "dir.json" alone would also match the expected
  // line about "linkdir.json".
  EXPECT_EQ(log.find("file dir.json"), std::string::npos) << "directories are skipped silently";
  EXPECT_EQ(log.find(".tmp"), std::string::npos);
}

TEST_F(DiscoverTest, DiscoverAllDirectoryStates) {
  auto empty = svc_->DiscoverAll();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A missing directory means that no service has registered, so the result is an empty list. A
  // file in its place, as below, is an error.
  std::filesystem::remove_all(dir_);
  auto missing = svc_->DiscoverAll();
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  WriteFile(dir_, "not a directory");
  auto broken = svc_->DiscoverAll();
  ASSERT_TRUE(broken.failed());
  EXPECT_EQ(broken.error().message(), "open " + dir_ + ": not a directory");
}

TEST_F(DiscoverTest, OwnRegistrationIsFoundUnderItsServiceName) {
  ASSERT_TRUE(svc_->Start().ok());
  // The file is called "svc-<hostname>.json", so the lookup finds it through the suffixed pattern
  // and the caller needn't know the host.
  EXPECT_EQ(found("svc"), "svc");
  auto r = svc_->Discover("svc");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Status, "running");
  svc_->Stop();
  EXPECT_EQ(found("svc"), "<none>");
}

TEST(ServiceInfoJSON, CompactAndFileForms) {
  ServiceInfo info{"a<b", "h\"1", "http://x/?a&b", "running", "2024-05-01T12:00:00Z"};
  json::Writer w;
  WriteJSON(w, info);
  EXPECT_EQ(w.str(), R"({"name":"a\u003cb","hostname":"h\"1","baseUrl":"http://x/?a\u0026b",)"
                     R"("status":"running","lastHeartbeat":"2024-05-01T12:00:00Z"})");
  // The file form must parse back into an equal record, special characters included.
  auto back = ParseServiceInfo(RegistrationFileText(info));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);
  // Text after the closing brace makes the whole input invalid, and the top level must not be an
  // array.
  EXPECT_TRUE(ParseServiceInfo("{} x").failed());
  EXPECT_TRUE(ParseServiceInfo("[]").failed());
  EXPECT_TRUE(ParseServiceInfo("").failed());
}

}  // namespace
}  // namespace ondrel::discovery
