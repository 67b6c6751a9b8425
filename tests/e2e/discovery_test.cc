// Service registration, the dead-service cleaner and the registry endpoints of the running
// binary: real registration files in a temporary state directory, real time, real signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

struct Record {
  std::string name, hostname, baseUrl, status, lastHeartbeat;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.name << ", " << r.hostname << ", " << r.baseUrl << ", " << r.status << ", "
            << r.lastHeartbeat << "}";
}

// The compact form the endpoints send; the key order is part of the contract.
std::string compact(const Record& r) {
  return "{\"name\":\"" + r.name + "\",\"hostname\":\"" + r.hostname + "\",\"baseUrl\":\"" +
         r.baseUrl + "\",\"status\":\"" + r.status + "\",\"lastHeartbeat\":\"" + r.lastHeartbeat +
         "\"}";
}

// The seven-line form of a registration file, without a final line feed.
std::string fileText(const Record& r) {
  return "{\n  \"name\": \"" + r.name + "\",\n  \"hostname\": \"" + r.hostname +
         "\",\n  \"baseUrl\": \"" + r.baseUrl + "\",\n  \"status\": \"" + r.status +
         "\",\n  \"lastHeartbeat\": \"" + r.lastHeartbeat + "\"\n}";
}

// Matches `text` from `pos` against literals with a capture between each two: a capture runs
// up to the first character of the literal after it. Advances `pos`; nullopt on a mismatch.
std::optional<std::vector<std::string>> scan(const std::string& text, size_t& pos,
                                             const std::vector<std::string>& lits) {
  std::vector<std::string> caps;
  size_t at = pos;
  for (size_t i = 0; i < lits.size(); i++) {
    if (text.compare(at, lits[i].size(), lits[i]) != 0) return std::nullopt;
    at += lits[i].size();
    if (i + 1 == lits.size()) break;
    size_t stop = text.find(lits[i + 1][0], at);
    if (stop == std::string::npos) return std::nullopt;
    caps.push_back(text.substr(at, stop - at));
    at = stop;
  }
  pos = at;
  return caps;
}

std::optional<Record> toRecord(const std::optional<std::vector<std::string>>& caps) {
  if (!caps) return std::nullopt;
  const auto& c = *caps;
  return Record{c[0], c[1], c[2], c[3], c[4]};
}

// Reads a file written by the service; nullopt unless it has exactly the seven-line form.
std::optional<Record> parseFile(const std::string& text) {
  size_t pos = 0;
  auto rec =
      toRecord(scan(text, pos,
                    {"{\n  \"name\": \"", "\",\n  \"hostname\": \"", "\",\n  \"baseUrl\": \"",
                     "\",\n  \"status\": \"", "\",\n  \"lastHeartbeat\": \"", "\"\n}"}));
  if (!rec || pos != text.size()) return std::nullopt;
  return rec;
}

// One record in the compact form of the endpoints, from `pos`.
std::optional<Record> scanCompact(const std::string& text, size_t& pos) {
  return toRecord(scan(text, pos,
                       {"{\"name\":\"", "\",\"hostname\":\"", "\",\"baseUrl\":\"",
                        "\",\"status\":\"", "\",\"lastHeartbeat\":\"", "\"}"}));
}

// The record of a GET /services/{name} body: exactly one compact record and a line feed.
std::optional<Record> parseOne(const std::string& body) {
  size_t pos = 0;
  auto rec = scanCompact(body, pos);
  if (!rec || body.compare(pos, std::string::npos, "\n") != 0) return std::nullopt;
  return rec;
}

