#pragma once

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::storage {
class Client;
}

namespace ondrel::api {

// The metadata editor under /api/metadata/ over the storage client (null: not built).
class MetadataHandlers {
 public:
  explicit MetadataHandlers(storage::Client* storage) : storage_(storage) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleGetHashIds(W& w, R& r);
  void handleListMetadata(W& w, R& r);
  void handleSearchMetadata(W& w, R& r);
  void handleBatchUpdate(W& w, R& r);
  void handleClearMetadata(W& w, R& r);
  void handleMetadataGetProperty(W& w, R& r);
  void handleMetadataUpdateProperty(W& w, R& r);
  void handleGetMetadataByHashId(W& w, R& r);
  void handleUpdateMetadataByHashId(W& w, R& r);
  void handleDeleteMetadataByHashId(W& w, R& r);

  storage::Client* const storage_;
};

}  // namespace ondrel::api
