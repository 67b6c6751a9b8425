#pragma once

// The in-memory write locks of WebDAV (exclusive and shared, depth 0 and infinity, with
// timeouts) and the If request header that submits their tokens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "webdav/limits.h"

namespace ondrel::webdav {

struct LockDetails {
  std::string root;                             // resource name ("/a/b"), rooted and cleaned
  bool infinite = true;                         // depth infinity, else depth 0
  bool shared = false;                          // shared, else exclusive
  std::string ownerXML;                         // content of the owner element as sent, serialized
  std::optional<std::chrono::seconds> timeout;  // absent: infinite
};

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  LockDetails details;
  std::chrono::steady_clock::time_point expiry;  // meaningless when timeout is absent
};

// True when `name` is `root` or lies below it ("/" contains everything).
bool Contains(std::string_view root, std::string_view name);

// The lock table, indexed by token, by root and by expiry: an operation on a name costs what the
// locks on that name and its ancestors cost (and, for a new depth-infinity lock, one look at the
// counts kept for everything below it), not the size of the table. Expired locks vanish on the
// next operation. Thread-safe.
class LockSystem {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LockSystem(Clock now = &std::chrono::steady_clock::now, Limits limits = {});

  // A new lock with a fresh token, or "locked" (a conflict) when a live lock conflicts: an
  // exclusive lock conflicts with every lock whose scope overlaps it, a shared one with exclusive
  // ones. "too many locks" (unavailable) when the table holds Limits::maxLocks locks or the new
  // one's texts would pass Limits::maxLockBytes.
  Result<Lock> Create(const LockDetails& d);
  // Restarts the lock's timeout (with a new value when given); "no such lock" (not found).
  Result<Lock> Refresh(std::string_view token,
                       std::optional<std::optional<std::chrono::seconds>> timeout);
  // "no such lock" (not found).
  Error Unlock(std::string_view token);
  std::optional<Lock> Find(std::string_view token);
  // Live locks whose scope holds `name`: rooted at it, or depth infinity at an ancestor.
  std::vector<Lock> Covering(std::string_view name);
  // Live locks rooted at `name` or below it.
  std::vector<Lock> Below(std::string_view name);

  // Live locks.
  size_t Size();
  // Index entries and locks looked at by all operations so far: what an operation costs, for
  // tests that check it does not grow with the table.
  uint64_t Examined();

 private:
  // A lock in byToken_. The set orders entries by their token, which never changes; the rest
  // is mutable, so that a refresh or a move of the slot needs no copy of the token as a key.
  struct Entry {
    mutable Lock lock;
    mutable size_t slot = 0;  // its place in its root's Node::locks
  };
  struct ByToken {
    using is_transparent = void;
    static std::string_view key(const Entry& e) { return e.lock.token; }
    static std::string_view key(std::string_view t) { return t; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) < key(b);
    }
  };
  // What the table holds at one name: the locks rooted there, and counts of the locks rooted
  // below it. A node exists while either is non-empty.
  struct Node {
    std::vector<const Entry*> locks;
    size_t exclusive = 0;          // of `locks`
    size_t infinite = 0;           // of `locks`
    size_t infiniteExclusive = 0;  // of `locks`
    size_t below = 0;              // locks rooted strictly below
    size_t exclusiveBelow = 0;     // exclusive ones among them
  };
  using Deadline = std::pair<std::chrono::steady_clock::time_point, std::string_view>;

  void expireLocked() REQUIRES(mu_);
  // The node at `name`, nullptr when there is none.
  const Node* nodeLocked(std::string_view name) REQUIRES(mu_);
  bool conflictsLocked(const LockDetails& d) REQUIRES(mu_);
  void indexLocked(const Entry& e) REQUIRES(mu_);
  void removeLocked(std::set<Entry, ByToken>::iterator it) REQUIRES(mu_);

  Clock now_;
  Limits limits_;
  Mutex mu_;
  std::set<Entry, ByToken> byToken_ GUARDED_BY(mu_);
  std::map<std::string, Node, std::less<>> byRoot_ GUARDED_BY(mu_);
  // The locks with a timeout, soonest first; the views are of tokens in byToken_.
  std::set<Deadline> deadlines_ GUARDED_BY(mu_);
  size_t textBytes_ GUARDED_BY(mu_) = 0;
  uint64_t examined_ GUARDED_BY(mu_) = 0;
};

// The text of a Timeout header ("Second-3600", "Infinite", a comma list of them): the first
// form understood; nullopt (outer) when none is, an absent duration for "Infinite".
std::optional<std::optional<std::chrono::seconds>> ParseTimeout(std::string_view header);
// "Second-N" or "Infinite".
std::string TimeoutText(const std::optional<std::chrono::seconds>& t);

// One condition of an If header list.
struct IfCondition {
  bool negated = false;
  bool isETag = false;
  std::string value;  // the state token (without <>) or the entity tag (with its quotes)
};
// One list; `resource` is the tag's URI, "" for an untagged list.
struct IfList {
  std::string resource;
  std::vector<IfCondition> conditions;
};
// The If header (RFC 4918 section 10.4); "malformed If header" on bad syntax.
Result<std::vector<IfList>> ParseIf(std::string_view header);

}  // namespace ondrel::webdav