// The records of a GET /services body, which must be exactly
// {"count":N[,"current":"..."],"services":[...]} and a line feed.
std::vector<Record> parseList(const std::string& body, std::optional<std::string> current = {}) {
  std::vector<Record> out;
  size_t pos = body.find("\"services\":[");
  if (pos == std::string::npos) {
    ADD_FAILURE() << "no service list: " << body;
    return out;
  }
  pos += 12;
  while (pos < body.size() && body[pos] != ']') {
    if (!out.empty() && body[pos++] != ',') break;
    auto rec = scanCompact(body, pos);
    if (!rec) break;
    out.push_back(*rec);
  }
  std::string items;
  for (const Record& r : out) items += (items.empty() ? "" : ",") + compact(r);
  std::string want = "{\"count\":" + std::to_string(out.size()) +
                     (current ? ",\"current\":\"" + *current + "\"" : "") + ",\"services\":[" +
                     items + "]}\n";
  EXPECT_EQ(body, want);
  return out;
}

std::string errorBody(const std::string& reason, const std::string& message) {
  return "{\"error\":\"" + reason + "\",\"message\":\"" + message + "\"}\n";
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; nullopt for any other form.
std::optional<time_t> parseUTC(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return std::nullopt;
    }
  }
  tm t{};
  t.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(s.substr(8, 2));
  t.tm_hour = std::stoi(s.substr(11, 2));
  t.tm_min = std::stoi(s.substr(14, 2));
  t.tm_sec = std::stoi(s.substr(17, 2));
  return timegm(&t);
}

std::string utcText(time_t t) {
  tm u{};
  gmtime_r(&t, &u);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class DiscoveryTest : public RedisTest {
 protected:
  // Environment of one instance on the shared state directory; `extra` adds or overrides.
  std::map<std::string, std::string> env(const std::string& serviceName, int httpPort,
                                         std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"REDIS_PORT", std::to_string(redis().port())},
                                            {"ONDREL_HTTP_PORT", std::to_string(httpPort)},
                                            {"ONDREL_PATH", ondrelPath()},
                                            {"FILES_PATH", files_.path()},
                                            {"SERVICE_NAME", serviceName},
                                            {"TZ", "UTC"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string ondrelPath() const { return state_ / "lib"; }
  std::string servicesDir() const { return ondrelPath() + "/services"; }
  std::string regPath(const std::string& serviceName) const {
    return servicesDir() + "/" + serviceName + "-" + host_ + ".json";
  }
  // Starts an instance and checks that its HTTP port accepts connections once it is ready.
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& e) {
    auto p = StartOndrel(e);
    if (!WaitForPort(std::stoi(e.at("ONDREL_HTTP_PORT")), 10000)) {
      throw std::runtime_error("not listening; stderr:\n" + p->Stderr());
    }
    return p;
  }
  // Ends the process with SIGTERM and expects a clean exit.
  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(20s);
    ASSERT_TRUE(status.has_value()) << p.Stderr();
    EXPECT_EQ(*status, 0) << p.Stderr();
  }

  const std::string host_ = hostName();
  TempDir state_{"ondrel-disc"};
  TempDir files_{"ondrel-disc-files"};
};

