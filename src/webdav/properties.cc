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
  // The namespace is tested first, so a "getetag" in another namespace is an ordinary dead
  // property.
  if (p.ns != kDAV) return false;
  static constexpr std::string_view kLive[] = {"creationdate", "getcontentlength", "getcontenttype",
                                               "getetag",      "getlastmodified",  "lockdiscovery",
                                               "resourcetype", "supportedlock"};
  return std::find(std::begin(kLive), std::end(kLive), p.local) != std::end(kLive);
}

}  // namespace

// Charges a fixed overhead besides the text, so that even short properties use up the bounds.
// Whatever adds or removes a value must adjust Props::bytes by this same sum.
size_t Delegate::propCost(const PropKey& key, const std::string& value) {
  return key.first.size() + key.second.size() + value.size() + kPropertyOverhead;
}

// The share of one resource in propBytes_. It depends on the name's length, so a renamed entry has
// to be uncharged under its old name and charged again under the new one.
size_t Delegate::entryCost(std::string_view name, const Props& p) {
  return name.size() + kPropertyOverhead + p.bytes;
}

// An absent property gives "", which cannot be mistaken for a value stored by handleProppatch:
// that is a serialized element and so has at least its tag.
std::string Delegate::DeadProperty(const std::string& name, const std::string& ns,
                                   const std::string& local) {
  MutexLock lk(propsMu_);
  auto it = props_.find(name);
  if (it == props_.end()) return "";
  auto p = it->second.values.find({ns, local});
  return p == it->second.values.end() ? "" : p->second;
}

size_t Delegate::DeadPropertyBytes() {
  MutexLock lk(propsMu_);
  return propBytes_;
}

// Removes `name` and everything below it; the caller holds propsMu_. Each cost is subtracted
// before the erase, while the entry can still be read.
void Delegate::dropLocked(std::string_view name) {
  if (auto it = props_.find(name); it != props_.end()) {
    propBytes_ -= entryCost(it->first, it->second);
    props_.erase(it);
  }
  // The names below sort together after `name` + "/" ("/" itself holds everything).
  std::string prefix(name);
  // The slash keeps siblings out: dropping "/a" must spare "/ab". The name itself needs its own
  // lookup above, since "/a" sorts before "/a/", with names such as "/a-b" in between.
  if (!prefix.ends_with('/')) prefix += '/';
  for (auto it = props_.lower_bound(prefix);
       it != props_.end() && std::string_view(it->first).starts_with(prefix);) {
    propBytes_ -= entryCost(it->first, it->second);
    it = props_.erase(it);
  }
}

void Delegate::DropProperties(std::string_view name) {
  MutexLock lk(propsMu_);
  dropLocked(name);
}

void Delegate::MoveProperties(std::string_view from, std::string_view to) {
  if (from == to) return;
  MutexLock lk(propsMu_);
  std::string prefix(from);
  if (!prefix.ends_with('/')) prefix += '/';
  // Entries are taken out completely before any is put back. Otherwise a destination below the
  // source would be scanned again, and clearing a destination above the source would delete what
  // is being moved.
  std::vector<std::pair<std::string, Props>> moved;
  if (auto it = props_.find(from); it != props_.end()) {
    propBytes_ -= entryCost(it->first, it->second);
    moved.emplace_back(std::string(to), std::move(it->second));
    props_.erase(it);
  }
  for (auto it = props_.lower_bound(prefix);
       it != props_.end() && std::string_view(it->first).starts_with(prefix);) {
    propBytes_ -= entryCost(it->first, it->second);
    // Moving "/a" to "/b" turns "/a/x/y" into "x/y" and then "/b/x/y".
    moved.emplace_back(path::Join(to, std::string_view(it->first).substr(prefix.size())),
                       std::move(it->second));
    it = props_.erase(it);
  }
  // What the destination held is replaced.
  dropLocked(to);
  for (auto& [name, p] : moved) {
    // A move is never refused for the names' lengths; the bound holds again after the next drop.
    propBytes_ += entryCost(name, p);
    props_.insert_or_assign(std::move(name), std::move(p));
  }
}

