#include "api/server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "api/mounts.h"
#include "base/cores.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
#include "events/meta_publisher.h"
#include "http/server.h"
#include "json/read.h"
#include "json/writer.h"
#include "leader/election.h"
#include "mounts/manager.h"
#include "mounts/poller.h"
#include "storage/client.h"
#include "watcher/dispatcher.h"
#include "watcher/handlers.h"
#include "watcher/watcher.h"
#include "watchers/handlers.h"
#include "watchers/manager.h"
#include "watchers/poller.h"
#include "webdav/handler.h"

namespace ondrel::api {
namespace {

// Taken when the process starts, before the process entry runs.
const auto kProcessStart = std::chrono::steady_clock::now();

http::HandlerFunc logging(http::HandlerFunc next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    auto took = std::chrono::steady_clock::now() - start;
    // The line of every request: built in a buffer of the thread (nothing below waits, so no
    // other request of the thread uses it meanwhile).
    thread_local std::string line;
    line.assign("[API] ");
    line += r.method;
    line.push_back(' ');
    text::AppendEscapeControl(line, r.path);
    line.push_back(' ');
    timefmt::AppendDuration(line, took);
    log::Write(__FILE__, __LINE__, line);
  };
}

http::HandlerFunc cors(http::HandlerFunc next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type");
    if (r.method == "OPTIONS" && r.path.rfind("/webdav", 0) != 0) {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

void writeLeaderField(json::Writer& j, leader::LeaderInfoProvider* provider) {
  if (!provider) return;
  if (auto info = provider->LeaderInfo()) {
    j.Key("leader");
    leader::WriteJSON(j, *info);
  }
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return kProcessStart; }

bool storageReady(const storage::Client* s) { return s != nullptr && s->IsConnected(); }

bool requireStorage(http::ResponseWriter& w, const storage::Client* s) {
  if (storageReady(s)) return true;
  writeError(w, 503, "storage not connected");
  return false;
}

Result<boost::json::value> readJSONBody(http::Request& r) {
  return json::ParseFirst([&r](char* buf, size_t n) { return r.body->Read(buf, n); });
}

Server::Server(const config::Config& config, leader::LeaderInfoProvider* leaderProvider,
               discovery::Service* discovery, discovery::Cleaner* cleaner, storage::Client* storage)
    : config_(config),
      leaderProvider_(leaderProvider),
      discovery_(discovery),
      cleaner_(cleaner),
      storage_(storage) {}

Server::~Server() {
  if (serveThread_.joinable()) {
    (void)Stop();
  }
}

std::unique_ptr<Server> Server::NewServer(const config::Config& config,
                                          leader::LeaderInfoProvider* leaderProvider,
                                          discovery::Service* discovery,
                                          discovery::Cleaner* cleaner, storage::Client* storage) {
  std::unique_ptr<Server> s(new Server(config, leaderProvider, discovery, cleaner, storage));
  if (config.EnableFileWatcher) s->buildFileWatching();
  // The scan function of mounts: the file watcher's mount scan, absent without it.
  mounts::ScanFunc mountScan = s->mountScan_;
  auto mm = mounts::Manager::NewManager(config);
  if (mm.failed()) {
    LOGF("[API] Warning: failed to initialize mounts manager: {}", mm.error().message());
  } else {
    s->mountsManager_ = std::move(*mm);
    s->mountsHandlers_ = std::make_unique<MountsHandlers>(*s->mountsManager_, mountScan);
    s->mountPoller_ = mounts::Poller::NewPoller(*s->mountsManager_, mountScan);
    s->mountsManager_->SetPoller(s->mountPoller_.get());
  }
  s->webdavHandler_ = webdav::Handler::NewHandler(config);
  s->registerRoutes();
  return s;
}

void Server::buildFileWatching() {
  watcherDispatcher_ = std::make_unique<watcher::Dispatcher>();
  if (storage_) watcherDispatcher_->SetStorageClient(storage_);
  fileWatcher_ = std::make_unique<watcher::Watcher>(*watcherDispatcher_, config_.FilesPath);
  watcherHandlers_ = std::make_unique<watcher::Handlers>(*watcherDispatcher_);
  mountScan_ = [w = fileWatcher_.get()](const std::string& path) { return w->ScanMountPath(path); };
  auto manager = watchers::Manager::NewManager(config_);
  if (manager.failed()) {
    LOGF("[API] Warning: failed to initialize watchers manager: {}", manager.error().message());
    return;
  }
  watchersManager_ = std::move(manager.value());
  watchersPoller_ =
      watchers::Poller::NewPoller(*watchersManager_, *fileWatcher_, *watcherDispatcher_);
  watchersHandlers_ = std::make_unique<watchers::Handlers>(*watchersManager_, *watchersPoller_,
                                                           [this] { return RepublishMetadata(); });
}

void Server::registerRoutes() {
  auto& rt = router_;
  auto on = [this, &rt](const char* path, const char* method, void (Server::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/health", "GET", &Server::handleHealth);
  on("/status", "GET", &Server::handleStatus);
  on("/leader", "GET", &Server::handleLeader);
  on("/urls", "GET", &Server::handleURLs);
  on("/api/metadata/hash-ids", "GET", &Server::handleGetHashIds);
  on("/api/metadata/list", "GET", &Server::handleListMetadata);
  on("/api/metadata/search", "POST", &Server::handleSearchMetadata);
  on("/api/metadata/batch", "POST", &Server::handleBatchUpdate);
  on("/api/metadata/clear", "POST", &Server::handleClearMetadata);
  on("/api/metadata/{hashId}/property", "GET", &Server::handleMetadataGetProperty);
  on("/api/metadata/{hashId}/property", "PUT", &Server::handleMetadataUpdateProperty);
  on("/api/metadata/{hashId}", "GET", &Server::handleGetMetadataByHashId);
  on("/api/metadata/{hashId}", "PUT", &Server::handleUpdateMetadataByHashId);
  on("/api/metadata/{hashId}", "DELETE", &Server::handleDeleteMetadataByHashId);
  on("/api/kv/info", "GET", &Server::handleKVInfo);
  on("/api/kv/keys", "GET", &Server::handleKVKeys);
  on("/api/kv/tree", "GET", &Server::handleKVTree);
  on("/api/kv/search", "GET", &Server::handleKVSearch);
  on("/api/kv/find", "GET", &Server::handleKVFind);
  on("/api/kv/value", "GET", &Server::handleKVValueGet);
  on("/api/kv/value", "PUT", &Server::handleKVValuePut);
  on("/api/kv/value", "DELETE", &Server::handleKVValueDelete);
  on("/api/kv/key/{key:.*}", "GET", &Server::handleKVGetKey);
  on("/meta/{hash}", "GET", &Server::handleGetMeta);
  on("/meta/{hash}", "PUT", &Server::handlePutMeta);
  on("/meta/{hash}", "PATCH", &Server::handlePatchMeta);
  on("/meta/{hash}", "DELETE", &Server::handleDeleteMeta);
  on("/meta", "GET", &Server::handleListMeta);
  on("/meta/{hash}/_add/{key:.*}", "POST", &Server::handleAddToSet);
  on("/meta/{hash}/{key:.*}", "GET", &Server::handleGetProperty);
  on("/meta/{hash}/{key:.*}", "PUT", &Server::handlePutProperty);
  on("/meta/{hash}/{key:.*}", "DELETE", &Server::handleDeleteProperty);
  on("/data/{hash}/path", "GET", &Server::handleGetDataPath);
  on("/data/{hash}", "HEAD", &Server::handleHeadData);
  on("/file/{cid}", "GET", &Server::handleGetFileByCID);
  on("/file/cid", "POST", &Server::handleComputeFileCID);
  on("/services", "GET", &Server::handleListServices);
  on("/api/services", "GET", &Server::handleListServices);
  on("/services/cleanup/stats", "GET", &Server::handleCleanupStats);
  on("/services/{name}", "GET", &Server::handleGetService);

  if (mountsHandlers_) {
    mountsHandlers_->RegisterRoutes(rt);
    LOGF("[API] Mount management routes registered at /api/mounts/*");
  }

  LOGF("[API] Metadata Editor routes registered at /api/metadata/*");
  LOGF("[API] KV Browser routes registered at /api/kv/*");

  if (watcherHandlers_) {
    watcherHandlers_->RegisterRoutes(rt);
    LOGF("[API] File watcher routes registered at /api/events/*, /api/scan/*");
  }
  if (watchersHandlers_) {
    watchersHandlers_->RegisterRoutes(rt);
    LOGF("[API] Watchers management routes registered at /api/watchers/*");
  }
  if (webdavHandler_) {
    auto dav = [h = webdavHandler_.get()](W& w, R& r) { h->ServeHTTP(w, r); };
    rt.HandlePrefix("/webdav/", dav);
    rt.HandlePrefix("/webdav", dav);
    LOGF("[API] WebDAV routes registered at /webdav/*");
  }

  rt.Use(logging);
  rt.Use(cors);
}

Error Server::Start() {
  std::string addr = fmt::format("{}:{}", config_.HTTPHost, config_.HTTPPort);
  http::ServerOptions opts;
  opts.address = addr;
  // One I/O thread for every two cores (at least two), and no more than there are Redis
  // connections for I/O threads to own: a thread without one would send each command through
  // another thread, and further threads crowd Redis and the neighbouring services off the
  // cores. Measured with Redis and the clients on the same machine: on 15 cores, 15 I/O
  // threads served a third fewer requests than 8, with a p99 four to six times as long; on 8
  // cores, 4 threads served 1.3x the requests of 8; on 2 cores, 2 threads 1.4x those of 1.
  opts.ioThreads = static_cast<unsigned>(IoThreads());
  opts.handler = [this](http::ResponseWriter& w, http::Request& r) { router_.Serve(w, r); };
  server_ = std::make_unique<http::Server>(std::move(opts));
  LOGF("[API] Starting HTTP server on {}", addr);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  serveThread_ = std::thread([this, ended] {
    Error err = server_->ListenAndServe();
    if (err.failed() && !(err == http::Server::ServerClosed())) {
      LOGF("[API] HTTP server error: {}", err.message());
    }
    ended->store(true);
  });
  // Readiness is announced after this returns: give the listener a moment to bind, so that the
  // port accepts connections by then (a failed listen has been logged by then instead).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_->Port() == 0 && !ended->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (storage_ && storage_->IsConnected()) {
    if (Error e = storage_->StartKeyIndex(); e.failed()) {
      LOGF("[API] Warning: failed to start the file key index: {}", e.message());
    }
  }
  if (watchersPoller_) {
    if (Error e = watchersPoller_->Start(); e.failed()) {
      LOGF("[API] Warning: failed to start watchers poller: {}", e.message());
    }
  }
  if (mountPoller_) {
    if (Error err = mountPoller_->Start(); err.failed()) {
      LOGF("[API] Warning: failed to start mount poller: {}", err.message());
    }
  }
  startMetaPublisher();
  return Ok();
}

void Server::startMetaPublisher() {
  if (!storageReady(storage_) || metaPublisher_.load()) return;
  ownedMetaPublisher_ = events::MetaPublisher::NewMetaPublisher(storage_->GetRedisClient());
  metaPublisher_.store(ownedMetaPublisher_.get());
  Error err = ownedMetaPublisher_->Start();
  if (err.failed()) {
    LOGF("[API] Warning: failed to start meta publisher: {}", err.message());
    return;
  }
  republishThread_ = std::thread([this] {
    auto [count, rerr] = RepublishMetadata();
    if (rerr.failed()) {
      LOGF("[API] Warning: failed to republish metadata on startup: {}", rerr.message());
    } else {
      LOGF("[API] Republished {} metadata events on startup", count);
    }
  });
}

void Server::stopMetaPublisher() {
  if (auto* p = metaPublisher_.load()) {
    Error err = p->Stop();  // also ends a republish at its next batch
    if (err.failed()) LOGF("[API] Warning: failed to stop meta publisher: {}", err.message());
  }
  if (republishThread_.joinable()) republishThread_.join();
}

Error Server::Stop() {
  if (watchersPoller_) watchersPoller_->Stop();
  if (mountPoller_) mountPoller_->Stop();
  // Requests waiting for the mount agent give up, so they end within the grace period below.
  if (mountsManager_) mountsManager_->Close();
  stopMetaPublisher();
  if (!server_) return Ok();
  LOGF("[API] Stopping HTTP server...");
  Error err = server_->Shutdown(std::chrono::seconds(10));
  if (serveThread_.joinable()) serveThread_.join();
  if (storage_) storage_->StopKeyIndex();
  return err;
}

std::pair<int64_t, Error> Server::RepublishMetadata() {
  auto* publisher = metaPublisher_.load();
  if (!publisher) return {0, Error("meta publisher not initialized")};
  if (!storageReady(storage_)) return {0, Error("storage not connected")};
  return publisher->RepublishAllMetadata([this]() -> Result<events::RepublishSource> {
    auto ids = storage_->GetAllHashIDs();
    if (!ids.ok()) return ids.error();
    // One pass over the key space gives the entries of reading every id's map, in linear time.
    return events::KeySpaceSource(storage_->GetRedisClient(), std::move(*ids));
  });
}

void Server::handleHealth(W& w, R&) {
  bool healthy = storage_ && storage_->Health();
  json::Writer j;
  j.BeginObject()
      .Field("status", healthy ? "ok" : "degraded")
      .Field("redis", healthy)
      .Field("timestamp", timefmt::RFC3339(std::chrono::system_clock::now()));
  writeLeaderField(j, leaderProvider_);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleStatus(W& w, R&) {
  int64_t fileCount = 0;
  if (storageReady(storage_)) {
    auto n = storage_->CountHashIDs();
    if (n.ok()) fileCount = *n;
  }
  bool healthy = storage_ && storage_->Health();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 kProcessStart);
  json::Writer j;
  j.BeginObject()
      .Field("status", healthy ? "ok" : "degraded")
      .Field("redis", healthy)
      .Field("serviceName", config_.ServiceName)
      .Field("version", config_.ServiceVersion)
      .Field("uptimeSeconds", static_cast<int64_t>(uptime.count()))
      .Field("fileCount", fileCount);
  writeLeaderField(j, leaderProvider_);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
