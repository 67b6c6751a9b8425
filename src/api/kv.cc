// The key-value browser: a file view (one virtual hash key per file) and a raw view over the
// Redis key space, with index bookkeeping for raw edits of property keys.

#include "api/kv.h"

#include <boost/url/pct_string_view.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/common.h"
#include "base/text.h"
#include "http/reply.h"
#include "json/read.h"
#include "json/writer.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

// Shared by the key listing, the single-key lookup and extractFileHashID, which cut it off by its
// size. The error text in handleKVGetKey spells the prefix out by hand and has to follow a change
// here.
constexpr std::string_view kFilePrefix = "file:";
// Carries the index error after a raw write or delete that itself succeeded. The status stays 200,
// so a client learns of a stale index from this header alone.
constexpr std::string_view kIndexWarningHeader = "X-KV-Index-Warning";

// A query parameter as an integer; nullopt when missing, empty or not a base-10 integer.
std::optional<int64_t> intParam(const http::Request& r, std::string_view name) {
  std::string v = r.query.Get(name);
  if (v.empty()) return std::nullopt;
  return text::ParseInt(v);
}

// A count-like parameter: missing, unparsable, zero or negative give `def`.
int64_t positiveParam(const http::Request& r, std::string_view name, int64_t def) {
  // There is no upper bound: a huge value comes back as given, so code that uses the result must
  // not add to it unchecked.
  auto v = intParam(r, name);
  return v && *v > 0 ? *v : def;
}

// An empty list is written as [], whereas handleKVKeys writes null for an empty page. The writer
// must be inside an open object, since a key is written first.
void stringArray(json::Writer& j, std::string_view key, const std::vector<std::string>& items) {
  j.Key(key).BeginArray();
  for (const auto& s : items) j.String(s);
  j.EndArray();
}

// Sum that stops at the int64 bounds: sizes are caller data and must not overflow.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  // Addition can overflow only when both operands have the same sign, so the sign of b tells which
  // bound was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace

