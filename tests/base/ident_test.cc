#include "base/ident.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace ondrel::ident {
namespace {

TEST(UUID, VersionFourText) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base32, LowerCaseWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "my"},           {"fo", "mzxq"},
      {"foo", "mzxw6"},  {"foob", "mzxw6yq"},   {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"}, {std::string("\xff\x00", 2), "74aa"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base32(in), want) << in;
  EXPECT_EQ(Base32(std::string(36, 'x')).size(), 58u);
  EXPECT_EQ(Base32(std::string(38, 'x')).size(), 61u);
}

TEST(Uvarint, LEB128) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, std::string("\x00", 1)}, {127, "\x7f"},      {128, "\x80\x01"},
      {300, "\xac\x02"},           {0x1000, "\x80\x20"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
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
