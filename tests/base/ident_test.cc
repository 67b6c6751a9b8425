/*
 * Checks random identifiers and the text and byte encodings. The encoders are compared with fixed
 * outputs. Random values cannot be foreseen, so those tests look at form, length and distinctness
 * instead.
 */
#include "base/ident.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ondrel::ident {
namespace {

TEST(UUID, VersionFourText) {
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hex.
  auto form = [](const std::string& u) {
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); ++i) {
      char c = u[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose top bits 10 leave only
    // 8, 9, a and b.
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    EXPECT_TRUE(form(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base32, LowerCaseWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
      {std::string("\xff\x00", 2), "74aa"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base32(in), want) << in;
  // 36 bytes are 288 bits, and 288 / 5 rounds up to 58 digits; 38 bytes are 304 bits and need 61.
  EXPECT_EQ(Base32(std::string(36, 'x')).size(), 58u);
  EXPECT_EQ(Base32(std::string(38, 'x')).size(), 61u);
}

TEST(Uvarint, LEB128) {
  // 300 is 2 * 128 + 44: the low seven bits (0x2c) go first, with the high bit set as 0xac, and
  // then the 2.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, std::string("\x00", 1)}, {127, "\x7f"},
      {128, "\x80\x01"},           {300, "\xac\x02"},
      {0x1000, "\x80\x20"},        {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Uvarint(in), want) << in;
}

TEST(Hex, LowerCase) { EXPECT_EQ(Hex(std::string("\x00\xab\x7f", 3)), "00ab7f"); }

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ondrel::ident
