// The Debian package built by scripts/package, unpacked into a temporary directory (no change to
// the machine): its layout and maintainer scripts, the unit checked by systemd-analyze, lintian,
// and the packaged binary serving with the packaged environment file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// The single quotes keep spaces and shell characters in a path literal when the commands below go
// through a shell. The argument must not contain a single quote itself, as that would end the
// quoting.
std::string q(const std::string& s) { return "'" + s + "'"; }

// The package, its path and the result of the build are static because gtest makes a new fixture
// object for each test. The tests therefore share one unpacked tree, and a test that changes a
// file in it has to put the file back.
class PackageTest : public RedisTest {
 protected:
  // One package for the whole suite, of the binary under test (no second build).
  static void SetUpTestSuite() {
    dir_ = new TempDir("ondrel-package");
    int st = -1;
    std::string out =
        RunCommand(std::string(ONDREL_SOURCE_DIR) + "/scripts/package --binary " +
                       q(OndrelBinary()) + " --out " + q(dir_->path()) + " --fast 2>&1",
                   &st);
    // The path of the package is the first line of the script's output. Without a newline, find
    // gives npos and the whole output is taken. Since stderr is merged in, a message printed first
    // would land here too, and the exists check below then rejects it.
    deb_ = new std::string(out.substr(0, out.find('\n')));
    built_ = st == 0 && std::filesystem::exists(*deb_);
    // From here on a failed build leaves the script's full output in place of the path, so that
    // SetUp can print the reason.
    if (!built_) *deb_ = out;
    if (built_) {
      // -x unpacks the installed files under root() and -e the control files and maintainer
      // scripts under control(). Neither runs a script. If either command fails, built_ turns
      // false.
      built_ = ::system(("dpkg-deb -x " + q(*deb_) + " " + q(root()) + " && dpkg-deb -e " +
                         q(*deb_) + " " + q(control()))
                            .c_str()) == 0;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete deb_;
  }
  void SetUp() override {
    RedisTest::SetUp();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test reads a tree
    // that was never unpacked.
    ASSERT_TRUE(built_) << *deb_;
  }
  static std::string root() { return dir_->path() + "/root"; }
  static std::string control() { return dir_->path() + "/control"; }

  static TempDir* dir_;
  static std::string* deb_;
  static bool built_;
};
TempDir* PackageTest::dir_ = nullptr;
std::string* PackageTest::deb_ = nullptr;
bool PackageTest::built_ = false;

// lstat does not follow links, so a symlink in place of a file fails the S_ISREG check. A missing
// path gives 0, which fails it as well. The result includes the file type bits, so callers mask it
// before comparing permissions.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST_F(PackageTest, FilesAndMaintainerScriptsInPlace) {
  struct Case {
    std::string path;
    mode_t mode;
  };
  const std::vector<Case> files = {
      {"/usr/bin/ondrel", 0755},
      {"/lib/systemd/system/ondrel.service", 0644},
      {"/etc/default/ondrel", 0600},  // may hold the rclone remote-control password
      {"/usr/share/doc/ondrel/copyright", 0644},
      {"/usr/share/doc/ondrel/changelog.gz", 0644},
      {"/usr/share/man/man8/ondrel.8.gz", 0644},
  };
  for (const Case& c : files) {
    mode_t m = modeOf(root() + c.path);
    EXPECT_TRUE(S_ISREG(m)) << c.path;
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of these fails
    // the comparison too.
    EXPECT_EQ(m & 07777, c.mode) << c.path;
  }
  for (const char* s : {"postinst", "prerm", "postrm"}) {
    std::string p = control() + "/" + s;
    EXPECT_EQ(modeOf(p) & 0777, 0755u) << s;
    int st = -1;
    // sh -n only parses the script; running it would change the machine.
    RunCommand("sh -n " + q(p) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << s << " does not parse";
  }
  // The comparison is exact, so a further conffile fails the test as much as a missing one.
  EXPECT_EQ(ReadFile(control() + "/conffiles"), "/etc/default/ondrel\n");
  std::string postinst = ReadFile(control() + "/postinst");
  EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos);
  EXPECT_NE(postinst.find("deb-systemd-helper enable 'ondrel.service'"), std::string::npos);
  std::string postrm = ReadFile(control() + "/postrm");
  EXPECT_NE(postrm.find("\"purge\""), std::string::npos);
  std::string controlFile = ReadFile(control() + "/control");
  EXPECT_NE(controlFile.find("\nDepends: "), std::string::npos);
  EXPECT_NE(controlFile.find("libhiredis"), std::string::npos) << controlFile;

