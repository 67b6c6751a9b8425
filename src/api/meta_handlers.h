#pragma once

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::config {
struct Config;
}
namespace ondrel::storage {
class Client;
}

namespace ondrel::api {

// The per-file metadata endpoints under /meta and the data-path endpoints under /data, over the
// storage client (null: not built) and the files directory of the configuration.
class MetaHandlers {
 public:
  MetaHandlers(const config::Config& config, storage::Client* storage)
      : config_(config), storage_(storage) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleGetMeta(W& w, R& r);
  void handlePutMeta(W& w, R& r);
  void handlePatchMeta(W& w, R& r);
  void handleDeleteMeta(W& w, R& r);
  void handleListMeta(W& w, R& r);
  void handleAddToSet(W& w, R& r);
  void handleGetProperty(W& w, R& r);
  void handlePutProperty(W& w, R& r);
  void handleDeleteProperty(W& w, R& r);
  void handleGetDataPath(W& w, R& r);
  void handleHeadData(W& w, R& r);

  const config::Config& config_;
  storage::Client* const storage_;
};

}  // namespace ondrel::api
