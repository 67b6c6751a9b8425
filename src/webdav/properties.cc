// The delegate's dead properties: PROPPATCH and the properties it keeps in memory.

#include <algorithm>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/path.h"
#include "http/blocking.h"
#include "webdav/delegate.h"
#include "webdav/delegate_internal.h"
#include "webdav/files.h"
#include "webdav/paths.h"

namespace ondrel::webdav {
namespace {

using internal::failure;
using internal::kDAV;
using internal::kXMLHead;

// Properties whose values the server computes: they cannot be set or removed.
bool isProtected(const xml::Node& p) {
  if (p.ns != kDAV) return false;
  static constexpr std::string_view kLive[] = {"creationdate", "getcontentlength", "getcontenttype",
                                               "getetag",      "getlastmodified",  "lockdiscovery",
                                               "resourcetype", "supportedlock"};
  return std::find(std::begin(kLive), std::end(kLive), p.local) != std::end(kLive);
}

}  // namespace

std::string Delegate::DeadProperty(const std::string& name, const std::string& ns,
                                   const std::string& local) {
  MutexLock lk(propsMu_);
  auto it = props_.find(name);
  if (it == props_.end()) return "";
  auto p = it->second.find({ns, local});
  return p == it->second.end() ? "" : xml::Serialize(p->second);
}

Delegate::Outcome Delegate::handleProppatch(http::ResponseWriter& w, http::Request& r,
                                            const std::string& name) {
  std::string fp = path::Join(root_, name);
  struct stat st {};
  auto found = files::Blocking(w, [&] { return files::Lookup(fp, st, true); });
  if (!found) return {0, http::ServerBusy()};  // answered 503
  int err = *found;
  if (files::NotExist(err)) return {404, failure("no such resource")};
  if (err != 0) return {500, fileutil::OSError("stat", fp, err)};
  std::vector<std::string> submitted;
  if (int s = checkIf(r, name, submitted); s != 0) {
    return {s, failure(s == 400 ? "malformed If header" : "If header precondition failed")};
  }
  if (checkLocks(name, submitted) != 0) return {423, failure("locked")};

  bool truncated = false;
  auto body = r.ReadBody(kMaxBody, &truncated);
  if (body.failed()) return {400, body.error()};
  if (truncated) return {413, failure("request body too large")};
  auto doc = xml::Parse(*body);
  if (doc.failed()) return {400, doc.error()};
  if (!doc->Is(kDAV, "propertyupdate")) return {400, failure("propertyupdate expected")};

  struct Op {
    bool set;
    const xml::Node* prop;
  };
  std::vector<Op> ops;
  for (const xml::Node* action : doc->Elements()) {
    bool set = action->Is(kDAV, "set");
    if (!set && !action->Is(kDAV, "remove")) continue;
    const xml::Node* prop = action->Child(kDAV, "prop");
    if (prop == nullptr) return {400, failure("prop expected")};
    for (const xml::Node* p : prop->Elements()) ops.push_back({set, p});
  }
  if (ops.empty()) return {400, failure("no property to update")};

  // All or nothing: one protected property fails the whole update.
  bool refused =
      std::any_of(ops.begin(), ops.end(), [](const Op& o) { return isProtected(*o.prop); });
  if (!refused) {
    MutexLock lk(propsMu_);
    auto& mine = props_[name];
    for (const auto& o : ops) {
      PropKey key{o.prop->ns, o.prop->local};
      if (o.set) {
        mine[key] = *o.prop;
      } else {
        mine.erase(key);
      }
    }
    if (mine.empty()) props_.erase(name);
  }

  auto propName = [](const xml::Node* p) {
    xml::Node empty;
    empty.ns = p->ns;
    empty.local = p->local;
    return xml::Serialize(empty);
  };
  auto propstat = [](const std::string& names, int status) {
    return "<D:propstat><D:prop>" + names + "</D:prop><D:status>HTTP/1.1 " +
           std::to_string(status) + " " + std::string(http::StatusText(status)) +
           "</D:status></D:propstat>";
  };
  std::string ok, forbidden, dependent;
  for (const auto& o : ops) {
    if (!refused) {
      ok += propName(o.prop);
    } else if (isProtected(*o.prop)) {
      forbidden += propName(o.prop);
    } else {
      dependent += propName(o.prop);
    }
  }
  std::string out(kXMLHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
         xml::Escape(Href(name, S_ISDIR(st.st_mode))) + "</D:href>";
  if (!ok.empty()) out += propstat(ok, 200);
  if (!forbidden.empty()) out += propstat(forbidden, 403);
  if (!dependent.empty()) out += propstat(dependent, 424);
  out += "</D:response></D:multistatus>\n";
  w.header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(207);
  (void)w.Write(out);
  return {0, refused ? failure("protected property") : Ok()};
}

}  // namespace ondrel::webdav