TEST_F(DiscoveryTest, RegistrationIsWrittenRefreshedAndRemovedAtShutdown) {
  ::umask(022);
  const int port = FreePort();
  const time_t before = time(nullptr);
  auto p = start(env("reg-e2e", port,
                     {{"BASE_URL", "http://media.test:8180"}, {"HEARTBEAT_INTERVAL_MS", "300"}}));
  const std::string path = regPath("reg-e2e");

  struct stat st {};
  ASSERT_EQ(stat(servicesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const ino_t firstInode = st.st_ino;
  // Held open, the first version keeps its inode, so that a replacement cannot reuse it.
  const int firstFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(firstFd, 0);

  const std::string first = ReadFile(path);
  auto rec = parseFile(first);
  ASSERT_TRUE(rec) << first;
  EXPECT_EQ(rec->name, "reg-e2e");
  EXPECT_EQ(rec->hostname, host_);
  EXPECT_EQ(rec->baseUrl, "http://media.test:8180");
  EXPECT_EQ(rec->status, "running");
  auto t0 = parseUTC(rec->lastHeartbeat);
  ASSERT_TRUE(t0) << rec->lastHeartbeat;
  EXPECT_GE(*t0, before - 1);
  EXPECT_LE(*t0, time(nullptr) + 1);

  // Heartbeats replace the file (a new inode: written aside, then renamed) with a later time
  // and nothing else changed.
  std::string refreshed;
  ASSERT_TRUE(eventually(
      [&] {
        refreshed = ReadFile(path);
        auto r = parseFile(refreshed);
        return r && r->lastHeartbeat != rec->lastHeartbeat;
      },
      5s))
      << refreshed;
  auto rec2 = parseFile(refreshed);
  ASSERT_TRUE(rec2);
  EXPECT_GT(parseUTC(rec2->lastHeartbeat).value_or(0), *t0);
  EXPECT_EQ(*rec2,
            (Record{rec->name, rec->hostname, rec->baseUrl, "running", rec2->lastHeartbeat}));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, firstInode);
  // The first version was replaced, never rewritten in place.
  std::string kept(first.size() + 16, '\0');
  kept.resize(
      static_cast<size_t>(std::max<ssize_t>(0, ::pread(firstFd, kept.data(), kept.size(), 0))));
  ::close(firstFd);
  EXPECT_EQ(kept, first);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The endpoints read the same file: /services/{name} finds it under the host-suffixed name,
  // and the list echoes a non-empty `current`.
  auto one = HttpDo(port, "GET", "/services/reg-e2e");
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Header("Content-Type").value_or(""), "application/json");
  auto got = parseOne(one.body);
  ASSERT_TRUE(got) << one.body;
  // Heartbeats go on meanwhile: only the time may have moved on.
  EXPECT_EQ(*got, (Record{rec->name, rec->hostname, rec->baseUrl, "running", got->lastHeartbeat}));
  EXPECT_GE(parseUTC(got->lastHeartbeat).value_or(0), parseUTC(rec2->lastHeartbeat).value_or(1));
  for (const char* target : {"/services", "/api/services"}) {
    auto list = HttpDo(port, "GET", target);
    EXPECT_EQ(list.status, 200) << target;
    EXPECT_EQ(parseList(list.body).size(), 1u) << target;
  }
  EXPECT_EQ(parseList(HttpDo(port, "GET", "/services?current=x%20y&current=z").body, "x y").size(),
            1u);
  EXPECT_EQ(parseList(HttpDo(port, "GET", "/services?current=").body).size(), 1u);

  terminate(*p);
  // Gone, and no temporary file left behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(listDir(servicesDir()), std::vector<std::string>{});
  const std::string err = p->Stderr();
  EXPECT_NE(err.find("[Discovery] Starting service discovery for reg-e2e"), std::string::npos);
  // The registration goes last, after the server and the cleaner.
  size_t cleaner = err.find("[Cleaner] Stopping dead service cleanup...");
  size_t discovery = err.find("[Discovery] Stopping service discovery...");
  ASSERT_NE(cleaner, std::string::npos) << err;
  ASSERT_NE(discovery, std::string::npos) << err;
  EXPECT_LT(err.find("[API] Stopping HTTP server..."), cleaner);
  EXPECT_LT(cleaner, discovery);
  EXPECT_EQ(err.find("Failed to remove service file"), std::string::npos) << err;
}

