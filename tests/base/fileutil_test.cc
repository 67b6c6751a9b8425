/*
 * Tests the file helpers on a real file system: each test that needs files builds them in a
 * temporary directory and compares contents, modes, errno values and error texts exactly. Errors
 * about a path name the operation, the path and the system's description in lower case, so the
 * text shows which step failed. RegularFile::Open supplies the descriptor that SHA256File reads,
 * and a stop token can end that read early. Calls qualified with ondrel::testing are test helpers;
 * the unqualified ones are under test.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "base/ident.h"
#include "support/temp_dir.h"

namespace ondrel::fileutil {
namespace {

TEST(ErrnoText, LowerCasedSystemDescriptions) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOTEMPTY), "directory not empty");
  EXPECT_EQ(ErrnoText(EXDEV), "invalid cross-device link");
  EXPECT_EQ(OSError("open", "/files/x", ENOENT).message(),
            "open /files/x: no such file or directory");
}

TEST(ReadFile, ContentOrOpenError) {
  ondrel::testing::TempDir tmp;
  // The explicit length keeps the NUL and the b; built from the bare literal, the string would end
  // after "a".
  std::string data("a\0b", 3);
  ondrel::testing::WriteFile(tmp / "f", data);
  auto r = ReadFile(tmp / "f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, data);
  auto missing = ReadFile(tmp / "none");
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "none") + ": no such file or directory");
  // Linux lets a directory be opened for reading and fails only at the read, so this message
  // starts with "read" where the missing file's starts with "open".
  auto dir = ReadFile(tmp.path());
  ASSERT_TRUE(dir.failed());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  ondrel::testing::TempDir tmp;
  std::string p = tmp / "state.json";
  // Longer than its replacement, so writing over it without cutting the old content off would
  // leave a visible tail.
  ondrel::testing::WriteFile(p, "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(p, "new").ok());
  EXPECT_EQ(ondrel::testing::ReadFile(p), "new");
  // The temporary is the target's name plus ".tmp"; the rename must have used it up.
  EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);

  // The umask belongs to the whole process, so it is set to a known value and put back. It applies
  // to the requested mode: 0666 without 022 gives 0644.
  mode_t old = umask(022);
  ASSERT_TRUE(WriteFileAtomic(tmp / "m", "x", 0666).ok());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((tmp / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomic, ReportsTheFailingStep) {
  ondrel::testing::TempDir tmp;
  // The temporary is opened first, so a missing parent directory is reported with the ".tmp" name
  // and not the target's.
  Error e = WriteFileAtomic(tmp / "no/dir/f", "x");
  EXPECT_EQ(e.message(), "open " + (tmp / "no/dir/f.tmp") + ": no such file or directory");
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
  ondrel::testing::WriteFile(tmp / "d/inner", "x");
  // Here writing the temporary works and the rename onto a directory fails. The error names both
  // paths, and the temporary must be removed on this way out too.
  e = WriteFileAtomic(tmp / "d", "x");
  EXPECT_EQ(e.message(), "rename " + (tmp / "d.tmp") + " " + (tmp / "d") + ": is a directory");
  EXPECT_NE(access((tmp / "d.tmp").c_str(), F_OK), 0);
}

TEST(MkdirAll, CreatesParentsAndNamesTheNonDirectory) {
  ondrel::testing::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp / "a/b/c/").ok());
  struct stat st;
  ASSERT_EQ(stat((tmp / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(tmp / "a/b").ok());  // already there

  ondrel::testing::WriteFile(tmp / "file", "x");
  // The message names the component that stands in the way, not the longer path that was asked
  // for.
  EXPECT_EQ(MkdirAll(tmp / "file/sub/x").message(),
            "mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_EQ(MkdirAll(tmp / "file").message(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(RegularFile, OpensRegularFilesOnlyAndNeverWaits) {
  using S = RegularFile::Status;
  ondrel::testing::TempDir tmp;
  ondrel::testing::WriteFile(tmp / "f", "abc");
  ASSERT_EQ(::symlink((tmp / "f").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0755), 0);
  // A pipe without a writer would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  // A link to a character device: links are followed, and the type of what they lead to decides,
  // just as the link to f opens.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = tmp / "sock";
  // Strictly smaller, since the copy below takes the closing NUL along and must fit into the fixed
  // array.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // err holds an errno value for kFailed alone; the other outcomes, a directory or a pipe
  // included, report 0.
  struct Case {
    std::string path;
    S status;
    int err;
  };
  // The last path is the name of f, its NUL and then "x". Passed on as a C string it would end at
  // the NUL and open f, so it has to be refused, here with ENOENT.
  const std::vector<Case> cases = {
      {tmp / "f", S::kOpened, 0},
      {tmp / "link", S::kOpened, 0},
      {tmp / "sub", S::kDirectory, 0},
      {tmp / "pipe", S::kNotRegular, 0},
      {tmp / "zero", S::kNotRegular, 0},
      {sockPath, S::kNotRegular, 0},
      {tmp / "none", S::kFailed, ENOENT},
      {tmp / "f/x", S::kFailed, ENOTDIR},
      {std::string((tmp / "f").c_str(), (tmp / "f").size() + 1) + "x", S::kFailed, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = RegularFile::Open(c.path);
    EXPECT_EQ(f.status(), c.status);
    EXPECT_EQ(f.error(), c.err);
    if (c.status != S::kOpened) {
      EXPECT_EQ(f.fd(), -1);
      continue;
    }
    ASSERT_GE(f.fd(), 0);
    EXPECT_EQ(f.info().st_size, 3);
    // The descriptor handed out must be in blocking mode, however the open itself avoided waiting
    // on the pipe.
    EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
    // The buffer is larger than the file, so reading 3 bytes shows that the offset still stands at
    // the start.
    char buf[8];
    EXPECT_EQ(::read(f.fd(), buf, sizeof buf), 3);
  }
  ::close(sock);
}

TEST(SHA256File, DigestsStreamAndReadErrors) {
  ondrel::testing::TempDir tmp;
  ondrel::testing::WriteFile(tmp / "empty", "");
  ondrel::testing::WriteFile(tmp / "abc", "abc");
  // 3 MiB and 7 bytes is an odd length, so reading in chunks of any even size ends with a partial
  // one.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  ondrel::testing::WriteFile(tmp / "big", big);
  struct Case {
    std::string name;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", "2d4e7639119cfc09b3615864bd82ef299c4d26e3524a23a31fc37185216617f1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = RegularFile::Open(tmp / c.name);
    ASSERT_EQ(f.status(), RegularFile::Status::kOpened);
    auto d = SHA256File(f.fd());
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(ident::Hex(*d), c.hex);
  }
  // Opened directly, because RegularFile::Open gives no descriptor for a directory. SHA256File
  // knows only the descriptor, so its error carries no path.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto d = SHA256File(dir);
  ::close(dir);
  ASSERT_TRUE(d.failed());
  EXPECT_EQ(d.error().message(), "read failed: is a directory");
}

// A stop requested while a hash is under way ends it at the next chunk, long before the end
// of the input (the pipe here never ends until the test closes it).
TEST(SHA256File, StopEndsTheHashBetweenChunks) {
  // A stop requested beforehand wins even over a three-byte file that one read would finish: the
  // result is an error, not a digest.
  std::stop_source stopped;
  stopped.request_stop();
  ondrel::testing::TempDir tmp;
  ondrel::testing::WriteFile(tmp / "f", "abc");
  auto f = RegularFile::Open(tmp / "f");
  ASSERT_EQ(f.status(), RegularFile::Status::kOpened);
  auto early = SHA256File(f.fd(), stopped.get_token());
  ASSERT_TRUE(early.failed());
  EXPECT_EQ(early.error().message(), "hash stopped");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::stop_source stop;
  // The task refers to p and stop by reference, so it has to end before they go out of scope.
  auto hash = std::async(std::launch::async, [&] { return SHA256File(p[0], stop.get_token()); });
  ASSERT_EQ(::write(p[1], "a", 1), 1);
  stop.request_stop();
  ASSERT_EQ(::write(p[1], "b", 1), 1);  // wakes a read that already waits for more
  bool ended = hash.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(p[1]);  // lets a hash that ignored the stop finish, so a failure cannot hang
  EXPECT_TRUE(ended);
  // Collected before the read end is closed, so the task is done with that descriptor by then.
  auto r = hash.get();
  ::close(p[0]);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "hash stopped");
}

}  // namespace
}  // namespace ondrel::fileutil
