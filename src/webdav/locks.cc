#include "webdav/locks.h"

#include <algorithm>
#include <limits>

#include "base/ident.h"
#include "base/text.h"

namespace ondrel::webdav {

bool Contains(std::string_view root, std::string_view name) {
  if (root == "/") return true;
  if (!name.starts_with(root)) return false;
  return name.size() == root.size() || name[root.size()] == '/';
}

LockSystem::LockSystem(Clock now) : now_(std::move(now)) {}

bool LockSystem::live(const Lock& l) const { return !l.details.timeout || now_() < l.expiry; }

void LockSystem::expireLocked() {
  std::erase_if(locks_, [this](const auto& kv) { return !live(kv.second); });
}

namespace {

// The scopes of two locks meet: one's root holds the other's, within the holder's depth.
bool overlap(const LockDetails& a, const LockDetails& b) {
  if (a.root == b.root) return true;
  if (Contains(a.root, b.root)) return a.infinite;
  if (Contains(b.root, a.root)) return b.infinite;
  return false;
}

std::chrono::steady_clock::time_point expiryFrom(std::chrono::steady_clock::time_point now,
                                                 const std::optional<std::chrono::seconds>& t) {
  if (!t) return now;
  // A huge timeout must not overflow the clock.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return now + std::min(*t, room);
}

}  // namespace

Result<Lock> LockSystem::Create(const LockDetails& d) {
  MutexLock lk(mu_);
  expireLocked();
  for (const auto& [token, l] : locks_) {
    if (overlap(l.details, d) && (!l.details.shared || !d.shared)) return Error::Conflict("locked");
  }
  Lock l{"opaquelocktoken:" + ident::NewUUID(), d, expiryFrom(now_(), d.timeout)};
  locks_.emplace(l.token, l);
  return l;
}

Result<Lock> LockSystem::Refresh(std::string_view token,
                                 std::optional<std::optional<std::chrono::seconds>> timeout) {
  MutexLock lk(mu_);
  expireLocked();
  auto it = locks_.find(token);
  if (it == locks_.end()) return Error::NotFound("no such lock");
  if (timeout) it->second.details.timeout = *timeout;
  it->second.expiry = expiryFrom(now_(), it->second.details.timeout);
  return it->second;
}

Error LockSystem::Unlock(std::string_view token) {
  MutexLock lk(mu_);
  expireLocked();
  auto it = locks_.find(token);
  if (it == locks_.end()) return Error::NotFound("no such lock");
  locks_.erase(it);
  return Ok();
}

std::optional<Lock> LockSystem::Find(std::string_view token) {
  MutexLock lk(mu_);
  expireLocked();
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::vector<Lock> LockSystem::Covering(std::string_view name) {
  MutexLock lk(mu_);
  expireLocked();
  std::vector<Lock> out;
  for (const auto& [token, l] : locks_) {
    if (l.details.root == name || (l.details.infinite && Contains(l.details.root, name))) {
      out.push_back(l);
    }
  }
  return out;
}

std::vector<Lock> LockSystem::Below(std::string_view name) {
  MutexLock lk(mu_);
  expireLocked();
  std::vector<Lock> out;
  for (const auto& [token, l] : locks_) {
    if (Contains(name, l.details.root)) out.push_back(l);
  }
  return out;
}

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

class IfParser {
 public:
  explicit IfParser(std::string_view s) : s_(s) {}

  Result<std::vector<IfList>> Run() {
    std::vector<IfList> out;
    skipSpace();
    if (atEnd()) return bad();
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
