#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/router.h"
#include "watcher/watcher.h"

namespace ondrel::leader {
class LeaderInfoProvider;
}
namespace ondrel::storage {
class Client;
}
namespace ondrel::discovery {
class Service;
class Cleaner;
}  // namespace ondrel::discovery
namespace ondrel::http {
class Server;
}
namespace ondrel::watcher {
class Dispatcher;
class Handlers;
}  // namespace ondrel::watcher
namespace ondrel::watchers {
class Manager;
class Poller;
class Handlers;
}  // namespace ondrel::watchers
namespace ondrel::mounts {
class Manager;
class Poller;
}  // namespace ondrel::mounts
namespace ondrel::webdav {
class Handler;
}
namespace ondrel::events {
class MetaPublisher;
}
namespace boost::json {
class value;
}

namespace ondrel::api {

class MountsHandlers;

// The service's JSON replies (http::JSONReply, http::JSONError) under the names the handlers use.
inline void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  http::JSONReply(w, status, body);
}
inline void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  http::JSONError(w, status, message);
}

// The storage client exists and its Connect succeeded.
bool storageReady(const storage::Client* s);
// Answers 503 "storage not connected" unless storageReady; returns whether storage can serve.
bool requireStorage(http::ResponseWriter& w, const storage::Client* s);
// The first JSON value of the request body stream; what follows it is never read.
Result<boost::json::value> readJSONBody(http::Request& r);

// Time the process started; /status measures uptime from it.
std::chrono::steady_clock::time_point ProcessStart();

// The API server: owns the components of the running service other than those the process
// entry hands in, registers every route and runs the HTTP server.
class Server {
 public:
  // Any of the references may be null (a component that was not built).
  static std::unique_ptr<Server> NewServer(const config::Config& config,
                                           leader::LeaderInfoProvider* leaderProvider,
                                           discovery::Service* discovery,
                                           discovery::Cleaner* cleaner, storage::Client* storage);
  ~Server();

  Error Start();
  // Stops the components, then the HTTP server with a 10 s grace for running requests.
  Error Stop();
  // Number of property events published; "meta publisher not initialized" while there is no
  // publisher, "storage not connected" when storage is not connected.
  std::pair<int64_t, Error> RepublishMetadata();

  // The router with every route and middleware, for running requests in-process.
  const http::Router& router() const { return router_; }
  // The scanner's ScanMountPath bound to it; empty when the file watcher is not built.
  const watcher::ScanFunc& mountScan() const { return mountScan_; }

 private:
  Server(const config::Config& config, leader::LeaderInfoProvider* leaderProvider,
         discovery::Service* discovery, discovery::Cleaner* cleaner, storage::Client* storage);
  void registerRoutes();
  // The file-watching components, when EnableFileWatcher is true.
  void buildFileWatching();

  using W = http::ResponseWriter;
  using R = http::Request;

  // Health and status (server.cc).
  void handleHealth(W& w, R& r);
  void handleStatus(W& w, R& r);

  // Per-file metadata (handlers.cc).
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
  // Files by content identifier (handlers.cc).
  void handleGetFileByCID(W& w, R& r);
  void handleComputeFileCID(W& w, R& r);
  // Instance and registry (handlers.cc).
  void handleLeader(W& w, R& r);
  void handleURLs(W& w, R& r);
  void handleListServices(W& w, R& r);
  void handleCleanupStats(W& w, R& r);
  void handleGetService(W& w, R& r);

  // Metadata editor (metadata.cc).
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

  // Key-value browser (kv.cc).
  void handleKVInfo(W& w, R& r);
  void handleKVKeys(W& w, R& r);
  void handleKVTree(W& w, R& r);
  void handleKVSearch(W& w, R& r);
  void handleKVFind(W& w, R& r);
  void handleKVValueGet(W& w, R& r);
  void handleKVValuePut(W& w, R& r);
  void handleKVValueDelete(W& w, R& r);
  void handleKVGetKey(W& w, R& r);

  // Starts the metadata event publisher and its one-time republish (Start); stops both (Stop).
  void startMetaPublisher();
  void stopMetaPublisher();

  const config::Config& config_;
  leader::LeaderInfoProvider* leaderProvider_;
  discovery::Service* discovery_;
  discovery::Cleaner* cleaner_;
  storage::Client* storage_;
  std::unique_ptr<watcher::Dispatcher> watcherDispatcher_;
  std::unique_ptr<watcher::Watcher> fileWatcher_;
  std::unique_ptr<watcher::Handlers> watcherHandlers_;
  // The poller is declared before the store so that the store (and its notification thread)
  // goes first; the poller's tasks end before the scanner and dispatcher go.
  std::unique_ptr<watchers::Poller> watchersPoller_;
  std::unique_ptr<watchers::Manager> watchersManager_;
  std::unique_ptr<watchers::Handlers> watchersHandlers_;
  watcher::ScanFunc mountScan_;
  // Mounts: absent when the store could not be created. Declared after the file watcher, whose
  // scan the poller's tasks call, and before the HTTP server, so that they outlive every request.
  std::unique_ptr<mounts::Manager> mountsManager_;
  std::unique_ptr<MountsHandlers> mountsHandlers_;
  std::unique_ptr<mounts::Poller> mountPoller_;
  std::unique_ptr<webdav::Handler> webdavHandler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serveThread_;
  // Set once by Start; request tasks read it through the atomic.
  std::unique_ptr<events::MetaPublisher> ownedMetaPublisher_;
  std::atomic<events::MetaPublisher*> metaPublisher_{nullptr};
  std::thread republishThread_;  // the start-up republish
};

}  // namespace ondrel::api
