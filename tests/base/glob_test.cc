/*
 * Checks glob matching in two ways: as a pure comparison of a pattern with a name, and as a
 * listing of a real directory. Match returns a result that holds either a bool or an error, so a
 * name that does not fit and a malformed pattern stay separate outcomes. The Glob tests set up a
 * temporary directory first, then look at the full paths or the error that comes back.
 */
#include "base/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ondrel::glob {
namespace {

TEST(Match, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // In "*c" against "abcbc" the star has to run past the first "c", since stopping there would
  // leave "bc" unmatched. "[z-a]" is well formed but holds no character, so it gives false and no
  // error.
  const Case cases[] = {
      {"ondrel-*.json", "ondrel-a.json", true},
      {"ondrel-*.json", "ondrel-.json", true},
      {"ondrel-*.json", "ondrel.json", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"*c", "abcbc", true},
      {"a*/b", "abc/b", true},
      {"a*", "ab/c", false},
      {"?", "a", true},
      {"?", "\xC3\xA4", true},  // one character, two bytes
      {"??", "\xC3\xA4", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a]", "/", true},  // a negated class can match "/"
      {"[!a]", "!", true},  // "!" is literal
      {"[!a]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "b", false},
      {"[z-a]", "m", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA4", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"*.[jJ][sS]", "x.Js", true},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(*r, c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(Match, MalformedPatternsAreRejectedBeforeMatching) {
  // "ab[c-*.json" already differs from "zzz" at its first character, yet the syntax error must
  // win.
  for (const char* bad : {"[", "[]", "[]a]", "[-a]", "[a-]", "a\\", "[a", "ab[c-*.json", "[^]",
                          "[\xFF]", "x*[", "[a-\\"}) {
    auto r = Match(bad, "zzz");
    ASSERT_TRUE(r.failed()) << bad;
    EXPECT_EQ(r.error().message(), "syntax error in pattern") << bad;
  }
  // An early mismatch does not hide a later syntax error.
  EXPECT_TRUE(Match("a[", "b").failed());
}

TEST(Glob, ListsMatchingEntriesInByteOrder) {
  ondrel::testing::TempDir tmp;
  for (const char* n : {"ondrel-b.json", "ondrel-B.json", "ondrel-a.json", "ondrel.json", "x"}) {
    ondrel::testing::WriteFile(tmp / n, "{}");
  }
  ASSERT_EQ(mkdir((tmp / "ondrel-dir.json").c_str(), 0755), 0);
  auto r = Glob(tmp.path(), "ondrel-*.json");
  ASSERT_TRUE(r.ok());
  // 'B' (0x42) sorts before 'a' (0x61), and the directory is listed just like a file.
  std::vector<std::string> want = {tmp / "ondrel-B.json", tmp / "ondrel-a.json",
                                   tmp / "ondrel-b.json", tmp / "ondrel-dir.json"};
  EXPECT_EQ(*r, want);
}

TEST(Glob, MissingDirectoryGivesNothingAndBadPatternFails) {
  ondrel::testing::TempDir tmp;
  auto none = Glob(tmp / "missing", "*");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The test puts nothing into this directory, so the pattern has to be checked even with no entry
  // to match.
  auto bad = Glob(tmp.path(), "ab[c-*.json");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().message(), "syntax error in pattern");
}

}  // namespace
}  // namespace ondrel::glob
