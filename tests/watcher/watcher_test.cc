/*
 * Builds small file trees on disk, scans them with a Watcher and checks both the counts returned
 * and the entries that reach the file:events stream. Each fixture test starts with a Watcher that
 * hands its findings to the Dispatcher from the base fixture, which writes them to Redis, where
 * Take and TakeEntries read them back. Both advance one shared cursor, so a test has to drain
 * earlier events before it checks later ones. The last test needs no Redis and runs in child
 * processes.
 */
#include "watcher/watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pinned.h"
#include "support/temp_dir.h"
#include "watcher/midhash.h"
#include "watcher/watcher_fixture.h"

namespace ondrel::watcher {
namespace {

using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

class WatcherTest : public testing::DispatcherTest {
 protected:
  // The base goes first because it creates the dispatcher that the Watcher is built on.
  void SetUp() override {
    DispatcherTest::SetUp();
    watcher_ = std::make_unique<Watcher>(*dispatcher_, files_.path(), HashThreads());
  }
  // Reverse order of SetUp: the watcher was given a reference to the dispatcher, so it has to go
  // before the base destroys that.
  void TearDown() override {
    watcher_.reset();
    DispatcherTest::TearDown();
  }
  // SetUp runs after construction, so an override in a derived fixture takes effect there.
  virtual unsigned HashThreads() { return 4; }
  std::string F(const std::string& rel) { return files_ / rel; }
  // Events written since the last call.
  V Take() {
    V all = Events();
    // Events rereads the whole stream each time, so the part already seen is cut off: with seen_
    // at 3 and 5 entries in the stream, the last 2 are returned.
    V out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  // Moves the same cursor as Take, so entries returned here will not show up there.
  std::vector<testing::Entry> TakeEntries() {
    auto all = Stream();
    std::vector<testing::Entry> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  void SetMtime(const std::string& p, time_t sec) {
    // Access and modification time are both set to a whole second, so a later call with the same
    // value restores exactly the same time.
    timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }

  TempDir files_{"ondrel-files"};
  std::unique_ptr<Watcher> watcher_;
  size_t seen_ = 0;
};

TEST_F(WatcherTest, FullScanWalksInByteOrderAndReportsEveryKindOfEntry) {
  WriteFile(F("w/b.mkv"), "bb");
  WriteFile(F("w/B.mkv"), "B");
  WriteFile(F("w/a/z.txt"), "abc");
  WriteFile(F("w/.partial"), "x");
  WriteFile(F("w/.hidden/show.mkv"), "show");
  WriteFile(F("w/empty"), "");
  ASSERT_EQ(::mkfifo(F("w/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("missing-target", F("w/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("a", F("w/linkdir").c_str()), 0);  // not entered
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = F("w/sock");
  // The strict comparison leaves room for the terminating zero that strcpy adds to the fixed
  // array.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(watcher_->ScanDirectory(F("w")), 9);
  ::close(sock);
  auto s = TakeEntries();
  V got;
  for (auto& e : s) got.push_back(e["type"] + " " + e["path"]);
  EXPECT_EQ(got, (V{"add w/.hidden/show.mkv", "add w/B.mkv", "add w/a/z.txt", "add w/b.mkv",
                    "add w/dangling", "add w/empty", "add w/linkdir", "add w/pipe", "add w/sock"}));
  EXPECT_EQ(s[2]["midhash256"], "bagacbabaedbustfbulhy524kchpngfx3kw4dyo535w3dcpgvaqkskhs5bhqs6");
  EXPECT_EQ(s[2]["size"], "3");
  EXPECT_EQ(s[4]["midhash256"], "<none>");  // link to a missing target: reported, no hash
  // The size is that of the link itself, which is the length of its target text: 14 here.
  EXPECT_EQ(s[4]["size"], std::to_string(std::string("missing-target").size()));
  // A size of zero is left out of the entry, while the hash of empty content is still sent.
  EXPECT_EQ(s[5]["size"], "<none>");
  EXPECT_EQ(s[5]["midhash256"], "bagacbabaecxvk4hvugaqw6xxrsxuxrykmyhq35i6ik5pshkn4wzdfdpa5a67y");
  EXPECT_EQ(s[6]["midhash256"], "<none>");  // link to a directory
  EXPECT_EQ(s[7]["midhash256"], "<none>");  // named pipe: never opened
  EXPECT_EQ(s[8]["midhash256"], "<none>");  // socket
  for (auto& e : s) EXPECT_EQ(e["watcherId"], "<none>");
}

TEST_F(WatcherTest, KeysAreRelativeToTheFilesDirectory) {
  TempDir outside("ondrel-outside");
  WriteFile(outside / "x.mkv", "x");
  WriteFile(F("a/b.mkv"), "b");
  EXPECT_EQ(watcher_->ScanDirectory(outside.path()), 1);
  // The outside directory does not lie under files_, so its relative path has to climb with "../"
  // first.
  auto rel = fs::relative(outside.path(), files_.path()).string();
  EXPECT_EQ(Take(), V{"add " + rel + "/x.mkv"});
  ASSERT_EQ(rel.substr(0, 3), "../");
  // The files directory itself, a root given with a trailing slash, a root that is a file.
  EXPECT_EQ(watcher_->ScanDirectory(files_.path()), 1);
  EXPECT_EQ(watcher_->ScanDirectory(F("a/")), 1);
  EXPECT_EQ(watcher_->ScanDirectory(F("a/b.mkv")), 1);
  EXPECT_EQ(Take(), (V{"add a/b.mkv", "add a/b.mkv", "add a/b.mkv"}));
  // A missing root reports nothing; a hidden root file is skipped.
  EXPECT_EQ(watcher_->ScanDirectory(F("nope")), 0);
  WriteFile(F(".h"), "h");
  EXPECT_EQ(watcher_->ScanDirectory(F(".h")), 0);
}

TEST_F(WatcherTest, DifferenceScans) {
  WriteFile(F("w/a.mkv"), "aaa");
  WriteFile(F("w/b.mkv"), "bbb");
  WriteFile(F("w/sub/c.mkv"), "ccc");
  auto r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  // The four counts are compared as one vector, so a mismatch prints them together.
  EXPECT_EQ((std::vector<int64_t>{r.added, r.changed, r.deleted, r.total}),
            (std::vector<int64_t>{3, 0, 0, 3}));
  auto first = TakeEntries();
  ASSERT_EQ(first.size(), 3u);
  std::string hashA = first[0]["midhash256"];

  // Nothing changed: nothing reported.
  r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  EXPECT_EQ(r.added + r.changed + r.deleted, 0);
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(Take(), V{});

  // Touch (same content): change with the same hash. Size change: change.
  SetMtime(F("w/a.mkv"), 1000000000);
  WriteFile(F("w/b.mkv"), "bbbb");
  // Pins the time of b.mkv, so that the rewrite further down can restore the remembered size and
  // time.
  SetMtime(F("w/b.mkv"), 1000000000);
  r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  EXPECT_EQ(r.changed, 2);
  auto changed = TakeEntries();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["type"] + " " + changed[0]["path"], "change w/a.mkv");
  EXPECT_EQ(changed[0]["midhash256"], hashA);
  EXPECT_EQ(changed[1]["type"] + " " + changed[1]["size"], "change 4");

  // Same size and time, new content: not seen.
  WriteFile(F("w/b.mkv"), "BBBB");
  // Size 4 and the pinned time both match what the last scan remembered, so new content alone does
  // not count as a change.
  SetMtime(F("w/b.mkv"), 1000000000);
  r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  EXPECT_EQ(r.added + r.changed + r.deleted, 0);

  // Rename: a delete and an add, no oldPath. A hidden new file is not seen.
  fs::rename(F("w/sub/c.mkv"), F("w/sub/d.mkv"));
  WriteFile(F("w/.tmp"), "x");
  r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  // The total of 3 is a.mkv, b.mkv and the renamed d.mkv; the hidden .tmp is in none of the
  // counts.
  EXPECT_EQ((std::vector<int64_t>{r.added, r.changed, r.deleted, r.total}),
            (std::vector<int64_t>{1, 0, 1, 3}));
  auto renamed = TakeEntries();
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[0]["type"] + " " + renamed[0]["path"], "add w/sub/d.mkv");
  EXPECT_EQ(renamed[1]["type"] + " " + renamed[1]["path"], "delete w/sub/c.mkv");
  // The file is gone by the time of the scan, so its delete entry carries neither size nor hash.
  EXPECT_EQ(renamed[1]["size"], "<none>");
  EXPECT_EQ(renamed[1]["midhash256"], "<none>");
  EXPECT_EQ(renamed[0]["oldPath"], "<none>");

  // Another watcher has its own memory.
  r = watcher_->ScanDirectoryDiff(F("w/sub"), "id2");
  // id1 already knows d.mkv, but id2 has no memory yet and so reports it as added.
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(Take(), V{"add w/sub/d.mkv"});

  // The root vanishes: everything remembered is deleted.
  fs::remove_all(F("w"));
  r = watcher_->ScanDirectoryDiff(F("w"), "id1");
  EXPECT_EQ((std::vector<int64_t>{r.added, r.changed, r.deleted, r.total}),
            (std::vector<int64_t>{0, 0, 3, 0}));
  V gone = Take();
  // Sorted first, so the check does not depend on the order in which deletes go out.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (V{"delete w/a.mkv", "delete w/b.mkv", "delete w/sub/d.mkv"}));
}

TEST_F(WatcherTest, RescanReportsEveryFileAgainAndStoppedScansDeleteNothing) {
  WriteFile(F("w/a"), "1");
  WriteFile(F("w/b"), "2");
  watcher_->ScanDirectoryDiff(F("w"), "id");
  Take();
  // The files are unchanged, so a plain difference scan would report nothing; here both come back
  // as "add".
  auto r = watcher_->RescanDirectory(F("w"), "id");
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(Take(), (V{"add w/a", "add w/b"}));
  watcher_->stateRegistry().Clear("unknown");  // no state: nothing happens

  std::stop_source stopped;
  // Stop is requested before the scan starts. The files are really gone, but a scan cut short
  // cannot tell a deleted file from one it did not reach, so the two remembered files stay in the
  // total.
  stopped.request_stop();
  fs::remove_all(F("w"));
  r = watcher_->ScanDirectoryDiff(F("w"), "id", stopped.get_token());
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(r.total, 2);
}

TEST_F(WatcherTest, UnreadableDirectoryIsSkippedWithEverythingBelow) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  WriteFile(F("w/locked/x"), "x");
  WriteFile(F("w/open/y"), "y");
  // Mode 0 stops an ordinary user from listing the directory. It is reset to 0755 after the scan,
  // as its content could not be removed otherwise.
  ASSERT_EQ(::chmod(F("w/locked").c_str(), 0), 0);
  EXPECT_EQ(watcher_->ScanDirectory(F("w")), 1);
  ::chmod(F("w/locked").c_str(), 0755);
  EXPECT_EQ(Take(), V{"add w/open/y"});
}

TEST_F(WatcherTest, ParallelHashesStillGoOutInWalkOrder) {
  std::vector<std::string> want;
  for (int d = 0; d < 5; d++) {
    for (int i = 0; i < 60; i++) {
      // Starting at 1000 keeps every number at four digits, so byte order equals creation order;
      // with bare numbers f10 would sort before f2.
      std::string rel = "w/d" + std::to_string(d) + "/f" + std::to_string(1000 + i);
      // Sizes vary so that hashes finish out of order; a third are small (hashed in batches).
      size_t size = i % 3 == 0 ? static_cast<size_t>(i * 31 % 30000)
                               : static_cast<size_t>((i * 7919) % 200000);
      // Neighbours can differ widely: i = 25 gives 197975 bytes and i = 26 gives 5894, so the
      // later file may well finish first.
      WriteFile(F(rel), std::string(size, static_cast<char>('a' + (i % 26))));
      want.push_back(rel);
    }
  }
  EXPECT_EQ(watcher_->ScanDirectoryDiff(F("w"), "p").added, 300);
  auto s = TakeEntries();
  ASSERT_EQ(s.size(), want.size());
  for (size_t i = 0; i < s.size(); i++) {
    ASSERT_EQ(s[i]["path"], want[i]);
    // Hashing the file again here shows that each hash was attached to its own path, not just that
    // the paths are in order.
    auto h = ComputeMidHash256(F(want[i]));
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(s[i]["midhash256"], *h) << want[i];
  }
}

TEST_F(WatcherTest, MountScans) {
  WriteFile(F("mnt/m1/a"), "a");
  WriteFile(F("mnt/m1/d/b"), "b");
  WriteFile(F("plain"), "p");
  auto n = watcher_->ScanMountPath(F("mnt/m1"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  n = watcher_->ScanMountPath(F("mnt/m1"));  // no memory: all "add" again
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Take(), (V{"add mnt/m1/a", "add mnt/m1/d/b", "add mnt/m1/a", "add mnt/m1/d/b"}));
  // A missing path and a path that is a plain file both count as an empty result, not as an error.
  for (const char* p : {"mnt/none", "plain"}) {
    n = watcher_->ScanMountPath(F(p));
    ASSERT_TRUE(n.ok()) << p;
    EXPECT_EQ(*n, 0) << p;
  }
  WriteFile(F("blocker"), "x");
  // The parent is a regular file, so the lookup itself fails, unlike a name that is merely absent.
  n = watcher_->ScanMountPath(F("blocker/sub"));  // ENOTDIR: a failed status query
  ASSERT_TRUE(n.failed());
  EXPECT_EQ(n.error().message(), "stat " + F("blocker/sub") + ": not a directory");
  EXPECT_EQ(Take(), V{});
}

// One hashing thread: hashes computed in the scan's own thread, same results.
class SerialWatcherTest : public WatcherTest {
  unsigned HashThreads() override { return 1; }
};

TEST_F(SerialWatcherTest, HashesInline) {
  // The pipe beside the file checks that the inline route does not hash special files either.
  WriteFile(F("w/a"), "abc");
  ASSERT_EQ(::mkfifo(F("w/p").c_str(), 0644), 0);
  EXPECT_EQ(watcher_->ScanDirectory(F("w")), 2);
  auto s = TakeEntries();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["midhash256"], "bagacbabaedbustfbulhy524kchpngfx3kw4dyo535w3dcpgvaqkskhs5bhqs6");
  EXPECT_EQ(s[1]["midhash256"], "<none>");
}

// One hash thread for every core the process may use (its affinity mask, as taskset sets it),
// not for every core of the machine. Each statement runs in a fresh child process, pinned there.
TEST(WatcherThreadsTest, HashThreadsFollowTheUsableCoresOfAPinnedChild) {
  // In this style gtest starts the test binary anew for the child instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int cores : {1, 2, 3}) {
    // Pinning needs that many usable cores: on a machine with two, only 1 and 2 are tried.
    if (ondrel::testing::AffinityCores() < cores) continue;
    SCOPED_TRACE(cores);
    // The child returns the thread count as its exit status; 255 marks failed pinning and matches
    // none of the expected counts. _exit ends the child without running destructors.
    EXPECT_EXIT(
        {
          if (!ondrel::testing::PinToFirstCores(cores)) _exit(255);
          Dispatcher d;
          Watcher w(d, "/files");
          _exit(static_cast<int>(w.hashThreads()));
        },
        ::testing::ExitedWithCode(cores), "");
  }
}

}  // namespace
}  // namespace ondrel::watcher
