/*
 * Checks how a Manager keeps its list of watchers in memory and in a JSON file, and how it reports
 * changes. The fixture points the configuration at temporary directories; New starts a Manager on
 * whatever file is there, and Put places a file before such a start. Starting a second Manager on
 * the same configuration shows what was really saved, since it has only the file to read. The
 * later tests cover saves that fail and the callback that runs after a change, including how Stop
 * ends it.
 */
#include "watchers/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace ondrel::watchers {
namespace {

using ondrel::testing::ReadFile;
using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
namespace fs = std::filesystem;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels that do not exist yet, so a first start has to create the directories itself.
    cfg_.OndrelPath = state_.path() + "/nested/state";
    cfg_.FilesPath = files_.path();
  }
  // A failed start is recorded and gives null, because gtest's fatal assertions cannot be used in
  // a function that returns a value.
  std::unique_ptr<Manager> New() {
    auto m = Manager::NewManager(cfg_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(m.value()) : nullptr;
  }
  std::string File() { return ReadFile(cfg_.WatchersFilePath()); }
  // Makes the directories first, as a test may call this before any Manager has created them.
  void Put(const std::string& text) {
    fs::create_directories(cfg_.OndrelPath);
    WriteFile(cfg_.WatchersFilePath(), text);
  }

  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
  config::Config cfg_;
};

TEST_F(ManagerTest, FirstStartCreatesTheDefaultWatcher) {
  auto m = New();
  ASSERT_TRUE(m);
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID.size(), 8u);
  // No character outside the set is found, so the id is made of lowercase hexadecimal digits only.
  EXPECT_EQ(list[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(list[0].Path, files_.path() + "/watch");
  EXPECT_EQ(list[0].IntervalMs, 30000);
  EXPECT_TRUE(list[0].Enabled);
  EXPECT_TRUE(fs::is_directory(files_.path() + "/watch"));
  // The whole text is compared, which fixes key order, two-space indentation and the absence of a
  // final newline.
  EXPECT_EQ(File(), "{\n  \"version\": 1,\n  \"watchers\": [\n    {\n      \"id\": \"" +
                        list[0].ID + "\",\n      \"path\": \"" + files_.path() +
                        "/watch\",\n      \"intervalMs\": 30000,\n      \"enabled\": true,\n"
                        "      \"createdAt\": " +
                        std::to_string(list[0].CreatedAt) + "\n    }\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(cfg_.WatchersFilePath().c_str(), &st), 0);
  // The group and other write bits are masked out on both sides: 0644 and 0664 pass, 0600 does
  // not.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // A second start loads it.
  auto again = New();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List().size(), 1u);
  // An equal id shows that the entry was loaded; a newly made default watcher would have its own
  // id.
  EXPECT_EQ(again->List()[0].ID, list[0].ID);
}

TEST_F(ManagerTest, IntervalsAndValidation) {
  auto m = New();
  struct {
    // Intervals below 5000 are treated differently by the two calls: for 4999, Create falls back
    // to 30000 while Update raises it to 5000. From 5000 up, both keep the given value.
    int64_t given, created, updated;
  } cases[] = {{0, 30000, 5000},
               {1000, 30000, 5000},
               {4999, 30000, 5000},
               {5000, 5000, 5000},
               {60000, 60000, 60000}};
  for (const auto& c : cases) {
    auto w = m->Create("/x", c.given, false);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->IntervalMs, c.created) << c.given;
    EXPECT_FALSE(w->Enabled);
    UpdateWatcherRequest req;
    req.IntervalMs = c.given;
    auto u = m->Update(w->ID, req);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->IntervalMs, c.updated) << c.given;
  }
  EXPECT_EQ(m->Create("", 0, true).error().message(), "path is required");
  EXPECT_TRUE(m->Create("", 0, true).error().Is(ErrorCode::kInvalidArgument));

  auto w = m->Create("/a&b", 7000, true);
  ASSERT_TRUE(w.ok());
  // Only the path is invalid. The checks below expect the old interval 7000 and the enabled flag
  // to survive, so a request is rejected as a whole and not applied member by member.
  UpdateWatcherRequest bad;
  bad.Path = "";
  bad.IntervalMs = 9000;
  bad.Enabled = false;
  EXPECT_EQ(m->Update(w->ID, bad).error().message(), "path cannot be empty");
  EXPECT_EQ(m->Get(w->ID)->IntervalMs, 7000);
  EXPECT_TRUE(m->Get(w->ID)->Enabled);
  // An empty request is valid in itself, so the error can only come from the unknown id.
  EXPECT_EQ(m->Update("nope", {}).error().message(), "watcher not found: nope");
  EXPECT_EQ(m->Get("nope").error().message(), "watcher not found: nope");
  EXPECT_EQ(m->Delete("nope").message(), "watcher not found: nope");
  EXPECT_TRUE(m->Update(w->ID, bad).error().Is(ErrorCode::kInvalidArgument));
  EXPECT_TRUE(m->Update("nope", {}).error().Is(ErrorCode::kNotFound));
  EXPECT_TRUE(m->Get("nope").error().Is(ErrorCode::kNotFound));
  EXPECT_TRUE(m->Delete("nope").Is(ErrorCode::kNotFound));

  // An ampersand is escaped in the file and read back unchanged.
  EXPECT_NE(File().find("\"path\": \"/a\\u0026b\""), std::string::npos);
  auto again = New();
  // This Manager read the path from the file, so the escape was decoded on loading.
  EXPECT_EQ(again->Get(w->ID)->Path, "/a&b");
  ASSERT_TRUE(m->Delete(w->ID).ok());
  EXPECT_TRUE(m->Get(w->ID).failed());
}

