/*
 * Lets a caller browse and edit raw Redis keys: page through them as a tree, search by name or by
 * value, and read, set or delete a single one. Names come in without the client's prefix, which is
 * added for Redis and stripped from what is returned. A public call takes its lock, then the
 * current handle, and runs its round trips under one deadline. Scans hold the bulk lock shared,
 * while single-key calls hold the stripe of the record the key belongs to, which orders them with
 * the record operations on that file.
 */
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "redis/pool.h"
#include "redis/scan.h"
#include "storage/client.h"
#include "storage/client_internal.h"
#include "storage/ordered_keys.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

Result<std::string> Client::GetMemoryInfo() {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"INFO", "memory"}, redis::After(5s));
  if (r.failed()) return Error::Wrap("info memory failed", r.error());
  constexpr std::string_view kField = "used_memory_human:";
  std::string_view rest = r->str;
  // INFO answers with "name:value" lines ended by CRLF; the line "used_memory_human:1.50M" gives
  // "1.50M". A last line without CRLF is still looked at, and a missing field gives "N/A" rather
  // than an error.
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    if (line.substr(0, kField.size()) == kField) return std::string(line.substr(kField.size()));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return std::string("N/A");
}

Result<ScanKeysResult> Client::ScanKeys(const std::string& prefix, const std::string& delimiter,
                                        const std::string& cursor, int64_t max) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(30s);
  uint64_t cur = text::ParseUint(cursor).value_or(0);
  if (max <= 0) max = 500;
  const std::string pattern = escapeGlob(prefix_ + prefix) + "*";
  // COUNT is four times `max`, at most 5000: 100 gives 400, the default 500 gives 2000. Clamping
  // `max` to 1250 first keeps the product from overflowing.
  const std::string count =
      std::to_string(std::min<int64_t>(std::min<int64_t>(max, 1250) * 4, 5000));
  // Keys come in hash order with many repeats of each branch: they are gathered in vectors,
  // made sorted and unique once per page, and moved rather than copied where they can be.
  ScanKeysResult out;
  // `next` is the result's own cursor, so whichever page the loop stops after, the caller can
  // resume there; "0" tells it that the scan is complete.
  std::string& next = out.cursor;
  next = std::to_string(cur);
  std::vector<std::string> keys;
  for (;;) {
    auto r = h->pool->Call({"SCAN", next, "MATCH", pattern, "COUNT", count}, deadline);
    if (r.failed()) return Error::Wrap("scan failed", r.error());
    if (!redis::ParseScanReply(*r, next, keys)) {
      return Error::Wrap("scan failed", Unexpected("SCAN"));
    }
    const size_t leavesFrom = out.leaves.size(), branchesFrom = out.branches.size();
    for (auto& raw : keys) {
      std::string key = StripPrefix(std::move(raw), prefix_);
      std::string_view remainder =
          std::string_view(key).substr(std::min(prefix.size(), key.size()));
      // With prefix "file:" and delimiter "/", the key "file:ab/title" has its delimiter at 2 and
      // is cut to 5 + 2 + 1 = 8 characters, "file:ab/"; "file:ab" has none and is a leaf.
      size_t at = delimiter.empty() ? std::string_view::npos : remainder.find(delimiter);
      if (at == std::string_view::npos) {
        out.leaves.push_back(std::move(key));
      } else if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
        // The branch is the key's own beginning.
        key.resize(prefix.size() + at + delimiter.size());
        out.branches.push_back(std::move(key));
      } else {
        // Reached when escapeGlob() put U+FFFD for invalid UTF-8 in `prefix`: the keys found then
        // hold that character, and the branch is built on the prefix as the caller gave it.
        out.branches.push_back(prefix + std::string(remainder.substr(0, at + delimiter.size())));
      }
    }
    MergeUnique(out.leaves, leavesFrom);
    MergeUnique(out.branches, branchesFrom);
    // The size is tested between pages, so the result may exceed `max`. Cutting it would lose
    // keys, as the cursor has already moved past them.
    if (next == "0" || static_cast<int64_t>(out.leaves.size() + out.branches.size()) >= max) break;
  }
  return out;
}

Result<SearchKeysResult> Client::SearchKeys(const std::string& contains, int64_t max) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  SearchKeysResult out;
  if (contains.empty()) return out;
  if (max <= 0) max = 500;
  Deadline deadline = redis::After(30s);
  const std::string pattern = escapeGlob(prefix_) + "*" + escapeGlob(contains) + "*";
  Error scanErr = scanPattern(*h, pattern, deadline, [&](std::vector<std::string>& keys) {
    for (auto& k : keys) {
      // The test comes before the push, so `truncated` means that a further match was really seen:
      // with `max` 2, two matches leave it false and a third sets it.
      if (static_cast<int64_t>(out.keys.size()) >= max) {
        out.truncated = true;
        return false;
      }
      out.keys.push_back(StripPrefix(std::move(k), prefix_));
    }
    return true;
  });
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  std::sort(out.keys.begin(), out.keys.end());
  return out;
}

