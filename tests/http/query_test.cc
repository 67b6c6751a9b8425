/*
 * Checks query lookup and percent-coding on literal strings. Query is built from a raw query and
 * asked for names; PathUnescape and PathEscape are checked separately and then against each other.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/escape.h"

namespace ondrel::http {
namespace {

TEST(QueryTest, FirstValueWinsAndMalformedPairsAreDropped) {
  struct Case {
    const char* raw;
    const char* name;
    bool has;
    const char* value;
  };
  const Case cases[] = {
      {"a=1&a=2", "a", true, "1"},   {"b=2&a=1&a=2", "a", true, "1"},
      {"a", "a", true, ""},          {"a=", "a", true, ""},
      {"=v", "", true, "v"},         {"a=x+y%20z", "a", true, "x y z"},
      {"a+b=1", "a b", true, "1"},   {"a%3D=%26", "a=", true, "&"},
      {"a=%zz&a=2", "a", true, "2"},  // a bad escape drops its pair only
      {"a=%2&b=1", "a", false, ""},   // cut off escape
      {"a=1;b=2", "a", false, ""},    // a pair with ";" goes whole
      {"x=1;&a=3", "a", true, "3"},  {"&&a=1&", "a", true, "1"},
      {"A=1", "a", false, ""},  // names keep their case
      {"", "a", false, ""},
  };
  for (const Case& c : cases) {
    Query q(c.raw);
    // Has tells an empty value from a missing name: asked for "a", "a=" gives true and "", while
    // "A=1" gives false and "".
    EXPECT_EQ(q.Has(c.name), c.has) << c.raw;
    EXPECT_EQ(q.Get(c.name), c.value) << c.raw;
  }
}

TEST(EscapeTest, PathUnescapeDecodesEscapesAndKeepsPlus) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The result for "%00x" needs its length of 2 spelled out, as a string built from the pointer
  // alone would end at the NUL.
  const Case cases[] = {
      {"/a%20b", "/a b"},     {"/a+b", "/a+b"},
      {"%2f%2F", "//"},       {"%00x", std::string("\0x", 2)},
      {"%", std::nullopt},    {"a%4", std::nullopt},
      {"a%g1", std::nullopt}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PathUnescape(c.in), c.out) << c.in;
}

TEST(EscapeTest, PathEscapeKeepsTheSegmentSetAndRoundTrips) {
  EXPECT_EQ(PathEscape("Az09-._~$&+:=@"), "Az09-._~$&+:=@");
  EXPECT_EQ(PathEscape("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  // The second argument names further bytes to keep, here the slash that the line above turns into
  // %2F.
  EXPECT_EQ(PathEscape("a/b c", "/"), "a/b%20c");
  EXPECT_EQ(PathEscape("\xff\x01"), "%FF%01");
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and end the loop.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
}

}  // namespace
}  // namespace ondrel::http
