/*
 * Seeds a live Redis with known keys and checks what the client's browsing calls report about
 * them: listing by prefix, searching names and values, inspecting and editing raw keys, and index
 * upkeep. Keys are mostly written around the client, with Raw for single commands and Populate for
 * bulk data, and then read back through client_. Expected counts rely on the key space holding
 * just what the test wrote. Key spaces of 20000 keys and more make a call walk many SCAN pages,
 * which is where duplicates, ordering, limits and early stops show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage/client.h"
#include "storage/storage_fixture.h"

namespace ondrel::storage {
namespace {

using testing::StorageTest;
using Strings = std::vector<std::string>;

TEST(EscapeGlob, EscapesTheFivePatternCharactersAndRepairsUTF8) {
  // Each byte that is not valid UTF-8 becomes its own U+FFFD: the cut-off sequence E2 82 before
  // "A" gives two replacements, and the "A" survives. A U+FFFD already in the input passes through
  // unchanged. The literals are split after \xff and \xBD because a hex escape would otherwise
  // swallow the following "b" or "A" as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a*b", "a\\*b"},
      {"\\", "\\\\"},
      {"plain text/é", "plain text/é"},
      {"?[]", "\\?\\[\\]"},
      {"", ""},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82\x41*",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\\*"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeGlob(in), want) << in;
}

// With a separator, a key is cut after the first one that follows the prefix, so both file:abc/
// keys fold into a single branch. Keys of other types are leaves like strings, and "other" falls
// outside the prefix.
TEST_F(StorageTest, ScanKeysGroupsBranchesAndLeaves) {
  Raw({"SET", "file:abc/title", "t"});
  Raw({"SET", "file:abc/year", "y"});
  Raw({"SADD", "file:__index__", "abc"});
  Raw({"HSET", "file:h", "f", "v"});
  Raw({"RPUSH", "file:l", "x"});
  Raw({"XADD", "file:events", "*", "a", "b"});
  Raw({"SET", "other", "o"});

  auto r = client_.ScanKeys("file:", "/", "", 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->branches, Strings{"file:abc/"});
  EXPECT_EQ(r->leaves, (Strings{"file:__index__", "file:events", "file:h", "file:l"}));
  EXPECT_EQ(r->cursor, "0");

  // Without a separator nothing is grouped, so all six keys under "file:" come back as leaves,
  // including the two that formed a branch above.
  auto flat = client_.ScanKeys("file:", "", "xyz", 0);  // bad cursor: from the start
  EXPECT_TRUE(flat->branches.empty());
  EXPECT_EQ(flat->leaves.size(), 6u);

  // The slash inside the prefix does not count as a separator: the split looks at the rest of the
  // key, here "title" and "year".
  auto nested = client_.ScanKeys("file:abc/", "/", "", 0);
  EXPECT_EQ(nested->leaves, (Strings{"file:abc/title", "file:abc/year"}));
}

// Used as a pattern, "a*" would reach all four keys, and "a[b]" would be a character class that
// matches "ab/x" and "ab]/x" but not the key spelled with brackets.
TEST_F(StorageTest, ScanKeysTreatsThePrefixLiterally) {
  Raw({"SET", "a*/x", "1"});
  Raw({"SET", "ab/x", "1"});
  Raw({"SET", "a[b]/x", "1"});
  Raw({"SET", "ab]/x", "1"});
  EXPECT_EQ(client_.ScanKeys("a*", "/", "", 0)->branches, Strings{"a*/"});
  EXPECT_EQ(client_.ScanKeys("a[b]", "/", "", 0)->branches, Strings{"a[b]/"});
}

TEST_F(StorageTest, ScanKeysPagesThroughALargeKeySpace) {
  Populate(
      30000, [](int i) { return "k:" + std::to_string(i); }, [](int) { return "v"; });
  auto first = client_.ScanKeys("k:", "/", "", 10);
  ASSERT_TRUE(first.ok());
  EXPECT_GE(first->leaves.size(), 10u);  // checked after whole pages: not cut to max
  EXPECT_LT(first->leaves.size(), 30000u);
  EXPECT_NE(first->cursor, "0");

  // A set, because SCAN may return the same key on more than one page; the final count is of
  // distinct keys.
  std::set<std::string> seen(first->leaves.begin(), first->leaves.end());
  std::string cursor = first->cursor;
  int calls = 1;
  while (cursor != "0") {
    auto page = client_.ScanKeys("k:", "/", cursor, 5000);
    ASSERT_TRUE(page.ok());
    seen.insert(page->leaves.begin(), page->leaves.end());
    cursor = page->cursor;
    // Bounds the loop, so a cursor that never comes back to "0" fails the test rather than hanging
    // it.
    ASSERT_LT(++calls, 1000);
  }
  EXPECT_EQ(seen.size(), 30000u);
}

