#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::storage {
class Client;
}

namespace ondrel::api {

// The key-value browser under /api/kv/ over the storage client (null: not built).
class KVHandlers {
 public:
  explicit KVHandlers(storage::Client* storage) : storage_(storage) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleKVInfo(W& w, R& r);
  void handleKVKeys(W& w, R& r);
  void handleKVTree(W& w, R& r);
  void handleKVSearch(W& w, R& r);
  void handleKVFind(W& w, R& r);
  void handleKVValueGet(W& w, R& r);
  void handleKVValuePut(W& w, R& r);
  void handleKVValueDelete(W& w, R& r);
  void handleKVGetKey(W& w, R& r);

  storage::Client* const storage_;
};

// The hash id of a raw property key: for "file:" + H + "/" + rest with H not empty, H (up to
// the first "/"); nullopt for every other key (file:abc, file:/x, file:__index__).
std::optional<std::string> extractFileHashID(std::string_view key);

}  // namespace ondrel::api