std::optional<std::string> extractFileHashID(std::string_view key) {
  // substr clamps to the length of the key, so a key shorter than the prefix compares unequal
  // instead of throwing.
  if (key.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
  std::string_view rest = key.substr(kFilePrefix.size());
  // For "file:ab12/title" the rest is "ab12/title" and the slash is at 4, which gives "ab12". A
  // slash at 0 would mean an empty id and is refused below.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

void KVHandlers::RegisterRoutes(http::Router& rt) {
  auto on = [this, &rt](const char* path, const char* method, void (KVHandlers::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/api/kv/info", "GET", &KVHandlers::handleKVInfo);
  on("/api/kv/keys", "GET", &KVHandlers::handleKVKeys);
  on("/api/kv/tree", "GET", &KVHandlers::handleKVTree);
  on("/api/kv/search", "GET", &KVHandlers::handleKVSearch);
  on("/api/kv/find", "GET", &KVHandlers::handleKVFind);
  on("/api/kv/value", "GET", &KVHandlers::handleKVValueGet);
  on("/api/kv/value", "PUT", &KVHandlers::handleKVValuePut);
  on("/api/kv/value", "DELETE", &KVHandlers::handleKVValueDelete);
  on("/api/kv/key/{key:.*}", "GET", &KVHandlers::handleKVGetKey);
}

void KVHandlers::handleKVInfo(W& w, R&) {
  if (!requireStorage(w, storage_)) return;
  auto ids = storage_->GetAllHashIDs();
  if (!ids.ok()) return http::ReplyError(w, 500, ids.error());
  auto mem = storage_->GetMemoryInfo();
  std::string memory = mem.ok() ? *mem : "N/A";
  int64_t total = 0;
  // Sizes that cannot be read count as absent; so does a failure of the whole read.
  if (auto sizes = storage_->GetPropertyOfEach(*ids, "sizeByte"); sizes.ok()) {
    for (const auto& size : *sizes) {
      if (!size || size->empty()) continue;
      if (auto v = text::ParseInt(*size)) total = saturatingAdd(total, *v);
    }
  }
  auto count = static_cast<int64_t>(ids->size());
  json::Writer j;
  j.BeginObject()
      .Field("prefix", kFilePrefix)
      .Field("fileCount", count)
      .Field("keyCount", count)
      .Field("totalSize", total)
      .Field("memoryUsage", memory)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVKeys(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  // An offset before the start reads from the start.
  int64_t cursor = intParam(r, "cursor").value_or(0);
  if (cursor < 0) cursor = 0;
  int64_t count = positiveParam(r, "count", 50);
  auto ids = storage_->HashIDs();
  if (!ids.ok()) return http::ReplyError(w, 500, ids.error());
  const storage::HashIdList& list = **ids;
  auto n = static_cast<int64_t>(list.size());
  // Computed without overflow for any cursor and count.
  int64_t begin = cursor < n ? cursor : n;
  int64_t end = count < n - begin ? begin + count : n;
  int64_t next = cursor < n ? end : cursor;
  json::Writer j;
  j.BeginObject().Key("keys");
  if (begin == end) {
    j.Null();
  } else {
    j.BeginArray();
    std::string k;
    for (int64_t i = begin; i < end; ++i) {
      k.assign(kFilePrefix).append(list[static_cast<size_t>(i)]);
      j.String(k);
    }
    j.EndArray();
  }
  bool more = next < n;
  j.Field("cursor", more ? std::to_string(next) : std::string("0"))
      .Field("hasMore", more)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVTree(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  std::string prefix = r.query.Get("prefix");
  std::string delimiter = r.query.Get("delimiter");
  std::string cursor = r.query.Get("cursor");
  int64_t max = positiveParam(r, "max", 500);
  auto res = storage_->ScanKeys(prefix, delimiter, cursor, max);
  if (!res.ok()) return http::ReplyError(w, 500, res.error());
  json::Writer j;
  j.BeginObject().Field("prefix", prefix).Field("delimiter", delimiter);
  stringArray(j, "branches", res->branches);
  stringArray(j, "leaves", res->leaves);
  j.Field("cursor", res->cursor).Field("hasMore", res->cursor != "0").EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVSearch(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  std::string contains = r.query.Get("contains");
  if (contains.empty()) return writeError(w, 400, "contains is required");
  int64_t limit = positiveParam(r, "limit", 500);
  auto res = storage_->SearchKeys(contains, limit);
  if (!res.ok()) return http::ReplyError(w, 500, res.error());
  json::Writer j;
  j.BeginObject().Field("contains", contains);
  stringArray(j, "keys", res->keys);
  j.Field("truncated", res->truncated).EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVFind(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  std::string contains = r.query.Get("contains");
  if (contains.empty()) return writeError(w, 400, "contains is required");
  std::string fieldsParam = r.query.Get("fields");
  if (fieldsParam.empty()) return writeError(w, 400, "fields is required (comma-separated)");
  std::vector<std::string> fields;
  for (const auto& part : text::Split(fieldsParam, ",")) {
    fields.emplace_back(text::TrimSpace(part));
  }
  int64_t limit = positiveParam(r, "limit", 200);
  auto res = storage_->FindByValue(contains, fields, limit);
  if (!res.ok()) return http::ReplyError(w, 500, res.error());
  json::Writer j;
  j.BeginObject().Field("contains", contains);
  stringArray(j, "fields", fields);
  j.Key("matches").BeginArray();
  for (const auto& m : res->matches) {
    j.BeginObject()
        .Field("key", m.Key)
        .Field("value", m.Value)
        .Field("entryPath", m.EntryPath)
        .Field("field", m.Field)
        .EndObject();
  }
  j.EndArray().Field("truncated", res->truncated).EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVValueGet(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  std::string key = r.query.Get("key");
  if (key.empty()) return writeError(w, 400, "key is required");
  auto info = storage_->GetKeyInfo(key);
  if (!info.ok()) return http::ReplyError(w, 500, info.error());
  json::Writer j;
  j.BeginObject()
      .Field("key", key)
      .Field("type", info->type)
      .Field("value", info->value)
      .Field("exists", info->exists)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVValuePut(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  auto body = readJSONBody(r);
  if (!body.ok()) return writeError(w, 400, "invalid JSON body");
  std::string key, value;
  if (!body->is_null()) {
    const auto* obj = body->if_object();
    if (obj == nullptr || json::ReadString(*obj, "key", key).failed() ||
        json::ReadString(*obj, "value", value).failed()) {
      return writeError(w, 400, "invalid JSON body");
    }
  }
  if (key.empty()) return writeError(w, 400, "key is required");
  if (auto err = storage_->SetRawValue(key, value); err.failed()) {
    return http::ReplyError(w, 409, err);
  }
  // The write stands whatever the index step does; its failure only shows in the header.
  if (auto hashId = extractFileHashID(key)) {
    if (auto err = storage_->IndexAdd(*hashId); err.failed()) {
      w.header().Set(kIndexWarningHeader, err.message());
    }
  }
  json::Writer j;
  j.BeginObject()
      .Field("key", key)
      .Field("type", "string")
      .Field("value", value)
      .Field("exists", true)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVValueDelete(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  std::string key = r.query.Get("key");
  if (key.empty()) return writeError(w, 400, "key is required");
  auto deleted = storage_->DeleteRawKey(key);
  if (!deleted.ok()) return http::ReplyError(w, 500, deleted.error());
  if (*deleted) {
    if (auto hashId = extractFileHashID(key)) {
      if (auto removed = storage_->IndexRemoveIfEmpty(*hashId); !removed.ok()) {
        w.header().Set(kIndexWarningHeader, removed.error().message());
      }
    }
  }
  json::Writer j;
  j.BeginObject().Field("key", key).Field("deleted", *deleted).EndObject();
  writeJSON(w, 200, j.str());
}

void KVHandlers::handleKVGetKey(W& w, R& r) {
  std::string raw = r.Var("key");
  if (raw.empty()) return writeError(w, 400, "key is required");
  // Decoded once more as a path segment ("+" stays); a malformed escape leaves it as it came.
  std::string key = http::PathUnescape(raw).value_or(raw);
  if (!requireStorage(w, storage_)) return;
  if (std::string_view(key).substr(0, kFilePrefix.size()) != kFilePrefix) {
    return writeError(w, 400, "invalid key format, expected: file:{hashId}");
  }
  auto meta = storage_->GetMetadataFlat(key.substr(kFilePrefix.size()));
  if (!meta.ok()) return http::ReplyError(w, 500, meta.error());
  if (!meta->has_value()) return writeError(w, 404, "key not found");
  json::Writer j;
  j.BeginObject().Field("key", key).Field("type", "hash").Key("value").BeginObject();
  for (const auto& [name, v] : **meta) j.Field(name, v);
  j.EndObject().EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
