/*
 * Decides from request headers whether a read or a write may go ahead. For reads,
 * CheckPreconditions runs the Check helpers in a fixed order, compares against the Etag already
 * set on the response, and either answers 304 or 412 itself or hands back the Range to serve. For
 * writes, WritePreconditionsHold compares against a tag computed from the file's stat and only
 * reports the outcome. Both go through ListMatches and ScanETag, so tag lists are parsed alike.
 */
#include "http/conditional.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "http/ascii.h"

namespace ondrel::http {
namespace {

using std::chrono::seconds;

// kNone means the header is absent or cannot be applied, which lets CheckPreconditions fall back
// to the date header; kTrue and kFalse settle the question.
enum class Cond { kNone, kTrue, kFalse };

// Reads one entity tag (`"x"` or `W/"x"`) at the front of `s`. Returns the tag and sets `rest`
// to what follows it; "" when `s` does not begin with a well-formed tag.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = TrimListBlanks(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values where char is signed. Blanks,
    // control characters and 0x7F inside the quotes make the tag malformed.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Equal strings that begin with a quote are both strong, so checking a alone is enough; a W/ tag
// never matches, not even itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

std::string_view Opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

// Walks an entity-tag list: true when a "*" item, or a tag that `match` accepts, comes before
// the first malformed item.
template <typename F>
bool ListMatches(std::string_view s, F match) {
  // Each round drops one comma or one tag, so empty items are skipped: for , "a", "b" the tags
  // tried are "a" and then "b". A malformed item ends the walk as no match, though tags before it
  // have already been tried.
  for (;;) {
    s = TrimListBlanks(s);
    if (s.empty()) return false;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return true;
    std::string_view rest;
    std::string_view tag = ScanETag(s, rest);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    s = rest;
  }
}

// HTTP dates carry whole seconds, so callers compare with ModTime::sec: a file changed at 100.7 s
// counts as unmodified since 100.
std::optional<int64_t> DateSeconds(std::string_view value) {
  auto t = timefmt::ParseHTTPDate(value);
  if (!t) return std::nullopt;
  return std::chrono::floor<seconds>(t->time_since_epoch()).count();
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ListMatches(im, [&](std::string_view t) { return StrongMatch(t, etag); }) ? Cond::kTrue
                                                                                   : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, const ModTime& mt) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || !mt.known) return Cond::kNone;
  auto date = DateSeconds(ius);
  if (!date) return Cond::kNone;
  return mt.sec <= *date ? Cond::kTrue : Cond::kFalse;
}

// kFalse: some item matches, so the precondition fails.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ListMatches(inm, [&](std::string_view t) { return !etag.empty() && WeakMatch(t, etag); })
             ? Cond::kFalse
             : Cond::kTrue;
}

// kFalse: not modified since the date.
Cond CheckIfModifiedSince(const Request& r, const ModTime& mt) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || !mt.known) return Cond::kNone;
  auto date = DateSeconds(ims);
  if (!date) return Cond::kNone;
  return mt.sec <= *date ? Cond::kFalse : Cond::kTrue;
}

// kFalse drops the Range.
Cond CheckIfRange(ResponseWriter& w, const Request& r, const ModTime& mt) {
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view rest;
  std::string_view tag = ScanETag(ir, rest);
  // A weak tag is well formed but never passes StrongMatch, so it drops the Range instead of being
  // tried as a date.
  if (!tag.empty()) return StrongMatch(tag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  auto date = DateSeconds(ir);
  if (!date) return Cond::kFalse;
  return *date == mt.sec ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Etag and Last-Modified stay: a cache refreshes its stored copy's validators from them.
  w.WriteHeader(304);
}

}  // namespace

ModTime ModTimeOf(const struct stat& st) {
  ModTime m;
  m.known = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;
  m.sec = st.st_mtim.tv_sec;
  m.time = timefmt::SysTime(std::chrono::duration_cast<timefmt::SysTime::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return m;
}

// A strong tag over device, inode, size and modification time in hex: device 1, inode 255, size
// 4096 and time 1 s give "1-ff-1000-3b9aca00". A change in any of the four changes the tag.
std::string ETagOf(const struct stat& st) {
  auto ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
            static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // Four 64-bit numbers of up to 16 hex digits, three dashes, two quotes and the terminating zero.
  char buf[4 * 16 + 3 + 2 + 1];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx\"",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(ns));
  return buf;
}

// A null current means there is no stat to compare. For anything but a regular file etag stays
// empty, so no listed tag can match: If-Match with tags then fails, while If-None-Match with tags
// holds.
bool WritePreconditionsHold(const Request& r, const struct stat* current, bool present) {
  std::string etag;
  if (current != nullptr && S_ISREG(current->st_mode)) etag = ETagOf(*current);
  std::string im = r.header.Get("If-Match");
  if (!im.empty()) {
    bool held = false;
    std::string_view s = im;
    // "*" asks only that something be there; ListMatches takes it for a match.
    if (TrimListBlanks(s).starts_with('*')) {
      held = current != nullptr;
    } else {
      held = ListMatches(s, [&](std::string_view t) { return StrongMatch(t, etag); });
    }
    if (!held) return false;
  }
  // A leading "*" is settled by present alone, so the tag comparison below sees only lists that
  // begin otherwise.
  if (CreateOnly(r)) return !present;
  std::string inm = r.header.Get("If-None-Match");
  if (!inm.empty()) {
    std::string_view s = inm;
    if (ListMatches(s, [&](std::string_view t) { return !etag.empty() && WeakMatch(t, etag); })) {
      return false;
    }
  }
  return true;
}

bool CreateOnly(const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  std::string_view s = inm;
  return TrimListBlanks(s).starts_with('*');
}

// Set Etag on w before calling, since the tag checks read it from there. True means the status has
// been written and range is untouched; false means the caller serves the content, whole if range
// is empty.
bool CheckPreconditions(ResponseWriter& w, const Request& r, const ModTime& mt,
                        std::string& range) {
  Cond c = CheckIfMatch(w, r);
  // The date is consulted only without If-Match: a matching tag outweighs an older
  // If-Unmodified-Since.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, mt);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    // Only an absent If-None-Match lets If-Modified-Since decide; a list without a match means the
    // content is sent whatever the date says.
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mt) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w, r, mt) == Cond::kFalse) range.clear();
  return false;
}

}  // namespace ondrel::http