// Branches repeat across the SCAN pages of one call and are gathered in hash order; the result
// must still be sorted byte-wise (unsigned, a prefix first) without repeats. The names share
// long beginnings and differ in NUL, high and multi-byte characters at every position.
TEST_F(StorageTest, ScanKeysSortsBranchesAndLeavesByteWiseAcrossPages) {
  const Strings names = {"",
                         "a",
                         "A",
                         "ab",
                         std::string("a\0b", 3),
                         std::string("a\0", 2),
                         "aaaaaaaaaaaaaaaa1",
                         "aaaaaaaaaaaaaaaa2",
                         "aaaaaaaaaaaaaaaa",
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff",
                         "aaaaaaaa",
                         "aaaaaaaab",
                         "\x7f",
                         "\x80",
                         "\xff",
                         "\xff\xff",
                         "\xc3\xa9t\xc3\xa9",
                         "z"};
  // With 18 names, a round of three takes 54 keys, and 24300 is 450 such rounds. That makes 8100
  // leaves, which is n / 3, and 900 keys under each of the 18 branches.
  const int n = 24300;  // a whole number of rounds of three over the names
  Populate(
      n,
      [&](int i) {
        const std::string& name = names[static_cast<size_t>(i) % names.size()];
        // One key in three is a leaf of that name, the others fall under its branch.
        return (static_cast<size_t>(i) / names.size()) % 3 == 0
                   ? "t:" + name + "#" + std::to_string(i)
                   : "t:" + name + "/" + std::to_string(i);
      },
      [](int) { return "v"; });

  Strings wantBranches;
  for (const auto& name : names) wantBranches.push_back("t:" + name + "/");
  // std::string compares bytes as unsigned, so this gives the order the client must produce:
  // "\x80" sorts after "z", and "t:a\0b/" before "t:a/" because NUL is below the slash.
  std::sort(wantBranches.begin(), wantBranches.end());

  auto r = client_.ScanKeys("t:", "/", "", 1000000);  // one call, many SCAN pages
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cursor, "0");
  EXPECT_EQ(r->branches, wantBranches);
  ASSERT_EQ(r->leaves.size(), static_cast<size_t>(n / 3));
  EXPECT_TRUE(std::is_sorted(r->leaves.begin(), r->leaves.end()));
  // adjacent_find sees only neighbouring duplicates, so it proves uniqueness together with the
  // sortedness check before it.
  EXPECT_EQ(std::adjacent_find(r->leaves.begin(), r->leaves.end()), r->leaves.end());

  // Paging from the start gives the same branches, each page sorted and without repeats.
  std::set<std::string> seen;
  // Starts empty rather than "0": "0" is the end marker, and the loop would not run at all.
  std::string cursor;
  for (int calls = 0; cursor != "0"; calls++) {
    ASSERT_LT(calls, 1000);
    auto page = client_.ScanKeys("t:", "/", cursor, 10);
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(std::is_sorted(page->branches.begin(), page->branches.end()));
    EXPECT_EQ(std::adjacent_find(page->branches.begin(), page->branches.end()),
              page->branches.end());
    // Different pages may report the same branch, since uniqueness holds within one call only. The
    // set merges them and iterates in the same byte order as wantBranches.
    seen.insert(page->branches.begin(), page->branches.end());
    cursor = page->cursor;
  }
  EXPECT_EQ(Strings(seen.begin(), seen.end()), wantBranches);
}

