/*
 * Exercises the JSON reading side: parsing from a pulled stream or from whole text, key lookup
 * that ignores case, and typed reads of fields and string maps. Stream turns a string into a
 * ReadFn with a bounded chunk size, so ParseFirst meets the same text cut at different places,
 * while ParseWhole gets it in one piece. Objects parsed by ParseWhole then feed the lookup and
 * field readers. Failures come back as values, so a test checks a result before it dereferences
 * it.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "json/depth.h"

namespace ondrel::json {
namespace {

namespace bj = boost::json;

// A stream over `data` handing out at most `chunk` bytes per read.
ReadFn Stream(const std::string& data, size_t chunk, size_t* consumed = nullptr) {
  // The position is held through a shared pointer, so copies of the returned function go on from
  // the same place instead of each starting over.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos, consumed](char* buf, size_t n) -> Result<size_t> {
    // Once the data is used up k is 0, and that zero-byte read is how the stream reports its end.
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    // A running total, updated at each read, shows how far the parser pulled; the pointed-to
    // variable must outlive the reader.
    if (consumed != nullptr) *consumed = *pos;
    return k;
  };
}

std::string StringOf(const Result<bj::value>& v) {
  // A failed parse is recorded here without ending the test, so the next line must return a marker
  // text before the missing value is touched.
  EXPECT_TRUE(v.ok()) << v.error().message();
  if (!v.ok() || !v->is_string()) return "<not a string>";
  return ToString(v->get_string());
}

TEST(ParseFirst, ReadsTheFirstValueOnly) {
  // Chunks of one and three bytes split tokens between reads, while the largest hands over the
  // whole text at once.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1 << 20}}) {
    auto v = ParseFirst(Stream(" \n{\"a\":\"b\"} garbage \xFF", chunk));
    ASSERT_TRUE(v.ok()) << chunk << ": " << v.error().message();
    EXPECT_EQ(ToString(v->at("a").get_string()), "b");

    // A number has no closing character, so just the end of the stream completes it: with one-byte
    // chunks the parser must not settle for 1.
    auto num = ParseFirst(Stream("12", chunk));
    ASSERT_TRUE(num.ok()) << chunk;
    EXPECT_EQ(num->as_int64(), 12);
    // Here the blank completes the number, and the stray brace behind it must not turn success
    // into failure.
    auto numThenJunk = ParseFirst(Stream("12 }", chunk));
    ASSERT_TRUE(numThenJunk.ok()) << chunk;
    EXPECT_EQ(numThenJunk->as_int64(), 12);
  }
}

TEST(ParseFirst, StopsReadingOnceTheValueIsComplete) {
  std::string body = "[1]" + std::string(100000, 'x');
  size_t consumed = 0;
  auto v = ParseFirst(Stream(body, 64, &consumed));
  ASSERT_TRUE(v.ok());
  // The value ends at byte 3, inside the first read of 64, so a second read would show up as 128.
  EXPECT_EQ(consumed, 64u);
}

TEST(ParseFirst, EmptyBlankAndBrokenStreamsFail) {
  // Besides empty and cut-off texts, these are forms strict JSON lacks: a trailing comma, single
  // quotes, a comment, NaN, a leading byte order mark and a raw tab inside a string.
  for (const char* bad : {"", "  \n\t", "{\"a\":", "[1,]", "{'a':1}", "/*c*/{}", "NaN",
                          "\xEF\xBB\xBF{}", "\"a\tb\"", "{\"a\" 1}", "tru"}) {
    EXPECT_TRUE(ParseFirst(Stream(bad, 2)).failed()) << ::testing::PrintToString(bad);
  }
  // An error of the reader itself must come out with its own message, not recast as a syntax
  // error.
  ReadFn failing = [](char*, size_t) -> Result<size_t> { return Error("read: broken"); };
  auto r = ParseFirst(failing);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "read: broken");
}

TEST(Parse, InvalidUTF8AndLoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\x41\"", fffd + fffd + "A"},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\u00e9\"\\")", "\xC3\xA9\"\\"},
      {"\"x\xF0\x9F\x98\"", "x" + fffd + fffd + fffd},  // truncated at the string's end
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(StringOf(ParseWhole(in)), want) << in;
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{7}}) {
      EXPECT_EQ(StringOf(ParseFirst(Stream(in, chunk))), want) << in << " / " << chunk;
    }
  }
  // Keys are repaired like values, so a lookup has to use the repaired spelling.
  auto keyed = ParseWhole("{\"k\xFF\":1}");
  ASSERT_TRUE(keyed.ok());
  EXPECT_TRUE(keyed->as_object().contains("k" + fffd));
}

TEST(ParseWhole, ExactlyOneValue) {
  EXPECT_TRUE(ParseWhole(" {\"a\":[1,2]} \n\t\r").ok());
  EXPECT_TRUE(ParseWhole("null").ok());
  // Unlike ParseFirst, anything but whitespace after the value is an error here; "01" fails
  // because JSON allows no leading zero.
  for (const char* bad : {"", " ", "{} {}", "{}x", "1 2", "[1,]", "{\"a\":1,}", "01"}) {
    EXPECT_TRUE(ParseWhole(bad).failed()) << bad;
  }
}

TEST(Parse, DeepNestingWithinLimit) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseWhole(deep).ok());
}