// Stale marking and the tolerance of the listing for odd files, as clients see it.
TEST_F(DiscoveryTest, ListingMarksStaleRegistrationsAndSkipsBadFiles) {
  const std::string dir = servicesDir();
  const time_t now = time(nullptr);
  const Record old{"old", "h1", "http://old:1", "running", utcText(now - 3600)};
  const Record future{"future", "h2", "http://future:1", "running", "2999-01-01T00:00:00Z"};
  const Record odd{"odd", "h3", "http://odd:1", "paused", "not a time"};
  const Record empty{"empty", "h4", "http://empty:1", "running", ""};
  WriteFile(dir + "/old-h1.json", fileText(old));
  WriteFile(dir + "/future-h2.json", fileText(future));
  WriteFile(dir + "/odd-h3.json", fileText(odd));
  WriteFile(dir + "/empty-h4.json", fileText(empty));
  // Valid JSON of another shape: a record of empty fields.
  WriteFile(dir + "/other.json", "{\"foo\": 1}");
  WriteFile(dir + "/corrupt.json", "{\"name\": ");
  WriteFile(dir + "/array.json", "[1, 2]");
  WriteFile(dir + "/x.json.tmp", fileText(old));
  WriteFile(dir + "/README", fileText(old));
  WriteFile(dir + "/y.json/inner.json", fileText(old));
  fs::create_symlink(dir + "/missing-target", dir + "/dangling.json");

  const int port = FreePort();
  auto p = start(env("stale-e2e", port,
                     {{"HEARTBEAT_INTERVAL_MS", "600000"}, {"STALE_THRESHOLD_MS", "4000"}}));
  const std::string own = regPath("stale-e2e");
  auto ownRec = parseFile(ReadFile(own));
  ASSERT_TRUE(ownRec);

  auto withStatus = [](Record r, const char* status) {
    r.status = status;
    return r;
  };
  auto expected = [&](const char* ownStatus) {
    // Byte order of the file names; the stored status where the time does not parse.
    return std::vector<Record>{withStatus(empty, "running"),
                               withStatus(future, "running"),
                               withStatus(odd, "paused"),
                               withStatus(old, "stale"),
                               Record{},
                               withStatus(*ownRec, ownStatus)};
  };
  auto list = HttpDo(port, "GET", "/services");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(parseList(list.body), expected("running")) << list.body;
  auto r = HttpDo(port, "GET", "/services/old");
  EXPECT_EQ(r.body, compact(withStatus(old, "stale")) + "\n");

  // No heartbeat comes within the test: past the threshold (plus the second the stored time
  // is truncated to) the own registration reads "stale", while the file still says "running".
  std::string body;
  ASSERT_TRUE(eventually(
      [&] {
        body = HttpDo(port, "GET", "/services/stale-e2e").body;
        return body.find("\"status\":\"stale\"") != std::string::npos;
      },
      10s))
      << body;
  EXPECT_EQ(body, compact(withStatus(*ownRec, "stale")) + "\n");
  EXPECT_EQ(parseList(HttpDo(port, "GET", "/services").body), expected("stale"));
  EXPECT_EQ(parseFile(ReadFile(own)), ownRec);

  const std::string err = p->Stderr();
  for (const char* bad : {"corrupt.json", "array.json"}) {
    EXPECT_NE(err.find(std::string("[Discovery] Failed to parse service file ") + bad + ": "),
              std::string::npos)
        << bad << "\n"
        << err;
  }
  EXPECT_NE(err.find("[Discovery] Failed to read service file dangling.json: "), std::string::npos)
      << err;
  for (const char* ignored : {"x.json.tmp", "README", "y.json", "inner.json", "other.json"}) {
    EXPECT_EQ(err.find(std::string("service file ") + ignored), std::string::npos) << ignored;
  }
  terminate(*p);
  // Only the own registration goes.
  EXPECT_EQ(listDir(dir),
            (std::vector<std::string>{"README", "array.json", "corrupt.json", "dangling.json",
                                      "empty-h4.json", "future-h2.json", "odd-h3.json",
                                      "old-h1.json", "other.json", "x.json.tmp", "y.json"}));
}

