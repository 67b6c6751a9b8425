/*
 * Checks the text helpers: UTF-8 decoding and encoding, case mapping, trimming, splitting, integer
 * parsing, quoting and rounding to one decimal. Most tests run a table of inputs and exact
 * outputs. Invalid UTF-8 is handled one byte at a time throughout: DecodeRune reports -1 for each
 * such byte, ToValidUTF8 and ToLower put U+FFFD in its place, and Quote writes it as a \x escape.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::text {
namespace {

TEST(DecodeRune, ShortestFormScalarsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::vector<int32_t> runes;  // -1 for one invalid byte
  };
  // For C3 A4 the payload bits are 3 and 0x24, and 3 * 64 + 0x24 is 0xE4. An encoded U+FFFD
  // decodes to 0xFFFD and not to -1, so a caller can tell a real replacement character from a
  // broken byte.
  const Case cases[] = {
      {"A", {'A'}},
      {"\xC3\xA4", {0xE4}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xE2\x82\x41", {-1, -1, 'A'}},         // truncated: two invalid bytes, then "A"
      {"\xED\xA0\x80", {-1, -1, -1}},          // surrogate D800
      {"\xC0\xAF", {-1, -1}},                  // overlong
      {"\xE0\x80\xAF", {-1, -1, -1}},          // overlong
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}},  // above U+10FFFF
      {"\xEF\xBF\xBD", {0xFFFD}},
      {"\xFF", {-1}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> got;
    // DecodeRune sets len to the bytes it used. That must be at least 1 even for an invalid byte,
    // or this loop would never end.
    for (size_t i = 0, len = 0; i < c.in.size(); i += len) got.push_back(DecodeRune(c.in, i, len));
    EXPECT_EQ(got, c.runes) << ::testing::PrintToString(c.in);
  }
}

TEST(AppendRune, EncodesAndReplacesNonScalars) {
  std::string s;
  // The last two values, a surrogate and a number above 0x10FFFF, each come out as EF BF BD.
  for (int32_t cp : {0x41, 0xE4, 0x20AC, 0x1F600, 0xD800, 0x110000}) AppendRune(s, cp);
  EXPECT_EQ(s, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  // The expected literal is split before "A" because a hex escape takes in every hex digit that
  // follows, so "\xBDA" would be read as one escape.
  EXPECT_EQ(ToValidUTF8("a\xE2\x82\x41z\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "Az\xEF\xBF\xBD");
}

TEST(ToLower, SimpleMappingOnly) {
  // One character maps to one character, but the byte length can change: KELVIN SIGN shrinks from
  // three bytes to one. Offsets into the input are therefore not valid in the output.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\x84"
       "B",
       "\xC3\xA4"
       "b"},                                     // ÄB → äb
      {"\xC4\xB0", "i"},                         // İ → i (not i + combining dot)
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ → ß
      {"\xC7\x85", "\xC7\x86"},                  // ǅ → ǆ
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN → k
      {"\xCE\xA3", "\xCF\x83"},                  // Σ → σ
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"},  // final Σ is still σ
      {"\xC3\x9F", "\xC3\x9F"},                  // ß stays
      {"Hello, WORLD-09[]@", "hello, world-09[]@"},
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xD0\x96\xD0\xAF", "\xD0\xB6\xD1\x8F"},  // Cyrillic ЖЯ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret U+10400 → U+10428
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLower(in), want) << in;
}

TEST(EqualFold, UpperOfLowerPerCharacter) {
  EXPECT_TRUE(EqualFold("PATH", "path"));
  // U+017F is already lower case, so comparing lower-case forms would miss this pair. Its upper
  // case is "S", the same as for "s". The dotless i further down meets "i" at "I" in the same way.
  EXPECT_TRUE(EqualFold("\xC5\xBFtatus", "STATUS"));  // ſ (U+017F) for s
  EXPECT_TRUE(EqualFold("\xC5\xBF", "S"));            // ſ ↔ S
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));  // KELVIN SIGN ↔ k
  EXPECT_TRUE(
      EqualFold("\xC4\xB1"
                "d",
                "id"));  // ı ↔ i
  EXPECT_TRUE(
      EqualFold("\xC4\xB0"
                "D",
                "id"));  // İ ↔ i
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("path", "paths"));
  EXPECT_FALSE(EqualFold("pat", "path"));
  // Folding goes character by character, so one character never equals two.
  EXPECT_FALSE(EqualFold("\xC3\x9F", "ss"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  // White space between other characters stays. Trimming has to go by whole characters: U+00A0 is
  // C2 A0, but the byte A0 also ends other characters, such as C3 A0.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                      // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, 200A, 2028, 2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, 205F, 3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                          // U+200B kept
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E kept
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},                          // U+FEFF kept
      {" \xFF x \xFF ", "\xFF x \xFF"},                            // stops at invalid bytes
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(TrimSpace(in), want) << ::testing::PrintToString(in);
}

TEST(Split, KeepsEmptyParts) {
  using V = std::vector<std::string>;
  // The number of parts is one more than the number of separators, so empty text gives one empty
  // part and not an empty list.
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("abc", ","), (V{"abc"}));
}

TEST(ParseInt, WholeTextSignedDecimal) {
  // INT64_MIN has a magnitude one above INT64_MAX, so a parser that reads the digits as a positive
  // int64_t and then negates them would fail on it.
  const std::pair<const char*, int64_t> ok[] = {
      {"42", 42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : ok) {
    auto v = ParseInt(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(*v, want) << in;
  }
  for (const char* bad : {"", " 1", "1 ", "1_000", "0x10", "1.0", "1e3", "9223372036854775808",
                          "-9223372036854775809", "+", "-", "+-1", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
}

TEST(ParseUint, DigitsOnlyWithin64Bits) {
  // An empty optional is unequal to any number, so these comparisons also prove that parsing
  // succeeded.
  EXPECT_EQ(ParseUint("0"), 0u);
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", "18446744073709551616", "1a", " 1"}) {
    EXPECT_FALSE(ParseUint(bad).has_value()) << bad;
  }
}

TEST(ParseJSONInt, OneIntegerLiteral) {
  // JSON white space is space, tab, CR and LF only, which is why "\v12" fails below. "null" gives
  // 0, so a caller cannot tell it from a literal 0.
  const std::pair<const char*, int64_t> ok[] = {
      {"12", 12}, {" 12 ", 12}, {"\t\r\n12\n", 12}, {"-3", -3},
      {"0", 0},   {"-0", 0},    {"null", 0},        {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : ok) {
    auto v = ParseJSONInt(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(*v, want) << in;
  }
  // "+5" and "012" are fine for ParseInt but are not JSON numbers.
  for (const char* bad : {"1.5", "1.0", "1e3", "abc", "+5", "012", "\"12\"", "12 13",
                          "9223372036854775808", "", " ", "-", "\v12", "Null"}) {
    EXPECT_FALSE(ParseJSONInt(bad).has_value()) << bad;
  }
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"hash", "\"hash\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC2\xA0", R"("\u00a0")"},  // NBSP is not printable
      {"\xFF", R"("\xff")"},        // invalid byte
      {"\xE2\x82\x41", R"("\xe2\x82A")"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},  // printable non-ASCII
      {"\xE2\x80\x8B", R"("\u200b")"},                                 // ZERO WIDTH SPACE (Cf)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                         // LANGUAGE TAG (Cf)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                    // emoji is a symbol
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                            // a real U+FFFD stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << ::testing::PrintToString(in);
}

TEST(FormatFixed1, RoundsExactBinaryValueTiesToEven) {
  // 0.25, 0.75 and -2.25 are exact in binary, so they are true ties and go to the even digit. 0.35
  // is stored slightly below its decimal value and 1.05 slightly above, so they round to 0.3 and
  // 1.1.
  const std::pair<double, const char*> cases[] = {
      {601.0 / 60, "10.0"}, {0.25, "0.2"}, {0.75, "0.8"},   {0.35, "0.3"},
      {0, "0.0"},           {1.05, "1.1"}, {-2.25, "-2.2"}, {12345.67, "12345.7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFixed1(in), want) << in;
}

}  // namespace
}  // namespace ondrel::text
