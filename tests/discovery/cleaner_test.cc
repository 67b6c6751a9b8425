/*
 * Runs the cleaner of dead service registrations against a temporary services directory and checks
 * which files survive, what is logged and what the statistics say. The fixture prepares the
 * directory and configuration; a test writes registrations with chosen heartbeats, starts a
 * Cleaner, waits on its counters and stops it before looking at the results. Stopping first
 * matters, since passes run in the background and could still change files and counts.
 */
#include "discovery/cleaner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "discovery/service.h"
#include "discovery/test_util.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace ondrel::discovery {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::ReadFile;
using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
using testutil::Count;
using testutil::Names;
using testutil::Registration;
using testutil::Stamp;

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::TestConfig(tmp_.path());
    dir_ = cfg_.ServicesDir();
    std::filesystem::create_directories(dir_);
  }
  void put(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name, content);
  }
  // The name under which this host's own registration is stored; the cleaner must spare it.
  std::string ownName() const { return "svc-" + testutil::Hostname() + ".json"; }

  // Runs exactly one pass (no wait before it, no second one for an hour) and returns the
  // log lines written meanwhile.
  std::string onePass(Cleaner& c) {
    ::testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(c.Start().ok());
    // The caller must have set a long interval and a first wait of 0 ms. With a short interval
    // further passes could slip into the log and the counts before Stop.
    EXPECT_TRUE(testutil::WaitFor([&] { return c.Stats().TotalRuns >= 1; }));
    c.Stop();  // lets the pass finish
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir tmp_;
  // Adjusted by the tests before they construct a Cleaner from it.
  config::Config cfg_;
  std::string dir_;
};

TEST_F(CleanerTest, PassAppliesEveryRule) {
  cfg_.CleanupIntervalMS = 3'600'000;
  const std::string ancient = "2001-01-01T00:00:00Z";
  // Stamps keep whole seconds: half a second past the threshold is dead at once and reads
  // "10.0 minutes ago" for at least 1.5 s more, however late in its second the stamp was taken.
  put("dead.json", Registration("dead-svc", Stamp(-(10min + 500ms))));
  // Five seconds short of the threshold, which leaves a slow run some time before this file would
  // count as dead.
  put("alive.json", Registration("alive-svc", Stamp(-(10min - 5s))));
  put("future.json", Registration("future-svc", Stamp(1h)));
  // The stored status plays no part: this one says "stale" but its heartbeat is recent, so it
  // stays, while the next says "running" and goes.
  put("stalebutalive.json", Registration("sba", Stamp(-5min), "stale"));
  put("deadrunning.json", Registration("dr", ancient, "running"));
  // As old as the files that get deleted; its name alone saves it.
  put(ownName(), Registration("svc", ancient));
  put("corrupt.json", "{\"name\": ");
  put("wrongtype.json", "[1, 2]");
  put("noheartbeat.json", "{\"name\": \"nohb\"}");
  // A blank stands where the "T" belongs, so the stamp can't be parsed. The record then counts as
  // dead at the threshold's age, 10.0 minutes, and not at the age its date suggests.
  put("badstamp.json", Registration("badstamp-svc", "2024-05-01 12:00:00Z"));
  // A dangling link is listed but can't be opened. It is removed too, and since no record could be
  // read, the log names the file instead of the service.
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/unreadable.json");
  // The suffix must be exactly ".json", so this file and the upper-case one below stay however old
  // they are.
  put("svc.json.tmp", Registration("tmp", ancient));
  put("old.JSON", Registration("upper", ancient));
  std::filesystem::create_directories(dir_ + "/old.json");
  // Characters special to a glob must be taken literally when the file is read and removed.
  put("a b [*?].json", Registration("hostile", ancient));
  const std::string longName = std::string(240, 'x') + ".json";
  put(longName, Registration("long", ancient));

  Cleaner c(cfg_, CleanerOptions{0ms});
  const std::string log = onePass(c);

  // In byte order, which puts "old.JSON" before "old.json", and the own file before "svc.json.tmp"
  // because "-" sorts before ".".
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"alive.json", "corrupt.json", "future.json",
                                                   "old.JSON", "old.json", "stalebutalive.json",
                                                   ownName(), "svc.json.tmp", "wrongtype.json"}));
  for (const char* line : {
           "[Cleaner] Starting dead service cleanup (interval: 3600000ms, threshold: 600000ms)",
           "[Cleaner] Removed dead service: dead-svc (last heartbeat: 10.0 minutes ago)",
           "[Cleaner] Removed dead service: nohb (last heartbeat: 10.0 minutes ago)",
           "[Cleaner] Removed dead service: badstamp-svc (last heartbeat: 10.0 minutes ago)",
           "[Cleaner] Removed dead service: unreadable.json (last heartbeat: 10.0 minutes ago)",
           "[Cleaner] Removed dead service: hostile (last heartbeat: ",
           "[Cleaner] Removed dead service: long (last heartbeat: ",
           "[Cleaner] Removed dead service: dr (last heartbeat: ",
           "[Cleaner] Skipping corrupted service file corrupt.json: ",
           "[Cleaner] Skipping corrupted service file wrongtype.json: ",
           "[Cleaner] Invalid timestamp in service file badstamp.json: ",
           "[Cleaner] Cannot read service file unreadable.json: ",
           "[Cleaner] Cleanup complete: removed 7 dead service(s)",
           "[Cleaner] Stopping dead service cleanup...",
       }) {
    // Counted rather than just searched for, so a message that is logged twice fails as well.
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(Count(log, "noheartbeat"), 0u) << "a missing heartbeat logs only the removal";
  EXPECT_EQ(Count(log, "Removed dead service"), 7u) << log;

  CleanupStats s = c.Stats();
  EXPECT_EQ(s.TotalRuns, 1);
  EXPECT_EQ(s.ServicesRemoved, 7);
  // Corrupt and unreadable files are logged but aren't errors; the tests below show what does
  // count.
  EXPECT_EQ(s.Errors, 0);
  auto t = timefmt::ParseRFC3339(s.LastRunTime);
  ASSERT_TRUE(t.has_value()) << s.LastRunTime;
  EXPECT_LT(std::chrono::system_clock::now() - *t, 1min);
  EXPECT_EQ(s.LastRunTime.back(), 'Z');
}