  std::string unit = ReadFile(root() + "/lib/systemd/system/ondrel.service");
  for (const char* line : {"Type=notify", "EnvironmentFile=/etc/default/ondrel",
                           "ExecStart=/usr/bin/ondrel", "User=ondrel", "Restart=on-failure",
                           "WatchdogSec=", "NoNewPrivileges=yes", "CapabilityBoundingSet=\n"}) {
    // The newline in front ties each directive to the start of a line, so a commented-out one does
    // not count. The end is open: "WatchdogSec=" accepts any value, while the newline after
    // "CapabilityBoundingSet=" demands an empty one.
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
}

TEST_F(PackageTest, UnitPassesSystemdAnalyzeVerify) {
  // In the unpacked tree, so that the unit's ExecStart names the packaged binary.
  const std::string verify =
      "systemd-analyze verify --man=no --recursive-errors=no --root=" + q(root()) +
      " /lib/systemd/system/ondrel.service 2>&1";
  int st = -1;
  std::string out = RunCommand(verify, &st);
  EXPECT_EQ(st, 0) << out;
  // Empty output is required besides status 0, so that a warning which leaves the status at 0
  // still fails the test.
  EXPECT_EQ(out, "");

  // The check is not blind: a misspelt directive fails it.
  std::string unitPath = root() + "/lib/systemd/system/ondrel.service";
  std::string unit = ReadFile(unitPath);
  WriteFile(unitPath, unit + "Restrat=always\n");
  out = RunCommand(verify, &st);
  // The original text goes back before the results are checked, because the other tests read the
  // same unpacked unit.
  WriteFile(unitPath, unit);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("Restrat"), std::string::npos) << out;
}

TEST_F(PackageTest, LintianReportsNoError) {
  int st = -1;
  std::string out =
      RunCommand("lintian --tag-display-limit 0 --allow-root " + q(*deb_) + " 2>&1", &st);
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Only lines that start with "E: " fail; lintian's warnings and notes pass. For a line shorter
    // than three characters substr returns what there is.
    EXPECT_NE(l.substr(0, 3), "E: ") << out;
  }
  EXPECT_NE(st, 2) << out;  // lintian could not run
}

// The packaged binary with the packaged environment file, pointed at a private Redis and
// temporary directories.
TEST_F(PackageTest, PackagedBinaryServesWithPackagedEnvironment) {
  std::map<std::string, std::string> env;
  std::istringstream in(ReadFile(root() + "/etc/default/ondrel"));
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    // The split is at the first '=', so a value may contain more of them: A=b=c gives the key A
    // and the value b=c. Quotes would stay part of the value.
    size_t eq = l.find('=');
    ASSERT_NE(eq, std::string::npos) << l;
    env[l.substr(0, eq)] = l.substr(eq + 1);
  }
  // The packaged defaults are checked before the test replaces the paths. A missing key reads as
  // an empty string here and fails the comparison.
  EXPECT_EQ(env["ONDREL_PATH"], "/var/lib/ondrel");
  EXPECT_EQ(env["ONDREL_HTTP_HOST"], "127.0.0.1");
  TempDir state("ondrel-pkg-state"), files("ondrel-pkg-files");
  env["ONDREL_PATH"] = state.path();
  env["FILES_PATH"] = files.path();
  env["REDIS_PORT"] = std::to_string(redis().port());
  std::unique_ptr<Process> p;
  int port = 0;
  // Each attempt takes a new port and waits up to 60 s for the ready line. After three failures p
  // is still null, which the assertion below the loop reports.
  for (int attempt = 0; attempt < 3 && !p; attempt++) {
    port = FreePort();
    env["ONDREL_HTTP_PORT"] = std::to_string(port);
    p = std::make_unique<Process>(std::vector<std::string>{root() + "/usr/bin/ondrel"}, env);
    if (!p->WaitForLog("Ready and serving requests", 60s)) p.reset();
  }
  ASSERT_NE(p, nullptr);
  HttpResponse r = HttpDo(port, "GET", "/health");
  EXPECT_EQ(r.status, 200);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // remaining fields of the body open.
  EXPECT_EQ(r.body.rfind(R"({"status":"ok","redis":true,)", 0), 0u) << r.body;
  // The directory under the temporary path shows that the service followed the replaced
  // ONDREL_PATH.
  EXPECT_TRUE(std::filesystem::is_directory(state.path() + "/services")) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), std::optional<int>(0)) << p->Stderr();
}

}  // namespace
}  // namespace ondrel::testing
