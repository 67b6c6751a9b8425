/*
 * Checks the poller, which scans attached mounts in the background on a schedule. The fixture
 * joins a manager and a poller, so that a change to a mount reaches the poller, and supplies a
 * scan function that records its calls and can be slowed down or made to fail. A test creates a
 * mount, attaches a tmpfs at its path and notifies the poller. Scans do not run on the test's
 * thread, so tests wait for a state with Eventually, and the data shared with the scan function is
 * atomic or under a mutex. The arithmetic of the schedule is tested by itself.
 */
#include "mounts/poller.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "mounts/fixture.h"
#include "support/eventually.h"

namespace ondrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PollerSchedule, FloorAndDelay) {
  // An interval below 5000 falls back to 30000 instead of being raised to 5000, the same rule that
  // applies when a mount is created.
  EXPECT_EQ(mounts::intervalFloorMs(0), 30000);
  EXPECT_EQ(mounts::intervalFloorMs(4000), 30000);
  EXPECT_EQ(mounts::intervalFloorMs(4999), 30000);
  EXPECT_EQ(mounts::intervalFloorMs(5000), 5000);
  EXPECT_EQ(mounts::intervalFloorMs(90000), 90000);
  // The wait is nine times the scan time or the floor, whichever is longer: 5 s gives 45 s, while
  // 1 s gives 9 s and so the floor of 30 s holds. Long scans thus take up no more than a tenth of
  // the time.
  EXPECT_EQ(mounts::nextPollDelay(seconds(5), milliseconds(30000)), seconds(45));
  EXPECT_EQ(mounts::nextPollDelay(seconds(1), milliseconds(30000)), seconds(30));
  EXPECT_EQ(mounts::nextPollDelay(seconds(10), milliseconds(30000)), seconds(90));
  EXPECT_EQ(mounts::nextPollDelay(seconds(0), milliseconds(5000)), seconds(5));
}

// Waits up to `limit` for `cond`.
// A scan has ended and the next one is scheduled: the end of a scan and its next time are
// recorded one after the other, so a reader may briefly see the old next time.
bool Rescheduled(const mounts::PollingStatus& st) {
  // Until the new time is recorded, NextScanAt is still the moment at which the finished scan was
  // due, which is not after its end. Hence the comparison with LastScan, where zero means no scan
  // has ended yet.
  return st.LastScan != 0 && st.NextScanAt > st.LastScan;
}

class PollerTest : public MountsTest {
 protected:
  void SetUp() override {
    MountsTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so without this
    // check the code below would go on with a fixture that is not ready.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    StartPoller([this](const std::string& p) -> Result<int64_t> {
      {
        // The lock covers the insertion alone and is released before the sleep, so a slow scan
        // does not hold up a test that reads the set.
        std::lock_guard lk(scanMu_);
        scanned_.insert(p);
      }
      ++scans_;
      std::this_thread::sleep_for(scanTime_.load());
      if (failScans_) return Error("scan went wrong");
      return int64_t{3};
    });
  }
  void TearDown() override {
    // The manager has a bare pointer to the poller, so it is cleared before the poller is
    // destroyed. The poller in turn goes before the base fixture, since it was built on the
    // manager and its scan function uses members of this object.
    mgr_->SetPoller(nullptr);
    poller_.reset();
    MountsTest::TearDown();
  }
  void StartPoller(mounts::ScanFunc scan) {
    // SetUp has already made a poller when a test calls this with its own scan function. The old
    // one is unhooked and destroyed first, so that two never scan side by side.
    mgr_->SetPoller(nullptr);
    poller_.reset();
    poller_ = mounts::Poller::NewPoller(*mgr_, std::move(scan));
    mgr_->SetPoller(poller_.get());
    ASSERT_TRUE(poller_->Start().ok());
  }
  mounts::MountStatus Polled(const std::string& name, int64_t interval = 5000) {
    mounts::CreateMountRequest q;
    q.Name = name;
    q.Type = "rclone";
    q.RcloneRemote = "alpha";
    q.PollingIntervalMs = interval;
    auto s = mgr_->CreateMount(q);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // Unwraps the result and then the optional without a check, so it is meant for ids that are
  // known to exist.
  mounts::MountStatus Listed(const std::string& id) { return **mgr_->GetMount(id); }

  std::unique_ptr<mounts::Poller> poller_;
  std::mutex scanMu_;
  std::set<std::string> scanned_;
  std::atomic<int> scans_{0};
  std::atomic<milliseconds> scanTime_{milliseconds(0)};
  std::atomic<bool> failScans_{false};
};