TEST_F(CleanerTest, PeriodicPassesKeepCorruptFilesAndCountRemovals) {
  cfg_.CleanupIntervalMS = 30;
  put("corrupt.json", "not json");
  put("dead1.json", Registration("d1", "2001-01-01T00:00:00Z"));
  Cleaner c(cfg_, CleanerOptions{0ms});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.Start().ok());
  // Waiting here puts the two removals into separate passes, hence the two "removed 1" lines
  // expected below.
  ASSERT_TRUE(testutil::WaitFor([&] { return c.Stats().ServicesRemoved == 1; }));
  put("dead2.json", Registration("d2", ""));
  ASSERT_TRUE(testutil::WaitFor([&] { return c.Stats().ServicesRemoved == 2; }));
  ASSERT_TRUE(testutil::WaitFor([&] { return c.Stats().TotalRuns >= 4; }));
  c.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  CleanupStats s = c.Stats();
  // A corrupt file is reported anew in every pass. The comparison is exact only because the
  // statistics were read after Stop.
  EXPECT_EQ(Count(log, "Skipping corrupted service file corrupt.json"),
            static_cast<size_t>(s.TotalRuns));
  // A pass that removes nothing writes no summary: at least four ran, yet only two lines appear.
  EXPECT_EQ(Count(log, "Cleanup complete: removed 1 dead service(s)"), 2u);
  EXPECT_EQ(s.Errors, 0);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"corrupt.json"});
  // Stop ended the task: no pass follows.
  std::this_thread::sleep_for(100ms);
  // The pause would have been long enough for about three passes at 30 ms.
  EXPECT_EQ(c.Stats(), s);
}

TEST_F(CleanerTest, ThresholdFromConfiguration) {
  cfg_.DeadServiceThresholdMS = 5000;
  cfg_.CleanupIntervalMS = 3'600'000;
  put("young.json", Registration("young", Stamp(-2s)));
  // The whole-second stamp makes this 7.5 to 8.5 s old plus the running time. That is past the 5 s
  // threshold and prints as 0.1 minutes, since rounding up to 0.2 starts at 9 s.
  put("old.json", Registration("old", Stamp(-7500ms)));
  Cleaner c(cfg_, CleanerOptions{0ms});
  const std::string log = onePass(c);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"young.json"});
  EXPECT_EQ(Count(log, "Removed dead service: old (last heartbeat: 0.1 minutes ago)"), 1u) << log;
}

TEST_F(CleanerTest, DirectoryProblems) {
  cfg_.CleanupIntervalMS = 3'600'000;
  {
    // A missing directory is an ordinary state: the pass counts as run, with no error and no
    // message.
    std::filesystem::remove_all(dir_);
    Cleaner c(cfg_, CleanerOptions{0ms});
    const std::string log = onePass(c);
    CleanupStats s = c.Stats();
    EXPECT_EQ(s.TotalRuns, 1);
    EXPECT_EQ(s.Errors, 0);
    EXPECT_FALSE(s.LastRunTime.empty());
    EXPECT_EQ(Count(log, "[Cleaner]"), 2u) << "only the start and stop lines\n" << log;
  }
  {
    WriteFile(dir_, "a file where the directory belongs");
    Cleaner c(cfg_, CleanerOptions{0ms});
    const std::string log = onePass(c);
    CleanupStats s = c.Stats();
    EXPECT_EQ(s.TotalRuns, 1);
    EXPECT_EQ(s.Errors, 1);
    EXPECT_EQ(s.ServicesRemoved, 0);
    EXPECT_EQ(Count(log, "[Cleaner] Failed to read services directory: open " + dir_ +
                             ": not a directory"),
              1u)
        << log;
  }
}