TEST_F(ManagerTest, FilesItReadsAndRewrites) {
  // Two entries of one id: the later one wins; version 7 is accepted; keys in any case.
  Put(R"({"version": 7, "watchers": [
    {"id": "aaaaaaaa", "path": "/first", "intervalMs": 1000, "enabled": true, "createdAt": 1},
    {"ID": "aaaaaaaa", "PATH": "/second", "extra": [1], "enabled": false},
    {"id": "bbbbbbbb", "path": "/b"}]})");
  auto m = New();
  ASSERT_TRUE(m);
  auto list = m->List();
  ASSERT_EQ(list.size(), 2u);
  // The later entry replaces the earlier one whole. It has no intervalMs, so the value is 0 and
  // not the 1000 of the first entry.
  EXPECT_EQ(list[0].Path, "/second");
  EXPECT_EQ(list[0].IntervalMs, 0);             // read unchanged; the poller applies its own rule
  // The update changes nothing but still forces a save, which lets the next lines check the
  // rewritten file: version 7 has become 1 and the overridden entry is gone.
  ASSERT_TRUE(m->Update("bbbbbbbb", {}).ok());  // no members: saved as it stands
  std::string f = File();
  EXPECT_NE(f.find("\"version\": 1,"), std::string::npos);
  EXPECT_EQ(f.find("/first"), std::string::npos);
  EXPECT_NE(f.find("\"path\": \"/second\""), std::string::npos);

  // Covers a cut-off file, text that is not JSON, a version and an id of the wrong type, and an
  // object in place of the list with text after it.
  for (const char* corrupt :
       {"{\"version\": 1, \"watchers\": [", "not json", R"({"version": "1", "watchers": []})",
        R"({"watchers": [{"id": 5}]})", R"({"watchers": {}} trailing)"}) {
    Put(corrupt);
    auto bad = Manager::NewManager(cfg_);
    ASSERT_TRUE(bad.failed()) << corrupt;
    // rfind with position 0 tests for a prefix; the rest of the message may differ for each input.
    EXPECT_EQ(bad.error().message().rfind("failed to parse watchers file: ", 0), 0u) << corrupt;
    EXPECT_EQ(File(), corrupt);  // left untouched
  }
}

