/*
 * Exercises a WebDAV lock table and the parsers for the Timeout and If headers. Locks are created
 * from a root path, a depth, a sharing mode and an optional timeout, then reached by token, by the
 * path they cover or by the subtree they lie in. Tests that depend on time hand the table a lambda
 * that reads a FakeClock, so locks expire when the test advances the clock, without sleeping. The
 * randomized test applies the same operations to a plain vector and compares both after each step.
 */
#include "webdav/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace ondrel::webdav {
namespace {

using namespace std::chrono_literals;

// The lambdas capture the clock by reference, so it must be declared before the LockSystem that
// reads it and outlive it.
struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
};

// An absent timeout means the lock never expires. The owner text stays at its default, and tests
// that need one set it afterwards.
LockDetails details(std::string root, bool infinite, bool shared,
                    std::optional<std::chrono::seconds> timeout = std::nullopt) {
  LockDetails d;
  d.root = std::move(root);
  d.infinite = infinite;
  d.shared = shared;
  d.timeout = timeout;
  return d;
}

// Two locks conflict when their scopes overlap and at least one is exclusive. Holding "/a/b" at
// depth 0 blocks an infinite lock on "/a", which would span it, but not a depth 0 lock on "/a".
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
    // A fresh table for each row, so that a lock held in one row cannot cause a conflict in the
    // next.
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
  // The second unlock of the same token must fail, while the other shared lock on the same root
  // stays findable.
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
  // Now 18 s after creation but only 9 s after the refresh, so the 10 s lock is alive only if the
  // refresh restarted its time.
  clock.t += 9s;
  EXPECT_TRUE(ls.Find(l->token));
  // A conflicting lock is refused while it lives and granted once it has expired.
  EXPECT_TRUE(ls.Create(details("/f", false, false)).failed());
  // 11 s since the refresh, one past the timeout: the token is gone, cannot be revived by a
  // refresh, and no longer blocks its path.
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
  // 2^32 - 1 seconds is about 4.3 * 10^18 ns, which fits a signed 64-bit count (about 9.2 * 10^18)
  // with room for the current time.
  auto big = ls.Create(details("/h", false, false, std::chrono::seconds(4294967295)));
  ASSERT_TRUE(big.ok());
  clock.t += std::chrono::hours(24);
  EXPECT_TRUE(ls.Find(big->token));
}

// The indexes against a plain list of the same locks, over random operations on a small tree
// (names that share prefixes without being parents, as "/a" and "/ab", included).
TEST(LockSystemTest, IndexesAgreeWithAPlainList) {
  // '!' sorts before '/', so in string order "/a!" and "/a!/b" fall between "/a" and its child
  // "/a/b" without lying beneath "/a".
  const std::vector<std::string> names = {"/",   "/a",    "/ab", "/a/b", "/a/b/c",  "/a/bc",
                                          "/a!", "/a!/b", "/b",  "/b/a", "/a/b/c/d"};
  FakeClock clock;
  LockSystem ls([&clock] { return clock.t; });
  std::vector<Lock> model;
  // The vector does not expire anything by itself, so this must run before each prediction or
  // comparison. A lock is already dead at the exact moment of its expiry.
  auto liveModel = [&] {
    std::erase_if(model, [&](const Lock& l) { return l.details.timeout && clock.t >= l.expiry; });
  };
  // On equal roots depth does not matter; otherwise only the depth of the upper lock decides.
  auto overlaps = [](const LockDetails& a, const LockDetails& b) {
    if (a.root == b.root) return true;
    if (Contains(a.root, b.root)) return a.infinite;
    if (Contains(b.root, a.root)) return b.infinite;
    return false;
  };
  // Sorted, so that the order in which locks are returned does not affect the comparison.
  auto tokens = [](std::vector<Lock> v) {
    std::vector<std::string> out;
    for (auto& l : v) out.push_back(l.token);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 4000; ++step) {
    // 0 to 4 create, 5 and 6 unlock, 7 refreshes, 8 and 9 advance the clock. With an empty model,
    // 5 to 7 advance the clock as well.
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      auto d = details(
          names[rng() % names.size()], rng() % 2 == 0, rng() % 3 != 0,
          rng() % 2 == 0 ? std::optional<std::chrono::seconds>(std::chrono::seconds(1 + rng() % 20))
                         : std::nullopt);
      liveModel();
      bool conflict = std::any_of(model.begin(), model.end(), [&](const Lock& l) {
        return overlaps(l.details, d) && (!l.details.shared || !d.shared);
      });
      auto got = ls.Create(d);
      ASSERT_EQ(got.failed(), conflict) << "step " << step << " " << d.root;
      // Token and expiry are taken from the returned lock, so the model checks that the table
      // honours the expiry it reported.
      if (got.ok()) model.push_back(*got);
    } else if (op < 7 && !model.empty()) {
      size_t i = rng() % model.size();
      // The model was pruned at the end of the previous step and the clock has not moved since, so
      // its tokens are all live here.
      ASSERT_TRUE(ls.Unlock(model[i].token).ok());
      model.erase(model.begin() + static_cast<long>(i));
    } else if (op < 8 && !model.empty()) {
      size_t i = rng() % model.size();
      auto r = ls.Refresh(model[i].token, std::nullopt);
      ASSERT_TRUE(r.ok());
      model[i] = *r;
    } else {
      clock.t += std::chrono::seconds(rng() % 4);
    }
    const std::string& n = names[rng() % names.size()];
    liveModel();
    std::vector<Lock> covering, below;
    for (const auto& l : model) {
      // A depth 0 lock covers its own root only.
      if (l.details.root == n || (l.details.infinite && Contains(l.details.root, n))) {
        covering.push_back(l);
      }
      // Depth plays no part here: what counts is where the lock's root lies.
      if (Contains(n, l.details.root)) below.push_back(l);
    }
    ASSERT_EQ(tokens(ls.Covering(n)), tokens(covering)) << "step " << step << " " << n;
    ASSERT_EQ(tokens(ls.Below(n)), tokens(below)) << "step " << step << " " << n;
    ASSERT_EQ(ls.Size(), model.size());
  }
}

