/*
 * Keeps the WebDAV locks in memory and parses the Timeout and If request headers. A lock is stored
 * once, keyed by token, and indexed twice: by root path in a tree of counting nodes, and by expiry
 * time when it has a timeout. Create, Refresh, Unlock and the queries take the mutex and drop
 * expired locks first, so what follows sees live locks only; no background timer is involved.
 * Methods ending in Locked rely on their caller holding that mutex. indexLocked and removeLocked
 * must mirror each other exactly, since conflict checks trust the counters without looking at
 * single locks.
 */
#include "webdav/locks.h"

#include <algorithm>
#include <limits>

#include "base/ident.h"
#include "base/text.h"

namespace ondrel::webdav {

// The character after the prefix must be a slash, so "/a" contains "/a" and "/a/b" but not "/ab".
// The size comparison comes first and keeps the index in range.
bool Contains(std::string_view root, std::string_view name) {
  if (root == "/") return true;
  if (!name.starts_with(root)) return false;
  return name.size() == root.size() || name[root.size()] == '/';
}

namespace {

// The strict ancestors of the rooted, cleaned `name`, from "/" down (views into `name`).
std::vector<std::string_view> ancestors(std::string_view name) {
  // For "/a/b/c" this gives "/", "/a" and "/a/b"; the name itself is left out. The views die with
  // the string behind `name`.
  std::vector<std::string_view> out;
  if (name == "/" || name.empty()) return out;
  out.emplace_back("/");
  for (size_t i = name.find('/', 1); i != std::string_view::npos; i = name.find('/', i + 1)) {
    out.push_back(name.substr(0, i));
  }
  return out;
}

size_t textSize(const LockDetails& d) { return d.root.size() + d.ownerXML.size(); }

std::chrono::steady_clock::time_point expiryFrom(std::chrono::steady_clock::time_point now,
                                                 const std::optional<std::chrono::seconds>& t) {
  // Without a timeout the value is only a filler: such a lock gets no entry in deadlines_, so its
  // expiry is not compared with the clock.
  if (!t) return now;
  // A huge timeout must not overflow the clock.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return now + std::min(*t, room);
}

}  // namespace

LockSystem::LockSystem(Clock now, Limits limits) : now_(std::move(now)), limits_(limits) {}

// Works from the earliest deadline and stops at the first one still ahead, so live locks cost
// nothing here. removeLocked erases the deadline entry too, which is what moves the loop forward.
// A lock whose expiry equals the current time counts as expired.
void LockSystem::expireLocked() {
  if (deadlines_.empty()) return;
  auto now = now_();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    ++examined_;
    auto it = byToken_.find(deadlines_.begin()->second);
    removeLocked(it);
  }
}

// Null means that no lock is rooted at `name` or below it, because a node lives exactly as long as
// it holds a lock or counts one beneath it.
const LockSystem::Node* LockSystem::nodeLocked(std::string_view name) {
  ++examined_;
  auto it = byRoot_.find(name);
  return it == byRoot_.end() ? nullptr : &it->second;
}

// Decides from node counters alone, so the cost grows with the depth of the path and not with the
// number of locks. With an exclusive infinite lock on "/a", a request for "/a/b" meets infinite =
// 1 at the ancestor "/a". With a lock on "/a/b", an infinite exclusive request for "/a" meets
// below = 1 at its own node.
bool LockSystem::conflictsLocked(const LockDetails& d) {
  // A held lock's scope meets the new one's when it is rooted at the same name, when it has
  // depth infinity at an ancestor, or when the new one has depth infinity and the held one lies
  // below it. Shared locks conflict only with exclusive ones.
  if (const Node* n = nodeLocked(d.root)) {
    if (d.shared ? n->exclusive > 0 : !n->locks.empty()) return true;
    if (d.infinite && (d.shared ? n->exclusiveBelow > 0 : n->below > 0)) return true;
  }
  for (std::string_view a : ancestors(d.root)) {
    if (const Node* n = nodeLocked(a)) {
      if (d.shared ? n->infiniteExclusive > 0 : n->infinite > 0) return true;
    }
  }
  return false;
}

void LockSystem::indexLocked(const Entry& e) {
  const LockDetails& d = e.lock.details;
  bool exclusive = !d.shared;
  Node& n = byRoot_[d.root];
  // Remembers the position in the node's list, so that removal needs no search.
  e.slot = n.locks.size();
  n.locks.push_back(&e);
  n.exclusive += exclusive;
  n.infinite += d.infinite;
  n.infiniteExclusive += d.infinite && exclusive;
  // Ancestors without a lock of their own get a node as well, purely to count what lies beneath
  // them.
  for (std::string_view a : ancestors(d.root)) {
    auto it = byRoot_.find(a);
    if (it == byRoot_.end()) it = byRoot_.emplace(std::string(a), Node{}).first;
    ++it->second.below;
    it->second.exclusiveBelow += exclusive;
  }
  textBytes_ += textSize(d);
  if (d.timeout) deadlines_.emplace(e.lock.expiry, e.lock.token);
}

