#include "webdav/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ondrel::webdav {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
};

LockDetails details(std::string root, bool infinite, bool shared,
                    std::optional<std::chrono::seconds> timeout = std::nullopt) {
  LockDetails d;
  d.root = std::move(root);
  d.infinite = infinite;
  d.shared = shared;
  d.timeout = timeout;
  return d;
}

TEST(LockSystemTest, ConflictTable) {
  struct Case {
    LockDetails held, wanted;
    bool conflict;
  } cases[] = {
      {details("/a", true, false), details("/a", false, false), true},
      {details("/a", true, true), details("/a", true, true), false},
      {details("/a", true, true), details("/a", false, false), true},
      {details("/a", true, false), details("/a/b/c", false, true), true},   // depth infinity above
      {details("/a", false, false), details("/a/b", false, false), false},  // depth 0 above
      {details("/a/b", false, false), details("/a", true, false), true},    // new one spans it
      {details("/a/b", false, false), details("/a", false, false), false},
      {details("/a/b", false, true), details("/a", true, true), false},
      {details("/ab", true, false), details("/a", true, false), false},  // not a parent
      {details("/", true, false), details("/x", false, true), true},
  };
  for (const auto& c : cases) {
    LockSystem ls;
    ASSERT_TRUE(ls.Create(c.held).ok());
    auto got = ls.Create(c.wanted);
    EXPECT_EQ(got.failed(), c.conflict) << c.held.root << " then " << c.wanted.root;
    if (got.failed()) {
      EXPECT_EQ(got.error().message(), "locked");
    }
  }
}

TEST(LockSystemTest, TokensCoverageUnlock) {
  LockSystem ls;
  auto a = ls.Create(details("/d", true, true));
  auto b = ls.Create(details("/d", true, true));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->token, b->token);
  EXPECT_TRUE(a->token.starts_with("opaquelocktoken:"));
  EXPECT_EQ(ls.Covering("/d/x/y").size(), 2u);
  EXPECT_EQ(ls.Covering("/e").size(), 0u);
  EXPECT_EQ(ls.Below("/").size(), 2u);
  EXPECT_TRUE(ls.Unlock(a->token).ok());
  EXPECT_EQ(ls.Unlock(a->token).message(), "no such lock");
  EXPECT_FALSE(ls.Find(a->token));
  EXPECT_TRUE(ls.Find(b->token));
}

TEST(LockSystemTest, TimeoutsExpireAndRefreshRestarts) {
  FakeClock clock;
  LockSystem ls([&clock] { return clock.t; });
  auto l = ls.Create(details("/f", false, false, 10s));
  auto forever = ls.Create(details("/g", false, false));
  ASSERT_TRUE(l.ok() && forever.ok());
  clock.t += 9s;
  ASSERT_TRUE(ls.Refresh(l->token, std::nullopt).ok());  // keeps 10 s, from now
  clock.t += 9s;
  EXPECT_TRUE(ls.Find(l->token));
  // A conflicting lock is refused while it lives and granted once it has expired.
  EXPECT_TRUE(ls.Create(details("/f", false, false)).failed());
  clock.t += 2s;
  EXPECT_FALSE(ls.Find(l->token));
  EXPECT_EQ(ls.Refresh(l->token, std::nullopt).error().message(), "no such lock");
  EXPECT_TRUE(ls.Create(details("/f", false, false)).ok());
  clock.t += std::chrono::hours(24 * 365);
  EXPECT_TRUE(ls.Find(forever->token));
  // A new timeout on refresh replaces the old one; a huge one does not overflow.
  auto r = ls.Refresh(forever->token, std::optional<std::chrono::seconds>(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->details.timeout, 5s);
  auto big = ls.Create(details("/h", false, false, std::chrono::seconds(4294967295)));
  ASSERT_TRUE(big.ok());
  clock.t += std::chrono::hours(24);
  EXPECT_TRUE(ls.Find(big->token));
}

TEST(LockSystemTest, TimeoutHeader) {
  EXPECT_EQ(ParseTimeout("Second-3600"), std::optional<std::optional<std::chrono::seconds>>(3600s));
  auto infinite = ParseTimeout("Infinite, Second-5");
  ASSERT_TRUE(infinite.has_value());
  EXPECT_FALSE(infinite->has_value());
  EXPECT_EQ(ParseTimeout("Bogus, Second-5"),
            std::optional<std::optional<std::chrono::seconds>>(5s));
  EXPECT_EQ(ParseTimeout("Second-99999999999999999999"),
            std::optional<std::optional<std::chrono::seconds>>(4294967295s));
  EXPECT_FALSE(ParseTimeout("Second-x").has_value());
  EXPECT_FALSE(ParseTimeout("").has_value());
  EXPECT_EQ(TimeoutText(std::nullopt), "Infinite");
  EXPECT_EQ(TimeoutText(60s), "Second-60");
}

TEST(IfHeaderTest, Parses) {
  auto lists = ParseIf(
      "<http://h/webdav/a> (<opaquelocktoken:1> [\"e\"]) (Not <DAV:no-lock>) </webdav/b> "
      "([W/\"x\"])");
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].resource, "http://h/webdav/a");
  ASSERT_EQ((*lists)[0].conditions.size(), 2u);
  EXPECT_EQ((*lists)[0].conditions[0].value, "opaquelocktoken:1");
  EXPECT_FALSE((*lists)[0].conditions[0].isETag);
  EXPECT_TRUE((*lists)[0].conditions[1].isETag);
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e\"");
  EXPECT_EQ((*lists)[1].resource, "http://h/webdav/a");
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  EXPECT_EQ((*lists)[2].resource, "/webdav/b");

  auto untagged = ParseIf("(<t1>)(<t2>)");
  ASSERT_TRUE(untagged.ok());
  EXPECT_EQ(untagged->size(), 2u);
  EXPECT_EQ((*untagged)[1].resource, "");

  for (const char* bad : {"", "()", "(<a>", "<r>", "(<a>) <r> (<b>)", "<r> (<a>) (x)", "(Not)",
                          "(<>)", "([])", "junk"}) {
    EXPECT_TRUE(ParseIf(bad).failed()) << bad;
  }
}

}  // namespace
}  // namespace ondrel::webdav