// The one test that waits for the cleaner's first pass, 30 s after start.
TEST_F(DiscoveryTest, InstancesSeeEachOtherAndTheSurvivorRemovesTheDead) {
  const std::string dir = servicesDir();
  const Record ancient{"ancient", "h", "http://a:1", "running", "2020-01-01T00:00:00Z"};
  const Record noBeat{"nobeat", "h", "http://n:1", "running", ""};
  const Record badTime{"badtime-svc", "h", "http://b:1", "running", "yesterday"};
  // A heartbeat from the future is young; status plays no part.
  const Record fresh{"fresh", "h", "http://f:1", "stale", "2999-01-01T00:00:00Z"};
  WriteFile(dir + "/ancient-h.json", fileText(ancient));
  WriteFile(dir + "/nobeat.json", fileText(noBeat));
  WriteFile(dir + "/badtime.json", fileText(badTime));
  WriteFile(dir + "/fresh.json", fileText(fresh));
  WriteFile(dir + "/corrupt.json", "{ not json");
  WriteFile(dir + "/svc.json.tmp", fileText(ancient));
  WriteFile(dir + "/old.json/inner.json", fileText(ancient));
  fs::create_symlink(dir + "/nowhere", dir + "/dangling.json");

  const std::map<std::string, std::string> timing = {{"HEARTBEAT_INTERVAL_MS", "600000"},
                                                     {"CLEANUP_INTERVAL_MS", "1000"},
                                                     {"DEAD_SERVICE_THRESHOLD_MS", "2000"}};
  // alpha never refreshes its file within the test, so at the first pass its own registration
  // is far older than the threshold: only being its own keeps it.
  const int alphaPort = FreePort();
  auto alpha = start([&] {
    auto e = env("alpha", alphaPort, timing);
    e["API_PORT"] = "8181";
    return e;
  }());
  const int betaPort = FreePort();
  auto beta = start([&] {
    auto e = env("beta", betaPort, timing);
    e["BASE_URL"] = "http://beta.test:7000";
    return e;
  }());

  auto alphaRec = parseFile(ReadFile(regPath("alpha")));
  auto betaRec = parseFile(ReadFile(regPath("beta")));
  ASSERT_TRUE(alphaRec && betaRec);
  // Without BASE_URL: this host's address and API_PORT, not the HTTP port.
  size_t at = 0;
  auto hostPart = scan(alphaRec->baseUrl, at, {"http://", ":8181"});
  EXPECT_TRUE(hostPart && at == alphaRec->baseUrl.size() && !(*hostPart)[0].empty())
      << alphaRec->baseUrl;
  EXPECT_EQ(alphaRec->baseUrl.find("127."), std::string::npos);
  EXPECT_EQ(betaRec->baseUrl, "http://beta.test:7000");

  for (int port : {alphaPort, betaPort}) {
    auto list = parseList(HttpDo(port, "GET", "/services").body);
    std::vector<std::string> names;
    for (auto& r : list) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "ancient", "badtime-svc", "beta", "fresh",
                                               "nobeat"}))
        << port;
  }
  auto r = HttpDo(alphaPort, "GET", "/services/beta");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, compact(*betaRec) + "\n");
  r = HttpDo(betaPort, "GET", "/services/alpha");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, compact(*alphaRec) + "\n");

  // Before the first pass: zeros and no lastRunTime.
  r = HttpDo(alphaPort, "GET", "/services/cleanup/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"servicesRemoved\":0,\"totalRuns\":0,\"errors\":0}\n");
  EXPECT_NE(alpha->Stderr().find(
                "[Cleaner] Starting dead service cleanup (interval: 1000ms, threshold: 2000ms)"),
            std::string::npos);

  // A crash leaves beta's registration behind.
  beta->Signal(SIGKILL);
  ASSERT_EQ(beta->Wait(10s).value_or(-1), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(regPath("beta")));

  ASSERT_TRUE(alpha->WaitForLog("[Cleaner] Cleanup complete: removed 5 dead service(s)", 45s))
      << alpha->Stderr();
  // A later pass finds the corrupted file again.
  ASSERT_TRUE(eventually(
      [&] {
        return count(alpha->Stderr(), "[Cleaner] Skipping corrupted service file corrupt.json: ") >=
               2;
      },
      10s))
      << alpha->Stderr();

  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"alpha-" + host_ + ".json", "corrupt.json",
                                                    "fresh.json", "old.json", "svc.json.tmp"}));
  EXPECT_EQ(parseFile(ReadFile(regPath("alpha"))), alphaRec);
  EXPECT_TRUE(fs::exists(dir + "/old.json/inner.json"));

  const std::string err = alpha->Stderr();
  // An age standing in for an unusable heartbeat is the threshold: 2 s is 0.0 minutes.
  for (const std::string& line :
       {std::string("[Cleaner] Removed dead service: nobeat (last heartbeat: 0.0 minutes ago)"),
        std::string("[Cleaner] Removed dead service: badtime-svc (last heartbeat: 0.0 minutes "
                    "ago)"),
        std::string("[Cleaner] Removed dead service: dangling.json (last heartbeat: 0.0 minutes "
                    "ago)"),
        std::string("[Cleaner] Removed dead service: beta (last heartbeat: 0."),
        std::string("[Cleaner] Removed dead service: ancient (last heartbeat: "),
        std::string("[Cleaner] Invalid timestamp in service file badtime.json: "),
        std::string("[Cleaner] Cannot read service file dangling.json: ")}) {
    EXPECT_EQ(count(err, line), 1u) << line << "\n" << err;
  }
  EXPECT_EQ(count(err, "Cleanup complete"), 1u) << err;
  for (const char* never : {"alpha (last", "fresh (last", "svc.json.tmp", "old.json",
                            "Failed to remove dead service file", "Failed to read services"}) {
    EXPECT_EQ(err.find(never), std::string::npos) << never << "\n" << err;
  }

  r = HttpDo(alphaPort, "GET", "/services/cleanup/stats");
  EXPECT_EQ(r.status, 200);
  at = 0;
  auto stats =
      scan(r.body, at,
           {"{\"lastRunTime\":\"", "\",\"servicesRemoved\":5,\"totalRuns\":", ",\"errors\":0}\n"});
  ASSERT_TRUE(stats && at == r.body.size()) << r.body;
  auto last = parseUTC((*stats)[0]);
  ASSERT_TRUE(last) << (*stats)[0];
  EXPECT_LE(*last, time(nullptr));
  EXPECT_GE(*last, time(nullptr) - 10);
  EXPECT_GE(std::stoi((*stats)[1]), 2);

  auto list = parseList(HttpDo(alphaPort, "GET", "/services").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[1], fresh);
  EXPECT_EQ(HttpDo(alphaPort, "GET", "/services/beta").status, 404);

  terminate(*alpha);
  EXPECT_FALSE(fs::exists(regPath("alpha")));
}

