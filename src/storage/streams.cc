/*
 * Appends to, clears and reads Redis streams by key, with one command and a five second deadline
 * per call. The calls hold bulkMu_ as readers, so they run side by side but not while it is held
 * exclusively.
 */
#include <chrono>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "storage/client_internal.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

Result<std::string> Client::XAdd(const std::string& stream, int64_t maxLen,
                                 const StringMap& values) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Argv argv{"XADD", stream};
  if (maxLen > 0) {
    // "~" lets Redis trim to roughly this length, so the stream may stay somewhat longer than
    // maxLen; zero or less sends no limit.
    argv.insert(argv.end(), {"MAXLEN", "~", std::to_string(maxLen)});
  }
  // The id must stand after the options and before the fields; "*" has Redis choose it, and that
  // id is what is returned.
  argv.push_back("*");
  for (const auto& [k, v] : values) {
    argv.push_back(k);
    argv.push_back(v);
  }
  auto r = h->pool->Call(argv, redis::After(5s));
  if (r.failed()) return Error::Wrap("xadd failed", r.error());
  return r->str;
}

Error Client::ClearStream(const std::string& stream) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"DEL", stream}, redis::After(5s));
  if (r.failed()) return Error::Wrap("del stream failed", r.error());
  return Ok();
}

// Newest first, so `start` is the upper bound and `end` the lower.
Result<std::vector<StreamEntry>> Client::XRevRange(const std::string& stream, std::string start,
                                                   std::string end, int64_t count) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  if (start.empty()) start = "+";
  if (end.empty()) end = "-";
  Argv argv{"XREVRANGE", stream, start, end};
  if (count > 0) {
    argv.push_back("COUNT");
    argv.push_back(std::to_string(count));
  }
  auto r = h->pool->Call(argv, redis::After(5s));
  if (r.failed()) return Error::Wrap("xrevrange failed", r.error());
  std::vector<StreamEntry> out;
  if (!r->IsArray()) return out;
  out.reserve(r->elements.size());
  for (const auto& e : r->elements) {
    if (!e.IsArray() || e.elements.size() != 2) continue;
    StreamEntry se;
    se.ID = e.elements[0].str;
    const auto& fv = e.elements[1].elements;
    // The reply lists names and values in turn; a last name without a value is skipped, and a
    // repeated name keeps its last value.
    for (size_t i = 0; i + 1 < fv.size(); i += 2) se.Values[fv[i].str] = fv[i + 1].str;
    out.push_back(std::move(se));
  }
  return out;
}

}  // namespace ondrel::storage
