#pragma once

#include "api/files_dir.h"
#include "http/handler.h"
#include "http/router.h"

namespace ondrel::config {
struct Config;
}
namespace ondrel::storage {
class Client;
}

namespace ondrel::api {

// The endpoints of files by content identifier under /file: serving a stored file and hashing
// one, both inside the files directory of the configuration.
class FileHandlers {
 public:
  FileHandlers(const config::Config& config, storage::Client* storage)
      : config_(config), storage_(storage) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleGetFileByCID(W& w, R& r);
  void handleComputeFileCID(W& w, R& r);

  const config::Config& config_;
  storage::Client* const storage_;
  FilesDir filesDir_;  // opens stored files without the blocking pool where that is safe
};

}  // namespace ondrel::api
