#pragma once

// The in-memory write locks of WebDAV (exclusive and shared, depth 0 and infinity, with
// timeouts) and the If request header that submits their tokens.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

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

// The lock table. Expired locks vanish on the next operation. Thread-safe.
class LockSystem {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LockSystem(Clock now = &std::chrono::steady_clock::now);

  // A new lock with a fresh token, or "locked" (a conflict) when a live lock conflicts: an
  // exclusive lock conflicts with every lock whose scope overlaps it, a shared one with exclusive
  // ones.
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

 private:
  void expireLocked() REQUIRES(mu_);
  bool live(const Lock& l) const;

  Clock now_;
  Mutex mu_;
  std::map<std::string, Lock, std::less<>> locks_ GUARDED_BY(mu_);  // by token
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
