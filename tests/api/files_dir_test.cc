// Opening stored files on the request's thread: what it settles itself, and what it leaves to
// the blocking open (anything beyond the files directory's own file system).

#include "api/files_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace ondrel::api {
namespace {

namespace fs = std::filesystem;
using Kind = FilesDir::Kind;

TEST(FilesDirTest, SettlesWhatLiesOnTheLocalFileSystemAndAsksForTheRest) {
  testing::TempDir dir("ondrel-filesdir");
  std::ofstream(dir / "a.jpg") << "bytes";
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub/b.jpg") << "more";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("sub/b.jpg", dir / "link.jpg");
  fs::create_symlink("/dev/null", dir / "device");      // another file system
  fs::create_symlink("/proc/self", dir / "elsewhere");  // a mount on the way
  FilesDir files;
  struct Case {
    std::string rel;
    Kind want;
  } cases[] = {
      {"a.jpg", Kind::kOpened},         {"sub/b.jpg", Kind::kOpened},
      {"link.jpg", Kind::kOpened},      {"none.jpg", Kind::kMissing},
      {"sub/none/x", Kind::kMissing},   {"sub", Kind::kDirectory},
      {"pipe", Kind::kNotRegular},      {"device", Kind::kAsk},
      {"elsewhere/status", Kind::kAsk},
  };
  for (const auto& c : cases) {
    // Until the kernel has cached the walk, the answer is the blocking way's (whose status
    // query, as here, brings it into the cache). The kernel may drop what it cached at any
    // time (memory pressure), which asks again: a few tries, each after a status query.
    (void)files.Open(dir.path(), dir / c.rel);
    FilesDir::Opened got;
    for (int attempt = 0; attempt < 5; attempt++) {
      struct stat st {};
      (void)::stat((dir / c.rel).c_str(), &st);
      got = files.Open(dir.path(), dir / c.rel);
      if (got.kind != Kind::kAsk) break;
    }
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.want)) << c.rel;
    EXPECT_EQ(got.fd >= 0, c.want == Kind::kOpened) << c.rel;
    if (got.kind == Kind::kOpened) {
      char buf[8] = {};
      EXPECT_GT(::pread(got.fd, buf, sizeof buf, 0), 0) << c.rel;
      EXPECT_TRUE(S_ISREG(got.st.st_mode)) << c.rel;
    }
  }
  // The directory itself, and paths outside it, are the caller's.
  EXPECT_EQ(static_cast<int>(files.Open(dir.path(), dir.path()).kind),
            static_cast<int>(Kind::kAsk));
  EXPECT_EQ(static_cast<int>(files.Open(dir.path(), dir.path() + "x/a.jpg").kind),
            static_cast<int>(Kind::kAsk));
  EXPECT_EQ(static_cast<int>(files.Open(dir.path(), dir / std::string("a\0b", 3)).kind),
            static_cast<int>(Kind::kMissing));
}

}  // namespace
}  // namespace ondrel::api
