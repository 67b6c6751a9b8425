// Metadata editor endpoints under /api/metadata/: listing, paging, search, single-record and
// single-property edits, batches and clearing. They answer in the editor's shapes and keep the
// "processingStatus" property out of whole-record writes, so that an editor that saves a whole
// form cannot overwrite the state kept by the processing pipeline.

#include "api/metadata.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/common.h"
#include "base/text.h"
#include "http/reply.h"
#include "json/read.h"
#include "json/writer.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

using storage::StringMap;

// Written only by single-property writes; whole-record writes drop it.
constexpr std::string_view kProtectedProperty = "processingStatus";
// Stands in for a limit of 0 in both the list and the search. The list also uses it for a negative
// limit; the search does not.
constexpr int64_t kDefaultLimit = 100;

// One text for a body that does not parse and for one whose shape a decoder refuses, so a
// decoder's own message, such as "updates: expected an array", does not reach the client.
constexpr std::string_view kInvalidBody = "invalid JSON body";

// A search body. The members have a fixed precedence: a non-empty hashId is an exact lookup that
// ignores the rest, then property with propertyValue, then query over the hash id and a few
// properties.
struct MetadataSearchRequest {
  std::string query;
  std::string hashId;
  std::string property;
  std::string propertyValue;
  // Zero stands for "not given": handleSearchMetadata turns it into kDefaultLimit.
  int64_t limit = 0;
};

// Body of a single-property PUT. An empty property is refused by the handler, while an empty value
// is passed on to storage.
struct PropertyUpdateRequest {
  std::string property;
  std::string value;
};

// One element of `updates`. The optionals tell an absent map, for which storage is not called,
// from an empty one, for which SetMetadataFlat is still called with no entries.
struct MetadataBatchItem {
  std::string hashId;
  std::optional<StringMap> metadata;
  // Written name by name through SetProperty, so kProtectedProperty is not dropped from this map.
  std::optional<StringMap> properties;
};

// Outcome of one batch item, in request order. error stays empty on success and is then left out
// of the answer.
struct MetadataBatchResult {
  std::string hashId;
  std::string status;
  std::string error;
};

// The hashId path variable; answers 400 and gives nullopt when it is empty.
std::optional<std::string> requireHashId(http::ResponseWriter& w, const http::Request& r) {
  std::string id = r.Var("hashId");
  if (id.empty()) {
    writeError(w, 400, "hash ID is required");
    // The 400 is already written at this point, so a caller must return without writing anything
    // more.
    return std::nullopt;
  }
  return id;
}

// A record body: an object, or the literal null standing for an empty record. Anything else
// gives nullptr.
const boost::json::object* recordObject(const boost::json::value& v) {
  // Static because its address is returned: a local object would be gone when the caller reads it.
  // In the other case the pointer goes into v, which must outlive its use.
  static const boost::json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  return v.if_object();
}

Result<MetadataSearchRequest> decodeSearchRequest(const boost::json::value& v) {
  const boost::json::object* obj = recordObject(v);
  if (!obj) return Error("expected an object");
  MetadataSearchRequest req;
  // Each key is paired with its target inside req, so the four text members share one loop. The
  // first member that cannot be read ends the decoding.
  const std::pair<std::string_view, std::string*> texts[] = {{"query", &req.query},
                                                             {"hashId", &req.hashId},
                                                             {"property", &req.property},
                                                             {"propertyValue", &req.propertyValue}};
  for (const auto& [key, out] : texts) {
    if (Error e = json::ReadString(*obj, key, *out); e.failed()) return e;
  }
  if (Error e = json::ReadInt(*obj, "limit", req.limit); e.failed()) return e;
  return req;
}

// Checks the shape only. An empty property passes here, so that the handler can answer "property
// is required" instead of the invalid-body text.
Result<PropertyUpdateRequest> decodePropertyUpdate(const boost::json::value& v) {
  const boost::json::object* obj = recordObject(v);
  if (!obj) return Error("expected an object");
  PropertyUpdateRequest req;
  if (Error e = json::ReadString(*obj, "property", req.property); e.failed()) return e;
  if (Error e = json::ReadString(*obj, "value", req.value); e.failed()) return e;
  return req;
}