// What an operation looks at depends on its name's depth and its locks, not on the table: with
// 20 000 locks, taking, finding, checking and releasing each costs a few look-ups (a scan of the
// table would cost 20 000 / 2 each on average, 2 * 10^8 in all).
TEST(LockSystemTest, OperationsDoNotScanTheTable) {
  constexpr int kN = 20'000;
  LockSystem ls;
  std::vector<std::string> tokens;
  for (int i = 0; i < kN; ++i) {
    // 200 files in each of 100 directories; i = 107 gives "/lib/d7/f107".
    auto l = ls.Create(details("/lib/d" + std::to_string(i % 100) + "/f" + std::to_string(i), false,
                               false, std::chrono::seconds(600)));
    ASSERT_TRUE(l.ok());
    tokens.push_back(l->token);
  }
  // A depth-infinity lock over all of them is refused from the counts, without visiting them.
  EXPECT_EQ(ls.Create(details("/lib", true, false)).error().message(), "locked");
  // Asking for a shared lock does not help, since the locks held below are exclusive.
  EXPECT_EQ(ls.Create(details("/lib/d7", true, true)).error().message(), "locked");
  for (int i = 0; i < kN; ++i) {
    std::string name = "/lib/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    ASSERT_EQ(ls.Covering(name).size(), 1u);
    ASSERT_TRUE(ls.Find(tokens[static_cast<size_t>(i)]).has_value());
    ASSERT_TRUE(ls.Unlock(tokens[static_cast<size_t>(i)]).ok());
  }
  EXPECT_EQ(ls.Size(), 0u);
  // 400 000 entries for the whole test so far, an average of 20 per lock over its creation,
  // look-ups and release.
  EXPECT_LT(ls.Examined(), 20u * kN);
  // Granted only if the unlocks also brought the counts under "/lib" back to zero.
  EXPECT_TRUE(ls.Create(details("/lib", true, false)).ok());
}

TEST(LockSystemTest, BoundsRefuseNewLocksUntilRoomIsMade) {
  FakeClock clock;
  Limits limits;
  limits.maxLocks = 3;
  limits.maxLockBytes = 64;
  LockSystem ls([&clock] { return clock.t; }, limits);
  auto a = ls.Create(details("/a", false, false));
  // The only one of the three with a timeout, so it is the one that makes room when the clock
  // moves.
  auto b = ls.Create(details("/b", false, false, 10s));
  auto c = ls.Create(details("/c", false, false));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto full = ls.Create(details("/d", false, false));
  ASSERT_TRUE(full.failed());
  EXPECT_EQ(full.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(full.error().message(), "too many locks");
  // A conflict is still told as a conflict when the table is full.
  EXPECT_EQ(ls.Create(details("/a", false, false)).error().code(), ErrorCode::kConflict);
  // Room comes back through an unlock and through an expiry.
  ASSERT_TRUE(ls.Unlock(a->token).ok());
  EXPECT_TRUE(ls.Create(details("/d", false, false)).ok());
  // "/d" took the place of "/a", so the table is at three again.
  EXPECT_TRUE(ls.Create(details("/e", false, false)).failed());
  clock.t += 10s;
  EXPECT_TRUE(ls.Create(details("/e", false, false)).ok());

  // The texts: roots and owners together.
  LockSystem bytes([&clock] { return clock.t; }, limits);
  auto big = details("/x", false, false);
  // With the two-byte root this makes 62 of the 64 bytes, so a second such lock does not fit. A
  // bare "/y" brings the sum to exactly 64, which is allowed.
  big.ownerXML = std::string(60, 'o');
  auto first = bytes.Create(big);
  ASSERT_TRUE(first.ok());
  big.root = "/y";
  EXPECT_EQ(bytes.Create(big).error().code(), ErrorCode::kUnavailable);
  EXPECT_TRUE(bytes.Create(details("/y", false, false)).ok());
  ASSERT_TRUE(bytes.Unlock(first->token).ok());
  big.root = "/z";
  EXPECT_TRUE(bytes.Create(big).ok());
}

// The outer optional is empty when the header holds nothing usable; the inner one is empty for an
// infinite timeout. The first recognized entry wins, unknown ones are skipped, and a number too
// large is clamped to 2^32 - 1.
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
  // A resource tag applies to each list after it until the next tag, so the second list belongs to
  // the first resource as well.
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
  // An entity tag keeps its quotes, whereas a token loses its angle brackets.
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e\"");
  EXPECT_EQ((*lists)[1].resource, "http://h/webdav/a");
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  EXPECT_EQ((*lists)[2].resource, "/webdav/b");

  auto untagged = ParseIf("(<t1>)(<t2>)");
  ASSERT_TRUE(untagged.ok());
  EXPECT_EQ(untagged->size(), 2u);
  EXPECT_EQ((*untagged)[1].resource, "");

  // Besides empty or unclosed lists, a tag without a list is refused, and so is a tag that follows
  // an untagged list.
  for (const char* bad : {"", "()", "(<a>", "<r>", "(<a>) <r> (<b>)", "<r> (<a>) (x)", "(Not)",
                          "(<>)", "([])", "junk"}) {
    EXPECT_TRUE(ParseIf(bad).failed()) << bad;
  }
}

}  // namespace
}  // namespace ondrel::webdav
