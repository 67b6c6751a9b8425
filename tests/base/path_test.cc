/*
 * Checks path handling that mostly works on the text alone: cleaning, joining, relative paths,
 * splitting into elements and containment. Abs is the exception, as it reads the working directory
 * and PWD. Its test therefore runs in a fixture that saves both beforehand and puts them back
 * afterwards, because they belong to the whole process and would leak into later tests.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace ondrel::path {
namespace {

TEST(Clean, Lexical) {
  // A ".." cancels the element before it. In "a/../.." the second one has nothing left to cancel
  // and stays, while at the root, as in "/../a", it is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"//", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a//b/./c/", "a/b/c"},
      {"x/../", "."},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"../../a/..", "../.."},
      {"/a/b/../../..", "/"},
      {"a/./b/../c", "a/c"},
      {"./a", "a"},
      {"abc/def/", "abc/def"},
      {"...", "..."},
      {"/.../..a", "/.../..a"},
      {"a/b/c/../../../d", "d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Join, DropsEmptyPartsAndCleans) {
  EXPECT_EQ(Join("/files", "/m/x"), "/files/m/x");
  // Cleaning comes after joining, so a ".." in a later part can climb out of the first one. Join
  // is no containment check; Within answers that question.
  EXPECT_EQ(Join("/files", "../etc"), "/etc");
  // Joining only empty parts gives "", unlike Clean(""), which gives ".".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "a/"), "a");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("", "", ""), "");
  EXPECT_EQ(Join("/x", "", "y/.."), "/x");
}

TEST(Rel, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path
  };
  // After the common leading elements, each element left in the base costs one "..": from "/files"
  // to "/files2/x" nothing is shared, which gives "../files2/x". From "../a" to "b" there is no
  // answer, because the text does not tell the name of the directory that ".." left.
  const Case cases[] = {
      {"/files", "/files/watch/a/b.mkv", "watch/a/b.mkv"},
      {"/files", "/mnt/media/x.mkv", "../mnt/media/x.mkv"},
      {"/files", "/files2/x", "../files2/x"},
      {"/files", "/", ".."},
      {"a", "../b", "../../b"},
      {"../a", "b", nullptr},
      {"files", "/x", nullptr},
      {"/x", "files", nullptr},
      {"/files/", "/files", "."},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {"a/b", "a", ".."},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(BaseDirExt, Elements) {
  const std::pair<const char*, const char*> bases[] = {{"", "."},     {"///", "/"}, {"/a/b", "b"},
                                                       {"a/b/", "b"}, {"b", "b"},   {"/a//", "a"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << in;
  // Dir cuts at the last slash, so "a/b/" gives "a/b", whereas Base ignores trailing slashes and
  // gives "b".
  const std::pair<const char*, const char*> dirs[] = {{"", "."},      {"a", "."},      {"/a", "/"},
                                                      {"/a/b", "/a"}, {"a/b/", "a/b"}, {"/", "/"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << in;
  const std::pair<const char*, const char*> exts[] = {{"a.tar.gz", ".gz"}, {".json", ".json"},
                                                      {"a.", "."},         {"d.x/f", ""},
                                                      {"x.JSON", ".JSON"}, {"", ""}};
  for (const auto& [in, want] : exts) EXPECT_EQ(Ext(in), want) << in;
}

class AbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    const char* pwd = getenv("PWD");
    hadPwd_ = pwd != nullptr;
    // Copied, since a later setenv may invalidate the pointer from getenv.
    if (hadPwd_) oldPwd_ = pwd;
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    if (hadPwd_) {
      setenv("PWD", oldPwd_.c_str(), 1);
    } else {
      unsetenv("PWD");
    }
  }
  std::string oldCwd_, oldPwd_;
  bool hadPwd_ = false;
};

TEST_F(AbsTest, UsesPWDOnlyWhenItNamesTheWorkingDirectory) {
  testing::TempDir tmp;
  ASSERT_EQ(symlink(tmp.path().c_str(), (tmp.path() + "-link").c_str()), 0);
  std::string link = tmp.path() + "-link";
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  char real[4096];
  // The expected value comes from getcwd, which resolves symbolic links that tmp.path() may still
  // contain.
  ASSERT_NE(getcwd(real, sizeof real), nullptr);

  setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(Abs("x/../y"), link + "/y");
  // "/" exists but is not the working directory, so PWD is ignored here.
  setenv("PWD", "/", 1);
  EXPECT_EQ(Abs("y"), std::string(real) + "/y");
  unsetenv("PWD");
  EXPECT_EQ(Abs("."), std::string(real));
  EXPECT_EQ(Abs("/a/./b/"), "/a/b");
  unlink(link.c_str());
}

TEST(Within, ContainmentByElements) {
  EXPECT_TRUE(Within("/files", "/files"));
  EXPECT_TRUE(Within("/files", "/files/x"));
  EXPECT_TRUE(Within("/files/", "/files/a/../b"));
  EXPECT_FALSE(Within("/files", "/files2/x"));
  EXPECT_FALSE(Within("/files", "/files/../etc/passwd"));
  EXPECT_FALSE(Within("/files", "/"));
  EXPECT_TRUE(Within("/", "/etc"));
}

}  // namespace
}  // namespace ondrel::path