// An optional map-of-texts member; absent and null both give nullopt.
Error readOptionalMap(const boost::json::object& obj, std::string_view key,
                      std::optional<StringMap>& out) {
  const boost::json::value* v = json::FindKey(obj, key);
  // Leaves `out` as the caller made it, which is nullopt for a fresh MetadataBatchItem.
  if (!v) return Ok();
  auto m = json::ReadStringMap(*v);
  if (m.failed()) return m.error();
  out = std::move(*m);
  return Ok();
}

// The `updates` list; nullopt when absent or null. A null element is an empty item.
Result<std::optional<std::vector<MetadataBatchItem>>> decodeBatchRequest(
    const boost::json::value& v) {
  const boost::json::object* obj = recordObject(v);
  if (!obj) return Error("expected an object");
  const boost::json::value* updates = json::FindKey(*obj, "updates");
  // A success holding nullopt, not an error: the handler then answers "updates array is required",
  // whereas an `updates` of another type gets the invalid-body text.
  if (!updates || updates->is_null()) return std::optional<std::vector<MetadataBatchItem>>();
  const boost::json::array* arr = updates->if_array();
  if (!arr) return Error("updates: expected an array");
  std::vector<MetadataBatchItem> items;
  items.reserve(arr->size());
  for (const boost::json::value& el : *arr) {
    const boost::json::object* io = recordObject(el);
    // One bad element refuses the whole request. Decoding ends before the first write, so with
    // three updates of which the third is the number 5, the first two are not stored either.
    if (!io) return Error("update: expected an object");
    MetadataBatchItem item;
    if (Error e = json::ReadString(*io, "hashId", item.hashId); e.failed()) return e;
    if (Error e = readOptionalMap(*io, "metadata", item.metadata); e.failed()) return e;
    if (Error e = readOptionalMap(*io, "properties", item.properties); e.failed()) return e;
    items.push_back(std::move(item));
  }
  // An empty array gives a present but empty vector; handleBatchUpdate answers it like an absent
  // one.
  return std::optional<std::vector<MetadataBatchItem>>(std::move(items));
}

// Writes the complete map as an object value, "processingStatus" included: that property is held
// back on whole-record writes, not on reads. The caller has to write the key first.
void writeStringMap(json::Writer& j, const StringMap& m) {
  j.BeginObject();
  for (const auto& [k, v] : m) j.Field(k, v);
  j.EndObject();
}

// One MetadataListItem: the hash id and the summary properties that are set.
void writeListItem(json::Writer& j, const std::string& hashId, const StringMap& md) {
  j.BeginObject().Field("hashId", hashId);
  for (const char* name : {"title", "fileName", "filePath", "type", "year"}) {
    auto it = md.find(name);
    if (it != md.end() && !it->second.empty()) j.Field(name, it->second);
  }
  j.EndObject();
}

// Contains, after Unicode simple lower-casing of the haystack; `needleLower` is lower-cased.
bool containsFolded(std::string_view haystack, const std::string& needleLower) {
  // An empty needle is found at position 0 and so matches any text; searchMatches rules that case
  // out or decides it before calling.
  return text::ToLower(haystack).find(needleLower) != std::string::npos;
}

// Whether a record matches a search over the index. `needleLower` is the lower-cased
// propertyValue when a property is named, else the lower-cased query.
bool searchMatches(const MetadataSearchRequest& req, const std::string& needleLower,
                   const std::string& hashId, const StringMap& md) {
  // A named property decides alone; the query and the hash id are not looked at.
  if (!req.property.empty()) {
    // Without this check the empty needle would match each record that has the property at all.
    if (req.propertyValue.empty()) return false;
    auto it = md.find(req.property);
    return it != md.end() && containsFolded(it->second, needleLower);
  }
  if (req.query.empty()) return true;
  if (containsFolded(hashId, needleLower)) return true;
  // One hit is enough. Other properties are not covered by a query: "1999" does not find a record
  // by its "year", which takes property "year" with propertyValue "1999".
  for (const char* name : {"title", "fileName", "originaltitle", "showtitle", "filePath"}) {
    auto it = md.find(name);
    if (it != md.end() && containsFolded(it->second, needleLower)) return true;
  }
  return false;
}

// A query parameter as a base-10 integer; nullopt when empty or unparsable.
std::optional<int64_t> queryInt(const http::Request& r, std::string_view name) {
  std::string s = r.query.Get(name);
  if (s.empty()) return std::nullopt;
  return text::ParseInt(s);
}

}  // namespace