// Undoes indexLocked step by step. `d` and the ancestor views point into the entry itself, so
// erasing it from byToken_ has to come last.
void LockSystem::removeLocked(std::set<Entry, ByToken>::iterator it) {
  const Entry& e = *it;
  const LockDetails& d = e.lock.details;
  bool exclusive = !d.shared;
  auto node = byRoot_.find(d.root);
  Node& n = node->second;
  // The last lock moves into the freed slot and learns its new position. If the removed lock is
  // itself the last, this assigns it to itself and the pop drops it.
  n.locks[e.slot] = n.locks.back();
  n.locks[e.slot]->slot = e.slot;
  n.locks.pop_back();
  n.exclusive -= exclusive;
  n.infinite -= d.infinite;
  n.infiniteExclusive -= d.infinite && exclusive;
  if (n.locks.empty() && n.below == 0) byRoot_.erase(node);
  for (std::string_view a : ancestors(d.root)) {
    auto up = byRoot_.find(a);
    --up->second.below;
    up->second.exclusiveBelow -= exclusive;
    if (up->second.locks.empty() && up->second.below == 0) byRoot_.erase(up);
  }
  textBytes_ -= textSize(d);
  // Found by the exact pair of expiry and token, so a stored expiry may change only together with
  // its deadline entry, as Refresh does.
  if (d.timeout) deadlines_.erase({e.lock.expiry, e.lock.token});
  byToken_.erase(it);
}

Result<Lock> LockSystem::Create(const LockDetails& d) {
  MutexLock lk(mu_);
  expireLocked();
  if (conflictsLocked(d)) return Error::Conflict("locked");
  // Filling either limit exactly is allowed. The check precedes any change, so a refused lock
  // leaves no trace.
  if (byToken_.size() >= limits_.maxLocks || textBytes_ + textSize(d) > limits_.maxLockBytes) {
    return Error::Unavailable("too many locks");
  }
  std::string token = "opaquelocktoken:" + ident::NewUUID();
  auto [it, added] =
      byToken_.insert(Entry{Lock{std::move(token), d, expiryFrom(now_(), d.timeout)}});
  if (!added) return Error::Internal("lock token reused");
  indexLocked(*it);
  return it->lock;
}

// An absent outer `timeout` keeps the lock's present duration and restarts it from now; a present
// but empty inner one makes the lock endless.
Result<Lock> LockSystem::Refresh(std::string_view token,
                                 std::optional<std::optional<std::chrono::seconds>> timeout) {
  MutexLock lk(mu_);
  expireLocked();
  ++examined_;
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return Error::NotFound("no such lock");
  Lock& l = it->lock;
  // The old deadline must go while the old expiry is still known, or it would later expire the
  // refreshed lock early.
  if (l.details.timeout) deadlines_.erase({l.expiry, l.token});
  if (timeout) l.details.timeout = *timeout;
  l.expiry = expiryFrom(now_(), l.details.timeout);
  if (l.details.timeout) deadlines_.emplace(l.expiry, l.token);
  return l;
}

Error LockSystem::Unlock(std::string_view token) {
  MutexLock lk(mu_);
  expireLocked();
  ++examined_;
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return Error::NotFound("no such lock");
  removeLocked(it);
  return Ok();
}

std::optional<Lock> LockSystem::Find(std::string_view token) {
  MutexLock lk(mu_);
  expireLocked();
  ++examined_;
  auto it = byToken_.find(token);
  if (it == byToken_.end()) return std::nullopt;
  return it->lock;
}

// Returns the locks rooted at `name`, whatever their depth, and those of infinite depth at its
// ancestors.
std::vector<Lock> LockSystem::Covering(std::string_view name) {
  MutexLock lk(mu_);
  expireLocked();
  std::vector<Lock> out;
  if (const Node* n = nodeLocked(name)) {
    for (const Entry* e : n->locks) {
      ++examined_;
      out.push_back(e->lock);
    }
  }
  for (std::string_view a : ancestors(name)) {
    const Node* n = nodeLocked(a);
    if (n == nullptr || n->infinite == 0) continue;
    for (const Entry* e : n->locks) {
      ++examined_;
      if (e->lock.details.infinite) out.push_back(e->lock);
    }
  }
  return out;
}