TEST_F(StorageTest, SearchKeysFindsSubstringsCaseSensitively) {
  Raw({"SET", "file:c/title", "x"});
  Raw({"SET", "file:a/title", "x"});
  Raw({"SET", "file:b/subtitle", "x"});
  Raw({"SET", "file:d/Title", "x"});
  Raw({"SET", "star*key", "x"});

  // Three keys contain "title", as "subtitle" counts and "Title" does not. Which two a limit of 2
  // returns depends on the scan, so only their number and order are checked. A limit equal to the
  // number of matches is not truncation.
  auto two = client_.SearchKeys("title", 2);
  EXPECT_EQ(two->keys.size(), 2u);
  EXPECT_TRUE(std::is_sorted(two->keys.begin(), two->keys.end()));
  EXPECT_TRUE(two->truncated);
  auto three = client_.SearchKeys("title", 3);
  EXPECT_EQ(three->keys, (Strings{"file:a/title", "file:b/subtitle", "file:c/title"}));
  EXPECT_FALSE(three->truncated);

  EXPECT_EQ(client_.SearchKeys("*", 0)->keys, Strings{"star*key"});
  EXPECT_EQ(client_.SearchKeys("r*k", 0)->keys, Strings{"star*key"});
  // An empty search text finds nothing, although it is a substring of every key.
  auto none = client_.SearchKeys("", 0);
  EXPECT_TRUE(none->keys.empty());
  EXPECT_FALSE(none->truncated);
}

TEST_F(StorageTest, SearchKeysStopsAtMaxInALargeKeySpace) {
  Populate(
      25000, [](int i) { return "n:" + std::to_string(i); }, [](int) { return "v"; });
  auto r = client_.SearchKeys("n:", 0);  // default limit 500
  EXPECT_EQ(r->keys.size(), 500u);
  EXPECT_TRUE(r->truncated);
}

TEST_F(StorageTest, FindByValueMatchesFieldValues) {
  Raw({"SET", "file:abc/title", "The Matrix"});
  Raw({"SET", "file:abc/subtitle", "matrix reloaded"});
  Raw({"SET", "file:def/title", "ÉCOLE de la Matrix"});
  Raw({"SET", "file:ghi/year", "1999 matrix"});
  Raw({"HSET", "file:jkl/title", "f", "matrix"});
  Raw({"SET", "title", "matrix"});  // no "/" before the field: not a property key

  // The field name is trimmed and must be the whole last segment, so file:abc/subtitle does not
  // match. Values compare without regard to case but are returned as stored. The hash at
  // file:jkl/title is passed over without an error.
  auto r = client_.FindByValue("MATRIX", {" title "}, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->matches.size(), 2u);
  EXPECT_FALSE(r->truncated);
  const FindMatch& m = r->matches[0];
  EXPECT_EQ(m.Key, "file:abc/title");
  EXPECT_EQ(m.Value, "The Matrix");
  EXPECT_EQ(m.EntryPath, "file:abc/");
  EXPECT_EQ(m.Field, "title");
  EXPECT_EQ(r->matches[1].Key, "file:def/title");

  // Case folding reaches beyond ASCII: "école" finds "ÉCOLE".
  auto unicode = client_.FindByValue("école", {"title"}, 0);
  ASSERT_EQ(unicode->matches.size(), 1u);
  EXPECT_EQ(unicode->matches[0].Value, "ÉCOLE de la Matrix");

  auto several = client_.FindByValue("matrix", {"title", "  ", "year"}, 0);
  ASSERT_EQ(several->matches.size(), 3u);
  EXPECT_EQ(several->matches[2].Key, "file:ghi/year");

  // Only one value matches, yet truncated is set as soon as the limit is reached. SearchKeys
  // differs here: three matches with a limit of 3 leave its flag false.
  auto one = client_.FindByValue("reloaded", {"subtitle"}, 1);
  ASSERT_EQ(one->matches.size(), 1u);
  EXPECT_TRUE(one->truncated);  // the limit was reached

  EXPECT_TRUE(client_.FindByValue("", {"title"}, 0)->matches.empty());
  EXPECT_TRUE(client_.FindByValue("x", {}, 0)->matches.empty());
}

TEST_F(StorageTest, FindByValueEscapesTheFieldName) {
  Raw({"SET", "file:a/t*", "hit"});
  Raw({"SET", "file:a/tx", "hit"});
  // Left unescaped, the field "t*" would also match file:a/tx, whose value is a hit too.
  auto r = client_.FindByValue("hit", {"t*"}, 0);
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0].Key, "file:a/t*");
  EXPECT_EQ(r->matches[0].EntryPath, "file:a/");
}