TEST(FindKey, ExactOrCaseInsensitiveLastWins) {
  struct Case {
    const char* json;
    const char* want;  // value found for "path", nullptr when absent
  };
  // An exact match gets no preference over a later one in another case: path then PATH yields b,
  // the value of PATH.
  const Case cases[] = {
      {R"({"path":"a"})", "a"},
      {R"({"PATH":"a"})", "a"},
      {R"({"PATH":"a","path":"b"})", "b"},
      {R"({"path":"a","PATH":"b"})", "b"},
      {R"({"path":"a","PATH":"b","path":"c"})", "c"},
      {R"({"Path":"a","other":"x"})", "a"},
      {R"({"paths":"a","pat":"b"})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ParseWhole(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    const bj::value* found = FindKey(v->as_object(), "path");
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr) << c.json;
    } else {
      ASSERT_NE(found, nullptr) << c.json;
      EXPECT_EQ(ToString(found->as_string()), c.want) << c.json;
    }
  }
  // Keys spelled with letters whose upper case of lower case is ASCII.
  auto v = ParseWhole(
      "{\"\xC5\xBF"
      "tatus\":1,\"\xE2\x84\xAA"
      "ey\":2,\"\xC4\xB1"
      "d\":3,\"\xC4\xB0"
      "D\":4}");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_NE(FindKey(o, "status"), nullptr);
  EXPECT_EQ(FindKey(o, "status")->as_int64(), 1);
  ASSERT_NE(FindKey(o, "key"), nullptr);
  EXPECT_EQ(FindKey(o, "key")->as_int64(), 2);
  ASSERT_NE(FindKey(o, "id"), nullptr);
  EXPECT_EQ(FindKey(o, "id")->as_int64(), 4);
}

TEST(ReadFields, NullKeepsWrongTypeFails) {
  // "big" is one more than the largest int64_t; "e" and "one" have whole values but are written in
  // floating-point form, which ReadInt refuses too.
  auto v = ParseWhole(R"({"s":"x","n":null,"i":-5,"b":false,"f":1.5,"big":9223372036854775808,
                          "e":1e3,"one":1.0,"bs":"true","arr":[],"obj":{}})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();

  std::string s = "keep";
  bool present = true;
  EXPECT_TRUE(ReadString(o, "s", s, &present).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(present);
  s = "keep";
  // Null counts as absent: the call succeeds, the preset default survives and present turns false.
  EXPECT_TRUE(ReadString(o, "n", s, &present).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(present);
  EXPECT_TRUE(ReadString(o, "absent", s, &present).ok());
  EXPECT_FALSE(present);
  for (const char* k : {"i", "b", "arr", "obj"}) EXPECT_TRUE(ReadString(o, k, s).failed()) << k;

  int64_t i = 7;
  EXPECT_TRUE(ReadInt(o, "i", i, &present).ok());
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(present);
  i = 7;
  EXPECT_TRUE(ReadInt(o, "n", i, &present).ok());
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(present);
  for (const char* k : {"f", "big", "e", "one", "s", "b"}) {
    EXPECT_TRUE(ReadInt(o, k, i).failed()) << k;
  }
  // The refused reads above must leave the target as it was, so a caller's default outlives an
  // error.
  EXPECT_EQ(i, 7);

  bool b = true;
  EXPECT_TRUE(ReadBool(o, "b", b, &present).ok());
  EXPECT_FALSE(b);
  EXPECT_TRUE(present);
  EXPECT_TRUE(ReadBool(o, "bs", b).failed());
  EXPECT_TRUE(ReadBool(o, "i", b).failed());
  b = true;
  EXPECT_TRUE(ReadBool(o, "n", b, &present).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(present);
}

TEST(ReadStringMap, ObjectsOfTextsAndNulls) {
  // The later duplicate of b wins, null becomes an empty text, and A and a stay separate keys,
  // unlike in FindKey.
  auto m = ReadStringMap(*ParseWhole(R"({"b":"2","a":null,"A":"x","b":"3"})"));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  std::map<std::string, std::string> want = {{"A", "x"}, {"a", ""}, {"b", "3"}};
  EXPECT_EQ(**m, want);

  // A top-level null succeeds with no map, which a caller can tell apart from an empty one.
  auto null = ReadStringMap(*ParseWhole("null"));
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());

  for (const char* bad : {R"({"a":1})", R"({"a":["x"]})", "[]", "1", "\"x\""}) {
    EXPECT_TRUE(ReadStringMap(*ParseWhole(bad)).failed()) << bad;
  }
}

}  // namespace
}  // namespace ondrel::json

namespace ondrel::json {
namespace {

// Depth 2 gives [[]] for arrays and {"a":{"a":1}} for objects, whose innermost member needs a
// value to be valid.
std::string NestedText(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += objects ? "1" : "";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(ReadDepthTest, NestingUpToTheLimitIsReadOneLevelMoreIsRefused) {
  static_assert(kMaxDepth > 1000 && kMaxDepth <= 10000);
  // Ties the depth limit to the reader's stack: all levels plus the reserve must fit, so raising
  // kMaxDepth alone may stop the build.
  static_assert(static_cast<size_t>(kMaxDepth) * kStackPerLevel + kStackReserve <= kReaderStack);
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    std::string ok = NestedText(kMaxDepth, objects);
    EXPECT_TRUE(ParseWhole(ok).ok());
    EXPECT_TRUE(ParseFirst(Stream(ok, 4096)).ok());
    std::string deeper = NestedText(kMaxDepth + 1, objects);
    EXPECT_TRUE(ParseWhole(deeper).failed());
    EXPECT_TRUE(ParseFirst(Stream(deeper, 4096)).failed());
  }
}

}  // namespace
}  // namespace ondrel::json