// Names from the request path never lead the lookup out of the services directory.
TEST_F(DiscoveryTest, HostileNamesGetClearAnswersAndNeverReachOutside) {
  const std::string dir = servicesDir();
  const Record decoy{"DECOY", "h", "http://decoy:1", "running", "2999-01-01T00:00:00Z"};
  // Decoys where "..", "/" or a name cut short at a NUL would lead: beside and above the
  // services directory, in a subdirectory of it, and a file without the extension inside.
  for (const std::string& at :
       {ondrelPath() + "/secret.json", ondrelPath() + "/secret-x.json", state_ / "secret.json",
        dir + "/sub/secret.json", dir + "/sub/secret-x.json", ondrelPath() + "/.json",
        ondrelPath() + "/-x.json", dir + "/secret"}) {
    WriteFile(at, fileText(decoy));
  }
  // Directories inside look like registrations by name only.
  fs::create_directories(dir + "/dirsvc.json");
  fs::create_directories(dir + "/dirsvc-x.json");

  const int port = FreePort();
  auto p = start(env("hostile", port));
  const std::string own = compact(*parseFile(ReadFile(regPath("hostile")))) + "\n";
  const std::string longName(300, 'a');
  const std::string hugeName(20000, 'b');

  struct Case {
    std::string target;
    int status;
    std::string body;  // exact; "" for redirects
    std::string location = "";
  };
  const std::string notFound = errorBody("Not Found", "service not found");
  const std::vector<Case> cases = {
      // "/" and ".." are resolved by the router first: a redirect, never a lookup.
      {"/services/..%2Fsecret", 301, "", "/secret"},
      {"/services/..%2F..%2Fsecret", 301, "", "/secret"},
      {"/services/%2E%2E", 301, "", "/"},
      {"/services/..", 301, "", "/"},
      {"/services/.", 301, "", "/services"},
      {"/services/sub%2Fsecret", 404, "404 page not found\n"},
      {"/services/%2Fsecret", 301, "", "/services/secret"},
      {"/services//secret", 301, "", "/services/secret"},
      {"/services/", 404, "404 page not found\n"},
      // Names that stay one segment.
      {"/services/secret", 404, notFound},
      {"/services/...", 404, notFound},
      {"/services/..%5Csecret", 404, notFound},
      {"/services/%252E%252E%252Fsecret", 404, notFound},
      {"/services/secret%00", 404, notFound},
      {"/services/x%00%2E%2E", 404, notFound},
      {"/services/dirsvc", 404, notFound},
      {"/services/cleanup", 404, notFound},
      {"/services/" + longName, 404, notFound},
      {"/services/" + hugeName, 404, notFound},
      // Glob characters keep their meaning, within the services directory only.
      {"/services/%5B", 500, errorBody("Internal Server Error", "syntax error in pattern")},
      {"/services/ab%5Bc", 500, errorBody("Internal Server Error", "syntax error in pattern")},
      {"/services/%5Bz-a%5D", 404, notFound},
      {"/services/hos%5Bs-u%5Dile", 200, own},
      {"/services/h%3Fstile", 200, own},
      {"/services/%2A", 200, own},
      {"/services/*", 200, own},
      {"/services/hostile", 200, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    auto r = HttpDo(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location").value_or("<none>"), c.location);
    }
    EXPECT_EQ(r.raw.find("DECOY"), std::string::npos);
  }
  // The listing sees none of the decoys either.
  auto list = parseList(HttpDo(port, "GET", "/services").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "hostile");
  terminate(*p);
}

TEST_F(DiscoveryTest, HeartbeatIntervalOfZeroOrLessEndsTheProcess) {
  for (const char* interval : {"0", "-5"}) {
    SCOPED_TRACE(interval);
    auto p = StartOndrel(env("nobeat", FreePort(), {{"HEARTBEAT_INTERVAL_MS", interval}}), false);
    auto status = p->Wait(30s);
    ASSERT_TRUE(status.has_value()) << p->Stderr();
    EXPECT_EQ(*status, 1);
    const std::string err = p->Stderr();
    EXPECT_NE(err.find(std::string("[ondrel] Failed to start service discovery: invalid heartbeat "
                                   "interval: ") +
                       interval + "ms\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Ready and serving"), std::string::npos);
    EXPECT_FALSE(fs::exists(regPath("nobeat")));
  }
}

TEST_F(DiscoveryTest, CleanupIntervalOfZeroOrLessRunsWithoutCleaner) {
  for (const char* interval : {"0", "-1"}) {
    SCOPED_TRACE(interval);
    const int port = FreePort();
    auto p = start(env("nocleaner", port, {{"CLEANUP_INTERVAL_MS", interval}}));
    EXPECT_NE(p->Stderr().find(
                  std::string("[ondrel] Warning: failed to start service cleaner: invalid cleanup "
                              "interval: ") +
                  interval + "ms\n"),
              std::string::npos)
        << p->Stderr();
    auto r = HttpDo(port, "GET", "/services/cleanup/stats");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, errorBody("Service Unavailable", "cleaner not initialized"));
    auto list = parseList(HttpDo(port, "GET", "/services").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "nocleaner");
    terminate(*p);
    EXPECT_FALSE(fs::exists(regPath("nocleaner")));
    EXPECT_EQ(p->Stderr().find("[Cleaner] Stopping"), std::string::npos) << p->Stderr();
  }
}

}  // namespace
}  // namespace ondrel::testing