TEST_F(StorageTest, FindByValueExaminesAboutTwentyThousandKeysPerField) {
  Populate(
      26000, [](int i) { return "file:" + std::to_string(i) + "/title"; },
      [](int) { return "needle"; });
  // The limit of 100000 lies above the 26000 keys, so only the bound on collected keys can end the
  // walk. The result is checked as a range, since the size of a SCAN page varies.
  auto r = client_.FindByValue("needle", {"title"}, 100000);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->matches.size(), 20000u);
  EXPECT_LT(r->matches.size(), 26000u);
  EXPECT_FALSE(r->truncated);  // the collection bound does not count as truncation
  EXPECT_TRUE(std::is_sorted(r->matches.begin(), r->matches.end(),
                             [](const FindMatch& a, const FindMatch& b) { return a.Key < b.Key; }));
}

TEST_F(StorageTest, KeyInfoAndRawEdits) {
  Raw({"SADD", "s", "m"});
  Raw({"HSET", "h", "f", "v"});
  Raw({"SET", "str", "val", "EX", "1000"});

  struct Case {
    std::string key, type, value;
    bool exists;
  };
  // The value is filled in for strings only. A missing key is a successful answer with exists
  // false, not an error.
  for (const auto& c : std::vector<Case>{{"s", "set", "", true},
                                         {"h", "hash", "", true},
                                         {"str", "string", "val", true},
                                         {"missing", "", "", false}}) {
    auto info = client_.GetKeyInfo(c.key);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->type, c.type) << c.key;
    EXPECT_EQ(info->value, c.value) << c.key;
    EXPECT_EQ(info->exists, c.exists) << c.key;
  }

  EXPECT_EQ(client_.SetRawValue("h", "x").message(),
            "key has incompatible type \"hash\" (only string is editable)");
  ASSERT_TRUE(client_.SetRawValue("str", "new").ok());
  // TTL answers -1 for a key without an expiry and -2 for a missing key, so this also shows that
  // "str" is still there.
  EXPECT_EQ(Raw({"TTL", "str"}).integer, -1);  // the expiry is dropped
  // SetRawValue creates a missing key. The explicit length keeps the leading NUL, where a plain
  // literal would end.
  ASSERT_TRUE(client_.SetRawValue("fresh", std::string("\0b", 2)).ok());
  EXPECT_EQ(client_.GetKeyInfo("fresh")->value, std::string("\0b", 2));

  // Deletion works for a key of any type, unlike SetRawValue, and the result says whether the key
  // was there.
  EXPECT_TRUE(*client_.DeleteRawKey("h"));
  EXPECT_FALSE(*client_.DeleteRawKey("h"));
}

TEST_F(StorageTest, IndexAddAndRemoveIfEmpty) {
  // A SCAN page can be empty before the walk is over. Among this much noise, taking the first
  // empty page as proof that "kept" has no keys would wrongly drop it from the index.
  Populate(
      20000, [](int i) { return "noise:" + std::to_string(i); }, [](int) { return "v"; });
  ASSERT_TRUE(client_.SetProperty("kept", "title", "x").ok());
  auto kept = client_.IndexRemoveIfEmpty("kept");
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(Indexed("kept"));

  ASSERT_TRUE(client_.IndexAdd("gone").ok());
  EXPECT_TRUE(*client_.IndexRemoveIfEmpty("gone"));
  EXPECT_FALSE(Indexed("gone"));
  EXPECT_FALSE(*client_.IndexRemoveIfEmpty("gone"));  // no member to remove

  // The index itself is a raw key like any other.
  EXPECT_TRUE(*client_.DeleteRawKey("file:__index__"));
}

TEST_F(StorageTest, MemoryInfoIsTheHumanReadableFigure) {
  auto m = client_.GetMemoryInfo();
  ASSERT_TRUE(m.ok());
  // Must stop the test when it fails, since back() on an empty string is undefined.
  ASSERT_FALSE(m->empty());
  EXPECT_NE(*m, "N/A");
  EXPECT_NE(std::string("BKMGT").find(m->back()), std::string::npos) << *m;
}

}  // namespace
}  // namespace ondrel::storage
