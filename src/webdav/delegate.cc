/*
 * Answers WebDAV requests that deal with locks and properties. ServeHTTP maps the request path to
 * a resource name, hands over to the method's handler, and turns the returned Outcome into a plain
 * error answer unless its status is 0. For LOCK, checkIf first evaluates the If header and gathers
 * the tokens the client submitted; an empty body then refreshes one of those locks, while a
 * lockinfo body creates a new one. A new lock is taken before the file system is touched, so every
 * failure after that point has to release it again.
 */
#include "webdav/delegate.h"

#include <algorithm>

#include "base/fileutil.h"
#include "base/path.h"
#include "base/text.h"
#include "http/blocking.h"
#include "webdav/delegate_internal.h"
#include "webdav/files.h"
#include "webdav/paths.h"

namespace ondrel::webdav {
namespace {

using internal::failure;
using internal::kDAV;
using internal::kXMLHead;

// A depth-0 lock matches its root alone; an infinite one also matches the names that Contains
// places below the root.
bool covers(const Lock& l, std::string_view name) {
  return l.details.root == name || (l.details.infinite && Contains(l.details.root, name));
}

bool isDirFile(const std::string& fp) {
  struct stat st {};
  // Only a detail of the answer: a full pool reads as "not a directory", and nothing is answered.
  int err = -1;
  if (http::RunBlocking([&] { err = files::Lookup(fp, st, true); }).failed()) return false;
  return err == 0 && S_ISDIR(st.st_mode);
}

std::string activeLock(const Lock& l, bool rootIsDir) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.details.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += l.details.infinite ? "infinity" : "0";
  out += "</D:depth>";
  // The owner was already serialized by SerializeChildren, so it goes in as it is; escaping it
  // would turn the client's elements into plain text.
  if (!l.details.ownerXML.empty()) out += "<D:owner>" + l.details.ownerXML + "</D:owner>";
  out += "<D:timeout>" + TimeoutText(l.details.timeout) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xml::Escape(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + xml::Escape(Href(l.details.root, rootIsDir)) +
         "</D:href></D:lockroot></D:activelock>";
  return out;
}

// The headers have to be set before WriteHeader. A new lock passes sendToken to report its token
// in Lock-Token as well; a refresh does not, since the client has just named that token.
void writeLockAnswer(http::ResponseWriter& w, int status, const Lock& l, bool rootIsDir,
                     bool sendToken) {
  std::string body(kXMLHead);
  body += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  body += activeLock(l, rootIsDir);
  body += "</D:lockdiscovery></D:prop>\n";
  w.header().Set("Content-Type", "application/xml; charset=utf-8");
  if (sendToken) w.header().Set("Lock-Token", "<" + l.token + ">");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

Delegate::Delegate(std::string root, ErrorFunc onError, LockSystem::Clock now, Limits limits)
    : root_(std::move(root)),
      onError_(std::move(onError)),
      limits_(limits),
      locks_(std::move(now), limits) {}

void Delegate::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  Outcome o;
  if (!r.path.starts_with(kPrefix)) {
    o = {404, failure("not under " + std::string(kPrefix))};
  } else {
    std::string name = ResourceName(ResourcePath(r.path));
    if (r.method == "LOCK") {
      o = handleLock(w, r, name);
    } else if (r.method == "UNLOCK") {
      o = handleUnlock(w, r, name);
    } else if (r.method == "PROPPATCH") {
      o = handleProppatch(w, r, name);
    } else {
      o = {405, failure("unsupported method")};
    }
  }
  if (o.status != 0) http::PlainError(w, http::StatusText(o.status), o.status);
  // Runs for status 0 too: the error is then ok on success, or ServerBusy when files::Blocking has
  // already answered 503.
  if (onError_) onError_(r, o.err);
}

int Delegate::checkIf(const http::Request& r, const std::string& name,
                      std::vector<std::string>& submitted) {
  if (!r.header.Has("If")) return 0;
  auto lists = ParseIf(r.header.Get("If"));
  if (lists.failed()) return 400;
  bool anyTrue = false;
  // One true list is enough, and a list is true when all its conditions hold. The loop still goes
  // on after a true list, because the tokens of later true lists are wanted too.
  for (const auto& list : *lists) {
    std::string target = name;
    if (!list.resource.empty()) {
      auto p = DestinationPath(list.resource);
      // A resource tag that DestinationPath cannot map makes only this list false; another list
      // may still hold.
      if (!p) continue;
      target = ResourceName(*p);
    }
    bool all = true;
    for (const auto& c : list.conditions) {
      bool holds = false;
      if (!c.isETag) {
        // No entity tags are ever produced, so an entity-tag condition never holds.
        auto l = locks_.Find(c.value);
        holds = l && covers(*l, target);
      }
      // The condition fails when both flags agree. A plain token with no covering lock gives false
      // and false, so the list fails; the same token under Not gives false and true, so it passes.
      if (holds == c.negated) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    anyTrue = true;
    for (const auto& c : list.conditions) {
      // A token under Not states that a lock is absent, so it is not passed on as one the client
      // holds.
      if (!c.negated && !c.isETag) submitted.push_back(c.value);
    }
  }
  return anyTrue ? 0 : 412;
}

int Delegate::checkLocks(const std::string& name, const std::vector<std::string>& submitted) {
  auto held = locks_.Covering(name);
  if (held.empty()) return 0;
  for (const auto& l : held) {
    // Several shared locks may cover a resource; the token of any one of them will do.
    if (std::find(submitted.begin(), submitted.end(), l.token) != submitted.end()) return 0;
  }
  return 423;
}

Delegate::Outcome Delegate::handleLock(http::ResponseWriter& w, http::Request& r,
                                       const std::string& name) {
  // A missing Depth means infinity for LOCK. Depth 1, valid for other WebDAV methods, is refused
  // here.
  std::string depth = r.header.Get("Depth");
  bool infinite;
  if (depth.empty() || depth == "infinity") {
    infinite = true;
  } else if (depth == "0") {
    infinite = false;
  } else {
    return {400, failure("invalid depth")};
  }
  // The outer optional tells whether a Timeout header was sent, the inner one holds what it asked
  // for. Refresh gets both levels; a new lock treats a missing header as an empty inner value.
  std::optional<std::optional<std::chrono::seconds>> timeout;
  if (r.header.Has("Timeout")) timeout = ParseTimeout(r.header.Get("Timeout"));

  bool truncated = false;
  auto body = r.ReadBody(kMaxBody, &truncated);
  if (body.failed()) return {400, body.error()};
  if (truncated) return {413, failure("request body too large")};
  std::vector<std::string> submitted;
  // Has to come before the refresh branch, which works on the tokens collected here, and before a
  // new lock is created.
  if (int s = checkIf(r, name, submitted); s != 0) {
    return {s, failure(s == 400 ? "malformed If header" : "If header precondition failed")};
  }
  std::string fp = path::Join(root_, name);

  if (text::TrimSpace(*body).empty()) {
    // A refresh: the If header names the lock.
    if (!r.header.Has("If")) return {400, failure("lock refresh without If header")};
    // The first token whose lock covers this resource and can still be refreshed wins. That lock
    // may sit on a parent, so the answer describes the lock's own root, not the requested name.
    for (const auto& token : submitted) {
      auto l = locks_.Find(token);
      if (!l || !covers(*l, name)) continue;
      auto refreshed = locks_.Refresh(token, timeout);
      if (refreshed.failed()) continue;
      writeLockAnswer(w, 200, *refreshed, isDirFile(path::Join(root_, refreshed->details.root)),
                      false);
      return {};
    }
    return {412, failure("no lock to refresh")};
  }

  auto doc = xml::Parse(*body);
  if (doc.failed()) return {400, doc.error()};
  if (!doc->Is(kDAV, "lockinfo")) return {400, failure("lockinfo expected")};
  const xml::Node* scope = doc->Child(kDAV, "lockscope");
  const xml::Node* type = doc->Child(kDAV, "locktype");
  if (scope == nullptr || type == nullptr) return {400, failure("lockscope and locktype expected")};
  LockDetails d;
  d.root = name;
  d.infinite = infinite;
  if (scope->Child(kDAV, "exclusive") != nullptr) {
    d.shared = false;
  } else if (scope->Child(kDAV, "shared") != nullptr) {
    d.shared = true;
  } else {
    return {400, failure("unknown lock scope")};
  }
  if (type->Child(kDAV, "write") == nullptr) return {400, failure("only write locks exist")};
  if (const xml::Node* owner = doc->Child(kDAV, "owner")) {
    d.ownerXML = xml::SerializeChildren(*owner);
    if (d.ownerXML.size() > limits_.maxOwnerBytes) return {413, failure("lock owner too large")};
  }
  d.timeout = timeout ? *timeout : std::nullopt;

  // Taking the lock before looking at the file means a conflicting LOCK is refused without leaving
  // an empty file behind. From here on each error return must unlock first, or a lock would remain
  // whose token the client never received.
  auto lock = locks_.Create(d);
  if (lock.failed()) {
    // A full table is a passing state (locks are released and expire): 503, not a conflict.
    if (lock.error().code() == ErrorCode::kUnavailable) return {503, lock.error()};
    return {423, lock.error()};
  }

  struct stat st {};
  auto found = files::Blocking(w, [&] { return files::Lookup(fp, st, true); });
  if (!found) {
    (void)locks_.Unlock(lock->token);
    return {0, http::ServerBusy()};  // answered 503
  }
  int err = *found;
  int status = 200;
  if (files::NotExist(err)) {
    // Locking an unmapped name makes an empty file; its directory must exist.
    auto made = files::Blocking(w, [&] { return files::CreateEmpty(fp); });
    if (!made || made->failed()) {
      (void)locks_.Unlock(lock->token);
      if (!made) return {0, http::ServerBusy()};  // answered 503
      return {409, *made};
    }
    status = 201;
  } else if (err != 0) {
    (void)locks_.Unlock(lock->token);
    return {500, fileutil::OSError("stat", fp, err)};
  }
  // After a file was created, err still holds the not-found value, so the new resource is reported
  // as a non-directory and the unfilled st is not consulted.
  writeLockAnswer(w, status, *lock, err == 0 && S_ISDIR(st.st_mode), true);
  return {};
}

Delegate::Outcome Delegate::handleUnlock(http::ResponseWriter& w, http::Request& r,
                                         const std::string& name) {
  std::string raw = r.header.Get("Lock-Token");
  std::string header(text::TrimSpace(raw));
  // Three characters is the shortest usable form: "<a>" yields the token "a", while "<>" would
  // yield an empty one.
  if (header.size() < 3 || header.front() != '<' || header.back() != '>') {
    return {400, failure("missing or malformed Lock-Token header")};
  }
  std::string token = header.substr(1, header.size() - 2);
  auto l = locks_.Find(token);
  // The request may name any resource the lock covers, not just the lock's root.
  if (!l || !covers(*l, name)) return {409, failure("no such lock on this resource")};
  // A lock that went away between Find and Unlock gets the same 409.
  if (locks_.Unlock(token).failed()) return {409, failure("no such lock on this resource")};
  w.WriteHeader(204);
  return {};
}

}  // namespace ondrel::webdav
