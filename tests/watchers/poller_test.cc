/*
 * Runs the poller over real temporary directories and compares the entries it leaves in the
 * `file:events` stream with the files on disk. The fixture builds a scanner and a manager first
 * and hands both to the poller, so a change made through the manager reaches the poller's tasks.
 * Background scans finish at their own time and are awaited with Eventually, while triggered scans
 * and resets return their file count directly. Stream lengths are compared exactly, so a stray or
 * repeated entry fails a test.
 */
#include "watchers/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

namespace ondrel::watchers {
namespace {

using ondrel::testing::Eventually;
using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// The three files exist before the scanner is built, so a first scan finds exactly them. Teardown
// runs in reverse order of construction, because the poller was given references to the manager,
// the scanner and the dispatcher.
class PollerTest : public watcher::testing::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    cfg_.OndrelPath = state_.path();
    cfg_.FilesPath = files_.path();
    for (const char* f : {"watch/a", "watch/b", "watch/sub/c"}) WriteFile(files_ / f, f);
    scanner_ = std::make_unique<watcher::Watcher>(*dispatcher_, files_.path(), 2);
    auto m = Manager::NewManager(cfg_);
    ASSERT_TRUE(m.ok());
    manager_ = std::move(m.value());
    poller_ = Poller::NewPoller(*manager_, *scanner_, *dispatcher_);
    defaultID_ = manager_->List()[0].ID;
  }
  void TearDown() override {
    poller_.reset();
    manager_.reset();
    scanner_.reset();
    DispatcherTest::TearDown();
  }
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
  config::Config cfg_;
  std::unique_ptr<watcher::Watcher> scanner_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Poller> poller_;
  std::string defaultID_;
};

TEST_F(PollerTest, StartResetsTheStreamAndScansEveryEnabledWatcher) {
  Raw({"XADD", "file:events", "*", "type", "add", "path", "old", "timestamp", "1"});
  // Taken before Start so that LastScan, on the same clock, can't be smaller.
  int64_t before = NowMS();
  ASSERT_TRUE(poller_->Start().ok());
  ASSERT_TRUE(Eventually([&] { return poller_->GetStatus(defaultID_).LastScan > 0; }));
  auto s = Stream();
  // One reset plus three adds; the entry for `old` written above is gone, which shows that Start
  // emptied the stream.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["type"] + " " + s[0]["watcherId"], "reset startup");
  EXPECT_EQ(Events(), (V{"reset ", "add watch/a", "add watch/b", "add watch/sub/c"}));
  auto st = poller_->GetStatus(defaultID_);
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.FileCount, 3);
  EXPECT_GE(st.LastScan, before);
  EXPECT_FALSE(st.IsScanning);
  EXPECT_TRUE(poller_->Start().ok());  // a second start does nothing
  EXPECT_EQ(Stream().size(), 4u);

  // Disable: the task stops. Enable: a new task scans at once, reporting differences only.
  UpdateWatcherRequest off;
  off.Enabled = false;
  ASSERT_TRUE(manager_->Update(defaultID_, off).ok());
  ASSERT_TRUE(Eventually([&] { return !poller_->GetStatus(defaultID_).Active; }));
  WriteFile(files_ / "watch/d", "d");
  // Read while the task is stopped, so a greater LastScan below can only come from the new task.
  int64_t last = poller_->GetStatus(defaultID_).LastScan;
  UpdateWatcherRequest on;
  on.Enabled = true;
  ASSERT_TRUE(manager_->Update(defaultID_, on).ok());
  ASSERT_TRUE(Eventually([&] {
    auto now = poller_->GetStatus(defaultID_);
    return now.Active && now.LastScan > last && !now.IsScanning;
  }));
  EXPECT_EQ(Events().back(), "add watch/d");
  EXPECT_EQ(poller_->GetStatus(defaultID_).FileCount, 4);

  // Deleted: stopped and no longer listed.
  ASSERT_TRUE(manager_->Delete(defaultID_).ok());
  ASSERT_TRUE(Eventually([&] { return !poller_->GetStatus(defaultID_).Active; }));
  EXPECT_TRUE(poller_->GetWatcherStatuses().empty());
  poller_->Stop();
  poller_->Stop();
}

TEST_F(PollerTest, TriggeredScansAndResets) {
  // Not started: triggered operations work all the same.
  WriteFile(files_ / "other/x", "x");
  auto other = manager_->Create(files_ / "other", 0, false);
  ASSERT_TRUE(other.ok());
  auto n = poller_->TriggerScan(other->ID);  // disabled: scanned by hand
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(poller_->GetStatus(other->ID).FileCount, 1);
  EXPECT_EQ(poller_->TriggerScan("nope").error().message(), "watcher not found: nope");
  EXPECT_EQ(poller_->TriggerReset("nope").error().message(), "watcher not found: nope");
  EXPECT_EQ(poller_->TriggerScanAll(), 3);  // only the enabled default watcher

  UpdateWatcherRequest on;
  on.Enabled = true;
  ASSERT_TRUE(manager_->Update(other->ID, on).ok());
  // Clears what the earlier scans wrote, so the count below is one reset plus four files.
  Raw({"DEL", "file:events"});
  // One reset entry, with the id of the first enabled watcher in list order, then every file
  // of both watchers again.
  EXPECT_EQ(poller_->TriggerResetAll(), 4);
  auto list = manager_->List();
  auto s = Stream();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0]["type"] + " " + s[0]["watcherId"], "reset " + list[0].ID);
  V paths;
  for (size_t i = 1; i < s.size(); i++) paths.push_back(s[i]["type"] + " " + s[i]["path"]);
  // Sorted because the test doesn't depend on which watcher's files come first.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (V{"add other/x", "add watch/a", "add watch/b", "add watch/sub/c"}));

  auto r = poller_->TriggerReset(other->ID);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
  // The five entries of the previous reset are gone: resetting a single watcher still empties the
  // shared stream.
  EXPECT_EQ(Events(), (V{"reset ", "add other/x"}));

  // Nothing enabled: nothing happens.
  UpdateWatcherRequest off;
  off.Enabled = false;
  for (auto& c : manager_->List()) ASSERT_TRUE(manager_->Update(c.ID, off).ok());
  EXPECT_EQ(poller_->TriggerResetAll(), 0);
  EXPECT_EQ(Stream().size(), 2u);
}

TEST(PollerInterval, BelowTheMinimumMeansThirtySeconds) {
  // Too small a value isn't raised to the minimum: 4999 becomes 30000, while 5000, the minimum
  // itself, is kept.
  EXPECT_EQ(effectiveInterval(1000), 30000);
  EXPECT_EQ(effectiveInterval(0), 30000);
  EXPECT_EQ(effectiveInterval(4999), 30000);
  EXPECT_EQ(effectiveInterval(5000), 5000);
}

}  // namespace
}  // namespace ondrel::watchers