// The fixed paths come before the {hashId} patterns because "/api/metadata/list" also fits
// "/api/metadata/{hashId}" with "list" as the id. Keep a new fixed path above them, so that a
// router matching in order of registration reaches it first.
void MetadataHandlers::RegisterRoutes(http::Router& rt) {
  auto on = [this, &rt](const char* path, const char* method, void (MetadataHandlers::*h)(W&, R&)) {
    // The stored callback holds this and the member pointer by value, so the handlers object must
    // live as long as the router serves requests.
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/api/metadata/hash-ids", "GET", &MetadataHandlers::handleGetHashIds);
  on("/api/metadata/list", "GET", &MetadataHandlers::handleListMetadata);
  on("/api/metadata/search", "POST", &MetadataHandlers::handleSearchMetadata);
  on("/api/metadata/batch", "POST", &MetadataHandlers::handleBatchUpdate);
  on("/api/metadata/clear", "POST", &MetadataHandlers::handleClearMetadata);
  on("/api/metadata/{hashId}/property", "GET", &MetadataHandlers::handleMetadataGetProperty);
  on("/api/metadata/{hashId}/property", "PUT", &MetadataHandlers::handleMetadataUpdateProperty);
  on("/api/metadata/{hashId}", "GET", &MetadataHandlers::handleGetMetadataByHashId);
  on("/api/metadata/{hashId}", "PUT", &MetadataHandlers::handleUpdateMetadataByHashId);
  on("/api/metadata/{hashId}", "DELETE", &MetadataHandlers::handleDeleteMetadataByHashId);
}

void MetadataHandlers::handleGetHashIds(W& w, R&) {
  if (!requireStorage(w, storage_)) return;
  auto ids = storage_->HashIDs();
  if (ids.failed()) return http::ReplyError(w, 500, ids.error());
  // A reference into what ids holds, so ids must stay in scope until the last use of list.
  const storage::HashIdList& list = **ids;
  json::Writer j;
  j.BeginObject().Key("hashIds").BeginArray();
  for (size_t i = 0; i < list.size(); i++) j.String(list[i]);
  j.EndArray().Field("count", static_cast<int64_t>(list.size())).EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleListMetadata(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  // A negative offset is read as the start of the list, like an unreadable one.
  int64_t offset = queryInt(r, "offset").value_or(0);
  if (offset < 0) offset = 0;
  int64_t limit = queryInt(r, "limit").value_or(kDefaultLimit);
  // There is no upper bound: a large limit is cut only by the length of the list.
  if (limit <= 0) limit = kDefaultLimit;

  // The list is shared, and kept between pages while nothing changes it: a page costs its
  // window.
  auto ids = storage_->HashIDs();
  if (ids.failed()) return http::ReplyError(w, 500, ids.error());
  const storage::HashIdList& list = **ids;
  const auto total = static_cast<int64_t>(list.size());
  // Computed without offset + limit, which may exceed 64 bits.
  const int64_t begin = std::min(offset, total);
  // With 300 ids, offset 250 and limit 100 give begin 250 and end 250 + min(100, 50) = 300. Offset
  // 500 gives begin 300 and end 300, an empty page rather than an error.
  const int64_t end = begin + std::min(limit, total - begin);

  // Built apart from the answer, because only after the reads is it known whether "items" is an
  // array or null.
  json::Writer items;
  int64_t count = 0;
  items.BeginArray();
  storage::Client::RecordReads reads;
  for (int64_t i = begin; i < end; ++i) {
    const std::string id(list[static_cast<size_t>(i)]);
    auto md = storage_->GetMetadataFlat(id, reads);
    if (md.failed() || !md->has_value()) continue;  // not listed, and not replaced
    writeListItem(items, id, **md);
    // Counts the items written, which can be fewer than the window. If 3 of 100 ids have no
    // readable record, count is 97, and the next page still starts at offset + 100.
    ++count;
  }
  items.EndArray();

  json::Writer j;
  j.BeginObject().Key("items");
  // A page without items answers null, not an empty array.
  if (count == 0) {
    j.Null();
  } else {
    j.Raw(items.str());
  }
  j.Field("count", count).Field("total", total).EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleSearchMetadata(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  auto body = readJSONBody(r);
  if (body.failed()) return writeError(w, 400, kInvalidBody);
  auto decoded = decodeSearchRequest(*body);
  if (decoded.failed()) return writeError(w, 400, kInvalidBody);
  MetadataSearchRequest& req = *decoded;
  // Only 0 is replaced. A negative limit stays, and the loop below then ends before its first
  // read.
  if (req.limit == 0) req.limit = kDefaultLimit;

  auto writeResult = [](json::Writer& j, const std::string& id, const StringMap& md) {
    j.BeginObject().Field("hashId", id).Key("metadata");
    writeStringMap(j, md);
    j.EndObject();
  };

  // Exact lookup without a scan; the limit has no effect. Here a missing record gives an empty
  // "results" array, while the scan below gives null.
  if (!req.hashId.empty()) {
    auto md = storage_->GetMetadataFlat(req.hashId);
    if (md.failed()) return http::ReplyError(w, 500, md.error());
    const int64_t n = md->has_value() ? 1 : 0;
    json::Writer j;
    j.BeginObject().Key("results").BeginArray();
    if (md->has_value()) writeResult(j, req.hashId, **md);
    j.EndArray().Field("count", n).Field("total", n).EndObject();
    return writeJSON(w, 200, j.str());
  }

  auto ids = storage_->GetAllHashIDs();
  if (ids.failed()) return http::ReplyError(w, 500, ids.error());
  // Folded once for all records. The choice between query and propertyValue has to agree with the
  // branch that searchMatches takes.
  const std::string needle = text::ToLower(req.property.empty() ? req.query : req.propertyValue);
  // A named property without a value matches nothing, so no record needs reading.
  const bool canMatch = req.property.empty() || !req.propertyValue.empty();

  json::Writer results;
  int64_t count = 0;
  results.BeginArray();
  storage::Client::RecordReads reads;
  // Reads one record per id until the limit is reached, so a rare text costs a read of each
  // record, and matches past the limit are not counted.
  for (const auto& id : *ids) {
    if (!canMatch || count >= req.limit) break;
    auto md = storage_->GetMetadataFlat(id, reads);
    if (md.failed() || !md->has_value()) continue;
    if (!searchMatches(req, needle, id, **md)) continue;
    writeResult(results, id, **md);
    ++count;
  }
  results.EndArray();

  json::Writer j;
  j.BeginObject().Key("results");
  if (count == 0) {
    j.Null();
  } else {
    j.Raw(results.str());
  }
  // total is the number of ids in the index, not of matches: 3 hits among 5000 ids give count 3
  // and total 5000.
  j.Field("count", count).Field("total", static_cast<int64_t>(ids->size())).EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleBatchUpdate(W& w, R& r) {
  if (!requireStorage(w, storage_)) return;
  auto body = readJSONBody(r);
  if (body.failed()) return writeError(w, 400, kInvalidBody);
  auto decoded = decodeBatchRequest(*body);
  if (decoded.failed()) return writeError(w, 400, kInvalidBody);
  if (!decoded->has_value() || (*decoded)->empty()) {
    return writeError(w, 400, "updates array is required");
  }

  std::vector<MetadataBatchResult> results;
  int64_t success = 0, errors = 0;
  for (MetadataBatchItem& item : **decoded) {
    if (item.hashId.empty()) {
      // An item without an id is reported under "unknown" and the remaining items still run.
      results.push_back({"unknown", "error", "Missing hash ID"});
      ++errors;
      continue;
    }
    // Starts as success, so an item with neither map is reported as "ok" without a write.
    Error err;
    if (item.metadata) {
      item.metadata->erase(std::string(kProtectedProperty));
      err = storage_->SetMetadataFlat(item.hashId, *item.metadata);
    }
    // Runs after the record write and only if that did not fail. If both maps name "title", the
    // value from properties is therefore written last.
    if (err.ok() && item.properties) {
      for (const auto& [name, value] : *item.properties) {
        err = storage_->SetProperty(item.hashId, name, value);
        // Stops this item at its first failure. Properties already written are not rolled back,
        // although the item is reported as an error.
        if (err.failed()) break;
      }
    }
    if (err.failed()) {
      results.push_back({item.hashId, "error", err.message()});
      ++errors;
    } else {
      results.push_back({item.hashId, "ok", ""});
      ++success;
    }
  }

  json::Writer j;
  // The answer is 200 with status "completed" even if items failed, so a client must look at
  // errors. Each item adds exactly one result, hence total equals success plus errors.
  j.BeginObject()
      .Field("status", "completed")
      .Field("total", static_cast<int64_t>(results.size()))
      .Field("success", success)
      .Field("errors", errors)
      .Key("results")
      .BeginArray();
  for (const auto& res : results) {
    j.BeginObject().Field("hashId", res.hashId).Field("status", res.status);
    if (!res.error.empty()) j.Field("error", res.error);
    j.EndObject();
  }
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

// Nothing in the request is read, so a body or parameter cannot narrow what is cleared.
void MetadataHandlers::handleClearMetadata(W& w, R&) {
  if (!requireStorage(w, storage_)) return;
  auto n = storage_->ClearAllMetadata();
  if (n.failed()) return http::ReplyError(w, 500, n.error());
  json::Writer j;
  j.BeginObject()
      .Field("deletedCount", *n)
      .Field("message", "Metadata cleared")
      .Field("status", "ok")
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleMetadataGetProperty(W& w, R& r) {
  auto id = requireHashId(w, r);
  if (!id) return;
  std::string property = r.query.Get("property");
  if (property.empty()) return writeError(w, 400, "property parameter is required");
  if (!requireStorage(w, storage_)) return;
  auto value = storage_->GetProperty(*id, property);
  if (value.failed()) return http::ReplyError(w, 500, value.error());
  // An empty value counts as absent: a property stored as an empty text also answers 404.
  if (value->empty()) return writeError(w, 404, "property not found");
  json::Writer j;
  j.BeginObject()
      .Field("hashId", *id)
      .Field("property", property)
      .Field("value", *value)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleMetadataUpdateProperty(W& w, R& r) {
  auto id = requireHashId(w, r);
  if (!id) return;
  if (!requireStorage(w, storage_)) return;
  auto body = readJSONBody(r);
  if (body.failed()) return writeError(w, 400, kInvalidBody);
  auto req = decodePropertyUpdate(*body);
  if (req.failed()) return writeError(w, 400, kInvalidBody);
  if (req->property.empty()) return writeError(w, 400, "property is required");
  // No name is held back here, which makes this the route for changing "processingStatus" on its
  // own. The answer below echoes the value sent, without reading it back.
  if (Error e = storage_->SetProperty(*id, req->property, req->value); e.failed()) {
    return http::ReplyError(w, 500, e);
  }
  json::Writer j;
  j.BeginObject()
      .Field("hashId", *id)
      .Field("message", "Property updated successfully")
      .Field("property", req->property)
      .Field("status", "ok")
      .Field("value", req->value)
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleGetMetadataByHashId(W& w, R& r) {
  auto id = requireHashId(w, r);
  if (!id) return;
  if (!requireStorage(w, storage_)) return;
  auto md = storage_->GetMetadataFlat(*id);
  if (md.failed()) return http::ReplyError(w, 500, md.error());
  // A failed read is a 500 and an absent record a 404; the Result and the optional inside it keep
  // the two apart.
  if (!md->has_value()) return writeError(w, 404, "metadata not found");
  json::Writer j;
  j.BeginObject().Field("hashId", *id).Key("metadata");
  writeStringMap(j, **md);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleUpdateMetadataByHashId(W& w, R& r) {
  auto id = requireHashId(w, r);
  if (!id) return;
  if (!requireStorage(w, storage_)) return;
  auto body = readJSONBody(r);
  if (body.failed()) return writeError(w, 400, kInvalidBody);
  // The body is the bare map of properties, not wrapped in "metadata" as in the answer of the GET
  // route.
  auto decoded = json::ReadStringMap(*body);
  if (decoded.failed()) return writeError(w, 400, kInvalidBody);
  // A null body becomes an empty map and is still written.
  StringMap values = decoded->value_or(StringMap{});
  values.erase(std::string(kProtectedProperty));
  if (Error e = storage_->SetMetadataFlat(*id, values); e.failed()) {
    return http::ReplyError(w, 500, e);
  }
  json::Writer j;
  j.BeginObject()
      .Field("hashId", *id)
      .Field("message", "Metadata updated successfully")
      .Field("status", "ok")
      .EndObject();
  writeJSON(w, 200, j.str());
}

void MetadataHandlers::handleDeleteMetadataByHashId(W& w, R& r) {
  auto id = requireHashId(w, r);
  if (!id) return;
  if (!requireStorage(w, storage_)) return;
  // The count is passed on as it is; no value of it is turned into a 404.
  auto deleted = storage_->DeleteMetadata(*id);
  if (deleted.failed()) return http::ReplyError(w, 500, deleted.error());
  json::Writer j;
  j.BeginObject()
      .Field("deletedKeys", *deleted)
      .Field("hashId", *id)
      .Field("status", "ok")
      .EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
