#include "base/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  std::string data("a\0b", 3);
  ondrel::testing::WriteFile(tmp / "f", data);
  auto r = ReadFile(tmp / "f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, data);
  auto missing = ReadFile(tmp / "none");
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "none") + ": no such file or directory");
  auto dir = ReadFile(tmp.path());
  ASSERT_TRUE(dir.failed());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  ondrel::testing::TempDir tmp;
  std::string p = tmp / "state.json";
  ondrel::testing::WriteFile(p, "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(p, "new").ok());
  EXPECT_EQ(ondrel::testing::ReadFile(p), "new");
  EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);

  mode_t old = umask(022);
  ASSERT_TRUE(WriteFileAtomic(tmp / "m", "x", 0666).ok());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((tmp / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomic, ReportsTheFailingStep) {
  ondrel::testing::TempDir tmp;
  Error e = WriteFileAtomic(tmp / "no/dir/f", "x");
  EXPECT_EQ(e.message(), "open " + (tmp / "no/dir/f.tmp") + ": no such file or directory");
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
  ondrel::testing::WriteFile(tmp / "d/inner", "x");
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
  EXPECT_EQ(MkdirAll(tmp / "file/sub/x").message(),
            "mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_EQ(MkdirAll(tmp / "file").message(), "mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace ondrel::fileutil