// Checks the resource and its locks, collects the updates, applies them together and reports on
// each property. A status of 0 in the outcome means that the response has already been written;
// other statuses are returned before anything is sent.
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
  // Must run before checkLocks, which takes the `submitted` list handed over here.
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

  // `prop` points into the tree held by `doc`, which therefore has to outlive `ops`.
  struct Op {
    bool set;
    const xml::Node* prop;
  };
  std::vector<Op> ops;
  for (const xml::Node* action : doc->Elements()) {
    bool set = action->Is(kDAV, "set");
    // Unknown elements are skipped, while the order of set and remove is kept, because later
    // instructions act on the result of earlier ones.
    if (!set && !action->Is(kDAV, "remove")) continue;
    const xml::Node* prop = action->Child(kDAV, "prop");
    if (prop == nullptr) return {400, failure("prop expected")};
    for (const xml::Node* p : prop->Elements()) ops.push_back({set, p});
  }
  if (ops.empty()) return {400, failure("no property to update")};

  // All or nothing: one protected property fails the whole update, and so does an update that
  // would pass the bounds of the dead properties.
  bool refused =
      std::any_of(ops.begin(), ops.end(), [](const Op& o) { return isProtected(*o.prop); });
  bool noRoom = false;
  if (!refused) {
    // Held from reading the totals to storing the result, so that two updates cannot both claim
    // the same remaining room.
    MutexLock lk(propsMu_);
    auto it = props_.find(name);
    // A working copy: the stored properties stay untouched until the bounds have been checked, so
    // a refusal needs no undoing.
    Props next = it == props_.end() ? Props{} : it->second;
    size_t before = it == props_.end() ? 0 : entryCost(name, it->second);
    for (const auto& o : ops) {
      PropKey key{o.prop->ns, o.prop->local};
      // The old value is uncharged before a replacement is charged. Setting and then removing one
      // property in the same request leaves it absent, and removing an absent one succeeds.
      auto old = next.values.find(key);
      if (old != next.values.end()) {
        next.bytes -= propCost(old->first, old->second);
        next.values.erase(old);
      }
      if (o.set) {
        std::string value = xml::Serialize(*o.prop);
        // The cost is taken before `key` and `value` are moved from.
        next.bytes += propCost(key, value);
        next.values.emplace(std::move(key), std::move(value));
      }
    }
    size_t after = next.values.empty() ? 0 : entryCost(name, next);
    // An update that does not grow the entry passes even when a bound is already exceeded, so
    // clients can still free space. With 900 bytes in use, 100 before, 150 after and a total bound
    // of 940, the sum is 950 and the update is refused. Subtracting `before` first cannot wrap, as
    // propBytes_ includes it.
    noRoom = after > before && (next.bytes > limits_.maxResourcePropBytes ||
                                propBytes_ - before + after > limits_.maxPropBytes);
    if (!noRoom) {
      propBytes_ = propBytes_ - before + after;
      if (next.values.empty()) {
        // Resources without properties keep no entry, which matches the cost of 0 computed above.
        if (it != props_.end()) props_.erase(it);
      } else if (it != props_.end()) {
        it->second = std::move(next);
      } else {
        props_.emplace(name, std::move(next));
      }
    }
  }

  // Names the property without its value: the copy has no children or attributes, so it serializes
  // as an empty element.
  auto propName = [](const xml::Node* p) {
    xml::Node empty;
    empty.ns = p->ns;
    empty.local = p->local;
    return xml::Serialize(empty);
  };
  // `names` is already serialized XML and must not be escaped again. The "D" prefix is declared on
  // the multistatus element, leaving no default namespace in force, as Serialize requires.
  auto propstat = [](const std::string& names, int status) {
    return "<D:propstat><D:prop>" + names + "</D:prop><D:status>HTTP/1.1 " +
           std::to_string(status) + " " + std::string(http::StatusText(status)) +
           "</D:status></D:propstat>";
  };
  // On success every property is in `ok`. Otherwise that group stays empty: the causes are listed
  // under 403 or 507, and the properties that failed along with them under 424.
  std::string ok, forbidden, dependent, unstored;
  for (const auto& o : ops) {
    if (noRoom) {
      // The properties that could not be recorded; the removals fail with them.
      (o.set ? unstored : dependent) += propName(o.prop);
    } else if (!refused) {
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
  if (!unstored.empty()) out += propstat(unstored, 507);
  if (!dependent.empty()) out += propstat(dependent, 424);
  out += "</D:response></D:multistatus>\n";
  w.header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(207);
  (void)w.Write(out);
  if (noRoom) return {0, failure("no room for the dead properties")};
  return {0, refused ? failure("protected property") : Ok()};
}

}  // namespace ondrel::webdav