TEST_F(PollerTest, StartsOnceAttachedAndScansOnTheFloor) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto s = Polled("nas");
  // Enabled like the first but never attached, it shows that polling depends on the attachment
  // too.
  auto other = Polled("never-attached");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(poller_->GetPollingStatus(s.ID).Active);
  EXPECT_FALSE(Listed(s.ID).PollingActive);

  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).Active; }, seconds(5)));
  // The poller may be seen as active before its first time is set, so that time is waited for
  // separately.
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).NextScanAt != 0; }));
  auto st = poller_->GetPollingStatus(s.ID);
  int64_t ahead = st.NextScanAt - mounts::NowMS();
  EXPECT_GT(ahead, 0);
  // The first scan is due within about 2 s of the start, not after a whole floor of 5 s.
  EXPECT_LE(ahead, 2100);
  EXPECT_EQ(st.LastScan, 0);

  ASSERT_TRUE(Eventually([&] { return Rescheduled(poller_->GetPollingStatus(s.ID)); }));
  st = poller_->GetPollingStatus(s.ID);
  EXPECT_FALSE(st.Scanning);
  EXPECT_EQ(st.CurrentScanStartedAt, 0);
  // The floor of 5000 ms beats nine times a scan of a few milliseconds.
  EXPECT_GE(st.NextScanAt - st.LastScan, 4990);
  EXPECT_LE(st.NextScanAt - st.LastScan, 7000);
  auto shown = Listed(s.ID);
  EXPECT_TRUE(shown.PollingActive);
  EXPECT_EQ(shown.LastPolledScan, st.LastScan);
  EXPECT_EQ(shown.NextScanAt, st.NextScanAt);
  {
    std::lock_guard lk(scanMu_);
    EXPECT_EQ(scanned_, std::set<std::string>{s.MountPath});
  }
  EXPECT_FALSE(poller_->GetPollingStatus(other.ID).Active);
}

TEST_F(PollerTest, SlowScansStretchTheWait) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  // Nine times 800 ms is 7200 ms, which is above the floor of 5000 ms, so here the scan time
  // decides the wait.
  scanTime_ = milliseconds(800);
  auto s = Polled("slow");
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).Scanning; }));
  auto during = poller_->GetPollingStatus(s.ID);
  EXPECT_GT(during.CurrentScanStartedAt, 0);
  EXPECT_TRUE(Listed(s.ID).Scanning);
  ASSERT_TRUE(Eventually([&] { return Rescheduled(poller_->GetPollingStatus(s.ID)); }));
  auto st = poller_->GetPollingStatus(s.ID);
  EXPECT_GE(st.LastScanDurationMs, 800);
  int64_t wait = st.NextScanAt - st.LastScan;
  EXPECT_GE(wait, 9 * st.LastScanDurationMs - 5);
  EXPECT_LE(wait, 9 * st.LastScanDurationMs + 2000);
  // The counters of every mount's scans: this one, in no bucket below its 0.8 s.
  auto stats = poller_->GetStats();
  EXPECT_EQ(stats.scans, 1u);
  EXPECT_EQ(stats.failures, 0u);
  ASSERT_EQ(stats.duration.Count(), 1u);
  EXPECT_GE(stats.duration.sum, 0.8);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(stats.duration.counts[i], 0u) << i;  // up to 0.5 s
}

TEST_F(PollerTest, FailedScansStillRecordTheirEnd) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  failScans_ = true;
  // Captured before the attachment: the store's change callback for the creation may already
  // see the attached mount and start its poller before the explicit notification below.
  ::testing::internal::CaptureStderr();
  auto s = Polled("failing");
  // The capture has to be ended on this path as well, because GoogleTest allows just one capture
  // of stderr at a time.
  if (!AttachTmpfs(s.MountPath)) {
    (void)::testing::internal::GetCapturedStderr();
    FAIL() << "cannot attach tmpfs";
  }
  poller_->NotifyMountChanged();
  bool done = Eventually([&] { return poller_->GetPollingStatus(s.ID).LastScan != 0; });
  // The end of the scan may become visible before its message is logged, so the capture stays open
  // a little longer.
  std::this_thread::sleep_for(milliseconds(100));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_NE(log.find("[Poller] Starting poller for mount failing (interval floor: 5000ms, idle "
                     "factor: 9x)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Poller] Scan failed for mount " + s.ID + ": scan went wrong"),
            std::string::npos)
      << log;
  EXPECT_GT(poller_->GetPollingStatus(s.ID).NextScanAt, 0);
  auto stats = poller_->GetStats();
  EXPECT_GE(stats.failures, 1u);
  // A failed scan is counted as a scan too, so with every scan failing the two counters are equal.
  EXPECT_EQ(stats.failures, stats.scans);
}

