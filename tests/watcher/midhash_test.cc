#include "watcher/midhash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace ondrel::watcher {
namespace {

using ondrel::testing::TempDir;
using ondrel::testing::WriteFile;

// Bytes (7i + 3) mod 251: no window of the content repeats another.
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((from + i) * 7 + 3) % 251);
  return s;
}

std::string hashOf(const std::string& path) {
  auto h = ComputeMidHash256(path);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : "";
}

TEST(MidHash, KnownVectors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"abc", "abc", "bagacbabaedbustfbulhy524kchpngfx3kw4dyo535w3dcpgvaqkskhs5bhqs6"},
      {"empty", "", "bagacbabaecxvk4hvugaqw6xxrsxuxrykmyhq35i6ik5pshkn4wzdfdpa5a67y"},
      // Exactly one window: hashed whole.
      {"1m", pattern(1 << 20), "bagacbabaebycthdeubrowc7amckjakfxd7fyw53ov2a5qbfr3rm7wgnlyshnc"},
      // One byte more: the window starts at 0 and the last byte is not covered.
      {"1m1", pattern((1 << 20) + 1),
       "bagacbabaeah5p6x5vkeynkbkububrhnsylzfihde4brbav7t3bpcjql65rrzc"},
      {"3m", pattern(3 << 20), "bagacbabaeclnm233plvob6kwih7stuxgkkwbjf24aemznhjoj2clpp2z6tkqs"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / c.name, c.content);
    EXPECT_EQ(hashOf(dir / c.name), c.want) << c.name;
  }
  // The byte past the window does not count; the size prefix does.
  std::string other = pattern((1 << 20) + 1);
  other.back() ^= 0x55;
  WriteFile(dir / "1m1b", other);
  EXPECT_EQ(hashOf(dir / "1m1b"), hashOf(dir / "1m1"));
}

TEST(MidHash, OnlyTheMiddleMebibyteAndTheSizeCount) {
  TempDir dir;
  std::string a = pattern(3 << 20), b = a, c = a;
  b[0] ^= 1;              // first mebibyte
  c[(3 << 20) - 1] ^= 1;  // last mebibyte
  WriteFile(dir / "a", a);
  WriteFile(dir / "b", b);
  WriteFile(dir / "c", c);
  EXPECT_EQ(hashOf(dir / "a"), hashOf(dir / "b"));
  EXPECT_EQ(hashOf(dir / "a"), hashOf(dir / "c"));
  // Same middle mebibyte, other size: the prefix differs.
  std::string d = std::string(1, 'x') + a + std::string(1, 'x');
  WriteFile(dir / "d", d);
  EXPECT_NE(hashOf(dir / "a"), hashOf(dir / "d"));
  EXPECT_EQ(hashOf(dir / "a").substr(0, 10), "bagacbabae");
  EXPECT_EQ(hashOf(dir / "a").size(), 62u);
}

TEST(MidHash, ContentThatEndsEarlyCountsAsZeros) {
  // A file that shrank after its size was taken: "abc" left of 10 bytes.
  TempDir dir;
  WriteFile(dir / "f", "abc");
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto h = hashOpenFile(fd, 10, dir / "f");
  ::close(fd);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, "bagacbabaebduzfvg3ukse3fdysua6rp2ri26de5lbvuroohds67t5ikuass2g");
}

TEST(MidHash, ErrorsAndFilesThatAreNotRegular) {
  TempDir dir;
  auto missing = ComputeMidHash256(dir / "nope");
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().message(), "stat " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(ComputeMidHash256(dir.path()).failed());  // a directory
  // A named pipe without a writer would block an open for reading: it is never opened.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_TRUE(ComputeMidHash256(dir / "fifo").failed());
  EXPECT_TRUE(ComputeMidHash256("/dev/zero").failed());
  // Links are followed; a dangling one fails.
  WriteFile(dir / "abc", "abc");
  ASSERT_EQ(::symlink("abc", (dir / "link").c_str()), 0);
  EXPECT_EQ(hashOf(dir / "link"), hashOf(dir / "abc"));
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(ComputeMidHash256(dir / "dangling").failed());
}

}  // namespace
}  // namespace ondrel::watcher