TEST_F(CleanerTest, FailedDeletionIsCountedAndThePassGoesOn) {
  cfg_.CleanupIntervalMS = 3'600'000;
  put("a.json", Registration("a", "2001-01-01T00:00:00Z"));
  put("b.json", Registration("b", "2001-01-01T00:00:00Z"));
  put("young.json", Registration("young", Stamp(0s)));
  // A read-only directory refuses deletions, except to root: root runs the pass in a child
  // that has given up its privileges.
  chmod(tmp_.path().c_str(), 0755);
  chmod((tmp_.path() + "/state").c_str(), 0755);
  // Deleting a file needs write permission on its directory; reading the registrations still
  // works.
  chmod(dir_.c_str(), 0555);
  ::testing::internal::CaptureStderr();
  // Forked after the capture began, so the child's log lands in the text that the parent reads.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because setgid would be refused once root is given up. The exit codes
    // tell the failures apart: 10 for privileges, 11 for Start, 12 for wrong counts. _exit leaves
    // the exit handlers inherited from the parent alone.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    Cleaner c(cfg_, CleanerOptions{0ms});
    if (c.Start().failed()) _exit(11);
    while (c.Stats().TotalRuns < 1) std::this_thread::sleep_for(5ms);
    (void)c.Stop();
    CleanupStats s = c.Stats();
    // Two errors, one for each dead file: the first refusal must not end the pass, and young.json
    // is never tried.
    _exit(s.Errors == 2 && s.ServicesRemoved == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Restored before the checks that may end the test early, so that the temporary directory can be
  // emptied.
  chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a.json", "b.json", "young.json"}));
  EXPECT_EQ(Count(log, "[Cleaner] Failed to remove dead service file a.json: remove " + dir_ +
                           "/a.json: permission denied"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "[Cleaner] Failed to remove dead service file b.json: remove "), 1u);
  EXPECT_EQ(Count(log, "Cleanup complete"), 0u);
}

TEST_F(CleanerTest, StopBeforeFirstWaitEndsWithoutAPass) {
  put("dead.json", Registration("d", "2001-01-01T00:00:00Z"));
  auto c = NewCleaner(cfg_);  // the default 30 s first wait
  EXPECT_EQ(c->Stats(), CleanupStats{});
  json::Writer w;
  WriteJSON(w, c->Stats());
  // lastRunTime is left out until a pass has run.
  EXPECT_EQ(w.str(), R"({"servicesRemoved":0,"totalRuns":0,"errors":0})");
  ASSERT_TRUE(c->Start().ok());
  std::this_thread::sleep_for(50ms);
  c->Stop();
  EXPECT_EQ(c->Stats(), CleanupStats{});
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"dead.json"});
  // A second Stop must do no harm.
  c->Stop();
}

TEST_F(CleanerTest, RefusesNonPositiveInterval) {
  for (int64_t interval : {int64_t{0}, int64_t{-1}}) {
    cfg_.CleanupIntervalMS = interval;
    Cleaner c(cfg_, CleanerOptions{0ms});
    Error err = c.Start();
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), "invalid cleanup interval: " + std::to_string(interval) + "ms");
    // Stop must also be harmless after a Start that failed.
    c.Stop();
    EXPECT_EQ(c.Stats().TotalRuns, 0);
  }
}

TEST_F(CleanerTest, NeverDeletesTheRunningInstance) {
  // An hour between heartbeats keeps the service from writing its file again during the test, so
  // the file can only survive by being skipped.
  cfg_.HeartbeatIntervalMS = 3'600'000;
  cfg_.DeadServiceThresholdMS = -1;  // everything else counts as dead at once
  cfg_.CleanupIntervalMS = 20;
  auto svc = NewService(cfg_);
  ASSERT_TRUE(svc->Start().ok());
  put("other.json", Registration("other", Stamp(0s)));
  Cleaner c(cfg_, CleanerOptions{0ms});
  // Cleaner and service each work out this path; if they disagreed, the cleaner would delete a
  // live registration.
  EXPECT_EQ(c.OwnFilePath(), svc->FilePath());
  ASSERT_TRUE(c.Start().ok());
  ASSERT_TRUE(testutil::WaitFor([&] { return c.Stats().TotalRuns >= 3; }));
  c.Stop();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{ownName()});
  EXPECT_EQ(c.Stats().ServicesRemoved, 1);
  svc->Stop();
}

TEST(CleanupStatsJSON, LastRunTimeFirstWhenSet) {
  // Three different numbers, so that swapped counters would show in the output.
  CleanupStats s{"2024-05-01T12:00:00Z", 3, 7, 1};
  json::Writer w;
  WriteJSON(w, s);
  EXPECT_EQ(
      w.str(),
      R"({"lastRunTime":"2024-05-01T12:00:00Z","servicesRemoved":3,"totalRuns":7,"errors":1})");
}

}  // namespace
}  // namespace ondrel::discovery