TEST_F(PollerTest, SwitchingPollingOffStopsAtOnceAndKeepsTheLastScan) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto s = Polled("toggle", 0);  // floor 30000
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return Rescheduled(poller_->GetPollingStatus(s.ID)); }));
  auto st = poller_->GetPollingStatus(s.ID);
  EXPECT_GE(st.NextScanAt - st.LastScan, 29990);  // the floor of a zero interval

  ASSERT_TRUE(mgr_->UpdateMount(s.ID, Obj(R"({"pollingEnabled": false})")).ok());
  // The limit of 5 s is shorter than both the 30 s until the next scan and the 10 s of the
  // reconciliation, so the update itself has to stop the poller.
  ASSERT_TRUE(Eventually([&] { return !poller_->GetPollingStatus(s.ID).Active; }, seconds(5)));
  auto shown = Listed(s.ID);
  EXPECT_FALSE(shown.PollingActive);
  EXPECT_EQ(shown.NextScanAt, 0);
  EXPECT_EQ(shown.LastPolledScan, st.LastScan);
  int before = scans_;
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(scans_, before);
}

TEST_F(PollerTest, ReconciliationFindsAttachmentsAndRemovalsByItself) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto s = Polled("quiet");
  // Attached behind the store's back: the periodic reconciliation notices within 10 s.
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  // The limit of 25 s leaves room for two rounds of the reconciliation.
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).Active; }, seconds(25)));

  TestAgent agent(cfg_.MountsFilePath(), cfg_.MountsErrorDir());
  agent.Start();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mgr_->DeleteMount(s.ID).ok());
  bool stopped = Eventually([&] { return !poller_->GetPollingStatus(s.ID).Active; }, seconds(25));
  std::string log = ::testing::internal::GetCapturedStderr();
  agent.Stop();
  ASSERT_TRUE(stopped);
  EXPECT_NE(log.find("[Poller] Stopping poller for removed mount " + s.ID), std::string::npos)
      << log;
}

TEST_F(PollerTest, WithoutAScanFunctionOnlyTheScheduleRuns) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  StartPoller(nullptr);
  auto s = Polled("noscan");
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).NextScanAt != 0; }));
  int64_t first = poller_->GetPollingStatus(s.ID).NextScanAt;
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).NextScanAt != first; }));
  auto st = poller_->GetPollingStatus(s.ID);
  // With nothing to scan, the next time simply moves on by the floor, about 5000 ms after the
  // first one, and no scan is recorded.
  EXPECT_GE(st.NextScanAt - first, 4900);
  EXPECT_EQ(st.LastScan, 0);
  EXPECT_EQ(scans_, 0);
}

TEST_F(PollerTest, StartStopAreIdempotentAndStopEndsPolling) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  // SetUp has already started this poller; a second start is a success.
  EXPECT_TRUE(poller_->Start().ok());
  auto s = Polled("cycle");
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).Active; }, seconds(5)));
  poller_->Stop();
  poller_->Stop();
  // Read without waiting, because Stop has to have ended the polling by the time it returns.
  auto st = poller_->GetPollingStatus(s.ID);
  EXPECT_FALSE(st.Active);
  EXPECT_EQ(st.NextScanAt, 0);
  poller_->NotifyMountChanged();  // not running: nothing starts
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(poller_->GetPollingStatus(s.ID).Active);
  // Running again after a stop.
  EXPECT_TRUE(poller_->Start().ok());
  // No notification is sent here, so Start itself has to find the mount that is still attached,
  // sooner than the periodic reconciliation would.
  ASSERT_TRUE(Eventually([&] { return poller_->GetPollingStatus(s.ID).Active; }, seconds(5)));

  auto unknown = poller_->GetPollingStatus("never");
  EXPECT_FALSE(unknown.Active);
  EXPECT_FALSE(unknown.Scanning);
  EXPECT_EQ(unknown.LastScan + unknown.CurrentScanStartedAt + unknown.LastScanDurationMs +
                unknown.NextScanAt,
            0);
}

// Stop waits for the tasks: a scan under way when it is called has ended when it returns.
TEST_F(PollerTest, StopWaitsForTheScanUnderWay) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  std::atomic<bool> scanning{false}, ended{false};
  StartPoller([&](const std::string&) -> Result<int64_t> {
    scanning = true;
    std::this_thread::sleep_for(milliseconds(1500));
    ended = true;
    return int64_t{1};
  });
  auto s = Polled("slowstop");
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  poller_->NotifyMountChanged();
  ASSERT_TRUE(Eventually([&] { return scanning.load(); }, seconds(15)));
  // Called while the scan is inside its sleep of 1500 ms, so the flag set after that sleep can be
  // true on the next line only if Stop waited.
  poller_->Stop();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(poller_->GetPollingStatus(s.ID).Active);
}

}  // namespace
}  // namespace ondrel::testing