Result<FindByValueResult> Client::FindByValue(const std::string& contains,
                                              const std::vector<std::string>& fields, int64_t max) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  FindByValueResult out;
  if (contains.empty() || fields.empty()) return out;
  Deadline deadline = redis::After(60s);
  const std::string needle = text::ToLower(contains);
  if (max < 1) max = 200;
  const auto limit = static_cast<size_t>(max);
  std::vector<std::string> keys;
  Argv mget;
  for (const auto& rawField : fields) {
    const std::string field(text::TrimSpace(rawField));
    if (field.empty()) continue;
    if (out.matches.size() >= limit) {
      out.truncated = true;
      break;
    }
    // Field "title" finds "file:ab/title" but not "file:ab/subtitle", because of the slash before
    // it.
    const std::string pattern =
        (prefix_.empty() ? std::string() : escapeGlob(prefix_)) + "*/" + escapeGlob(field);
    keys.clear();
    Error scanErr = scanPattern(*h, pattern, deadline, [&](std::vector<std::string>& page) {
      keys.insert(keys.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
      return keys.size() <= kFindMaxKeys;
    });
    if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);

    bool full = false;
    for (size_t start = 0; start < keys.size() && !full; start += kMGetBatch) {
      size_t end = std::min(keys.size(), start + kMGetBatch);
      auto r = h->pool->Call(KeysCommand(mget, "MGET", keys, start, end), deadline);
      if (r.failed()) return Error::Wrap("mget failed", r.error());
      for (size_t i = start; i < end; i++) {
        size_t j = i - start;
        // MGET answers in key order, with nil for a key that is gone or holds no string; those are
        // skipped.
        if (j >= r->elements.size() || r->elements[j].type != Reply::Type::kString) continue;
        std::string& value = r->elements[j].str;
        if (text::ToLower(value).find(needle) == std::string::npos) continue;
        FindMatch m;
        m.Key = StripPrefix(std::move(keys[i]), prefix_);
        m.Value = std::move(value);
        bool endsWith = m.Key.size() >= field.size() &&
                        m.Key.compare(m.Key.size() - field.size(), field.size(), field) == 0;
        m.EntryPath = endsWith ? m.Key.substr(0, m.Key.size() - field.size()) : m.Key;
        m.Field = field;
        out.matches.push_back(std::move(m));
        if (out.matches.size() >= limit) {
          // Unlike in SearchKeys(), reaching the limit exactly already sets this, whether or not
          // more would match.
          out.truncated = true;
          full = true;
          break;
        }
      }
    }
  }
  std::sort(out.matches.begin(), out.matches.end(),
            [](const FindMatch& a, const FindMatch& b) { return a.Key < b.Key; });
  return out;
}

Result<std::string> Client::typeOf(const Handle& h, const std::string& k, Deadline deadline) {
  auto t = h.pool->Call({"TYPE", k}, deadline);
  if (t.failed()) return Error::Wrap("type failed", t.error());
  return std::move(t->str);
}

Result<KeyInfo> Client::GetKeyInfo(const std::string& key) {
  ReaderLock lock(stripeOfKey(key));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(5s);
  const std::string k = buildKey(key);
  auto t = typeOf(*h, k, deadline);
  if (t.failed()) return t.error();
  KeyInfo info;
  if (*t == "none") return info;
  if (*t != "string") {
    info.type = std::move(*t);
    info.exists = true;
    return info;
  }
  auto v = h->pool->Call({"GET", k}, deadline);
  if (v.failed()) return Error::Wrap("get failed", v.error());
  // The stripe holds off this service's own operations; another client may delete the key between
  // TYPE and GET, and it is then reported as missing.
  if (v->type != Reply::Type::kString) return info;
  info.type = "string";
  info.value = std::move(v->str);
  info.exists = true;
  return info;
}

Error Client::SetRawValue(const std::string& key, const std::string& value) {
  WriterLock lock(stripeOfKey(key));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(5s);
  const std::string k = buildKey(key);
  auto t = typeOf(*h, k, deadline);
  if (t.failed()) return t.error();
  // SET replaces a value of whatever type, so without this test it would silently wipe out a hash
  // or a list.
  if (*t != "none" && *t != "string") {
    return Error::Conflict("key has incompatible type " + text::Quote(*t) +
                           " (only string is editable)");
  }
  noteWrite(*h, k);
  auto r = h->pool->Call({"SET", k, value}, deadline);
  if (r.failed()) return r.error();
  return Ok();
}

Result<bool> Client::DeleteRawKey(const std::string& key) {
  WriterLock lock(stripeOfKey(key));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"DEL", buildKey(key)}, redis::After(5s));
  if (r.failed()) return r.error();
  // DEL counts the keys it removed, so a missing key gives false and no error. The type is not
  // asked: a hash or a list goes as well.
  return r->integer > 0;
}

}  // namespace ondrel::storage