std::vector<Lock> LockSystem::Below(std::string_view name) {
  MutexLock lk(mu_);
  expireLocked();
  std::vector<Lock> out;
  std::vector<const Node*> nodes;
  if (const Node* n = nodeLocked(name)) nodes.push_back(n);
  // Names below sort together after `name` + "/" (or are everything but "/" itself).
  std::string prefix(name);
  // Starting from "/a/" rather than "/a" matters: "/a-b" sorts between the two and would end the
  // scan before "/a/b". For "/" the prefix is the name itself, whose node is already taken, hence
  // the comparison in the loop.
  if (!prefix.ends_with('/')) prefix += '/';
  for (auto it = byRoot_.lower_bound(prefix); it != byRoot_.end(); ++it) {
    ++examined_;
    if (!std::string_view(it->first).starts_with(prefix)) break;
    if (it->first != name) nodes.push_back(&it->second);
  }
  for (const Node* n : nodes) {
    for (const Entry* e : n->locks) {
      ++examined_;
      out.push_back(e->lock);
    }
  }
  return out;
}

size_t LockSystem::Size() {
  MutexLock lk(mu_);
  expireLocked();
  return byToken_.size();
}

// Reads the work counter without expiring anything, so that asking does not change it.
uint64_t LockSystem::Examined() {
  MutexLock lk(mu_);
  return examined_;
}

// The first usable entry wins and others are skipped: "Foo, Second-600" gives 600 seconds. An
// empty outer result means no usable entry, while an empty inner one means Infinite.
std::optional<std::optional<std::chrono::seconds>> ParseTimeout(std::string_view header) {
  for (const auto& part : text::Split(header, ",")) {
    std::string_view v = text::TrimSpace(part);
    if (v == "Infinite") return std::optional<std::chrono::seconds>();
    if (v.starts_with("Second-")) {
      v.remove_prefix(7);
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) continue;
      // RFC 4918 caps the value at 2^32-1; more digits than that are read as the cap.
      constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
      uint64_t n = 0;
      for (char c : v) {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Stopping here keeps `n` within 32 bits before each multiplication, so a long run of
        // digits cannot overflow.
        if (n > kMax) {
          n = kMax;
          break;
        }
      }
      return std::optional<std::chrono::seconds>(std::chrono::seconds(n));
    }
  }
  return std::nullopt;
}

std::string TimeoutText(const std::optional<std::chrono::seconds>& t) {
  if (!t) return "Infinite";
  return "Second-" + std::to_string(t->count());
}

namespace {

// A single pass over the header with one cursor. The text is only viewed and must outlive the
// parser; the results are copies.
class IfParser {
 public:
  explicit IfParser(std::string_view s) : s_(s) {}

  Result<std::vector<IfList>> Run() {
    std::vector<IfList> out;
    skipSpace();
    if (atEnd()) return bad();
    // Unset until the first element decides which of the two forms the header has.
    std::optional<bool> tagged;
    std::string resource;
    while (!atEnd()) {
      if (peek() == '<') {
        // A resource tag; the whole header is either tagged or untagged.
        if (tagged == false) return bad();
        tagged = true;
        auto tag = angle();
        if (!tag) return bad();
        resource = *tag;
        skipSpace();
        if (atEnd() || peek() != '(') return bad();
      } else if (peek() == '(') {
        // A tag holds for the lists after it until the next tag: "</a> (<t>) (<u>)" yields two
        // lists for "/a". Untagged lists keep an empty resource.
        if (!tagged) tagged = false;
        auto list = parseList();
        if (!list) return bad();
        list->resource = resource;
        out.push_back(std::move(*list));
      } else {
        return bad();
      }
      skipSpace();
    }
    return out;
  }

 private:
  static Error bad() { return Error::InvalidArgument("malformed If header"); }
  bool atEnd() const { return i_ >= s_.size(); }
  // Has no bounds check, so callers test atEnd first.
  char peek() const { return s_[i_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  // "<...>" at the current position; its content.
  std::optional<std::string> angle() {
    if (atEnd() || peek() != '<') return std::nullopt;
    auto end = s_.find('>', i_);
    if (end == std::string_view::npos || end == i_ + 1) return std::nullopt;
    std::string v(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return v;
  }
  // Expects the cursor on the opening parenthesis. A list that is unclosed or has no condition
  // makes the whole header malformed.
  std::optional<IfList> parseList() {
    ++i_;  // "("
    IfList list;
    while (true) {
      skipSpace();
      if (atEnd()) return std::nullopt;
      if (peek() == ')') {
        ++i_;
        break;
      }
      IfCondition c;
      if (s_.substr(i_).starts_with("Not")) {
        c.negated = true;
        i_ += 3;
        skipSpace();
        if (atEnd()) return std::nullopt;
      }
      if (peek() == '<') {
        auto v = angle();
        if (!v) return std::nullopt;
        c.value = *v;
      } else if (peek() == '[') {
        auto end = s_.find(']', i_);
        if (end == std::string_view::npos || end == i_ + 1) return std::nullopt;
        c.isETag = true;
        // The text between the brackets is kept as written, quotes and any weak prefix included.
        c.value = std::string(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty()) return std::nullopt;
    return list;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<IfList>> ParseIf(std::string_view header) { return IfParser(header).Run(); }

}  // namespace ondrel::webdav