// A kill during a save leaves watchers.json.tmp beside the whole file; the next start removes
// that one name and loads the file as before.
TEST_F(ManagerTest, StartRemovesTheStaleTemporaryFileOfASave) {
  const std::string tmp = cfg_.WatchersFilePath() + ".tmp";
  Put(R"({"version": 1, "watchers": [{"id": "aaaaaaaa", "path": "/a", "enabled": true}]})");
  WriteFile(tmp, R"({"version": 1, "watch)");
  // Similar names that a cleanup by pattern could also remove; both must survive.
  WriteFile(cfg_.WatchersFilePath() + ".tmp2", "x");
  WriteFile(cfg_.OndrelPath + "/other.tmp", "x");
  auto m = New();
  ASSERT_TRUE(m);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(cfg_.WatchersFilePath() + ".tmp2"));
  EXPECT_TRUE(fs::exists(cfg_.OndrelPath + "/other.tmp"));
  ASSERT_EQ(m->List().size(), 1u);
  EXPECT_EQ(m->List()[0].Path, "/a");

  // Killed during the very first save: no file yet, the default watcher is made.
  m.reset();
  // With the real file gone and only an empty temporary one left, the start must count as a first
  // start and not try to load the leftover.
  fs::remove(cfg_.WatchersFilePath());
  WriteFile(tmp, "");
  m = New();
  ASSERT_TRUE(m);
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_EQ(m->List().size(), 1u);
  EXPECT_EQ(m->List()[0].Path, cfg_.DefaultWatchPath());
}

TEST_F(ManagerTest, FailedSaves) {
  auto m = New();
  auto keep = m->Create("/keep", 0, true);
  ASSERT_TRUE(keep.ok());
  // Taken after /keep was saved, so this is the state that the failing saves below must leave in
  // place.
  std::string before = File();
  // A directory where the temporary file goes makes every save fail.
  fs::create_directories(cfg_.WatchersFilePath() + ".tmp");
  auto c = m->Create("/new", 0, true);
  ASSERT_TRUE(c.failed());
  EXPECT_EQ(c.error().message().rfind("failed to write watchers file: ", 0), 0u)
      << c.error().message();
  // The two are the default watcher and /keep. Only Create is rolled back: the failed Update and
  // Delete below keep their effect in memory, so memory and file differ from then on.
  EXPECT_EQ(m->List().size(), 2u);  // undone
  UpdateWatcherRequest req;
  req.Path = "/moved";
  // A failed save is an internal error, never "not found" (the handlers answer 404 for that).
  EXPECT_TRUE(c.error().Is(ErrorCode::kInternal));
  auto u = m->Update(keep->ID, req);
  ASSERT_TRUE(u.failed());
  EXPECT_TRUE(u.error().Is(ErrorCode::kInternal));
  EXPECT_EQ(m->Get(keep->ID)->Path, "/moved");  // kept in memory
  Error d = m->Delete(keep->ID);
  ASSERT_TRUE(d.failed());
  EXPECT_TRUE(d.Is(ErrorCode::kInternal));
  EXPECT_TRUE(m->Get(keep->ID).failed());  // removed from memory
  EXPECT_EQ(File(), before);               // the file holds the last good state
}

TEST_F(ManagerTest, ChangeCallbackSeesTheChangedList) {
  auto m = New();
  // Atomic because the callback may run on another thread than the test.
  std::atomic<int> calls{0};
  std::atomic<size_t> seen{0};
  // The callback calls List on the same Manager, so it must not run while a lock that List needs
  // is held.
  m->SetOnChanged([&] {
    // Stored before the counter goes up, so once the loop below sees a call, the size is already
    // there.
    seen = m->List().size();
    calls++;
  });
  auto w = m->Create("/x", 0, true);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the callback but gives up after 30 seconds, so a missing one fails the test instead
  // of hanging it.
  while (calls.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(calls.load(), 1);
  // The default watcher plus /x: the callback sees the list after the change.
  EXPECT_EQ(seen.load(), 2u);
}

// Stop waits for a callback that runs; changes after it call back no more.
TEST_F(ManagerTest, StopWaitsForTheRunningCallbackAndEndsNotifications) {
  auto m = New();
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> calls{0};
  // The sleep between the two flags gives Stop a window of 300 ms in which the callback is clearly
  // still running.
  m->SetOnChanged([&] {
    calls++;
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  });
  ASSERT_TRUE(m->Create("/x", 0, true).ok());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stop must meet a callback that has already begun; called earlier, it might find nothing to
  // wait for.
  while (!inside.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(inside.load());
  m->Stop();
  // Checked right after Stop returns: had it not waited, the callback would still be asleep and
  // the flag false.
  EXPECT_TRUE(finished.load());
  int after = calls.load();
  ASSERT_TRUE(m->Create("/y", 0, true).ok());
  // Leaves time for a late callback to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(m->List().size(), 3u);  // the store itself keeps working
  m->Stop();                        // idempotent
}

}  // namespace
}  // namespace ondrel::watchers
