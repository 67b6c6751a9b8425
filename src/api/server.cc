#include "api/server.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "api/event_stream.h"
#include "api/files.h"
#include "api/instance.h"
#include "api/kv.h"
#include "api/meta_handlers.h"
#include "api/metadata.h"
#include "api/mounts.h"
#include "api/openapi.h"
#include "api/registry.h"
#include "base/cores.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "events/meta_publisher.h"
#include "http/server.h"
#include "metrics/requests.h"
#include "mounts/manager.h"
#include "mounts/poller.h"
#include "storage/client.h"
#include "stream/hub.h"
#include "ui/handler.h"
#include "watcher/dispatcher.h"
#include "watcher/handlers.h"
#include "watcher/watcher.h"
#include "watchers/handlers.h"
#include "watchers/manager.h"
#include "watchers/poller.h"
#include "webdav/handler.h"

namespace ondrel::api {
namespace {

constexpr std::string_view kLogTag = "[API]";
constexpr auto kShutdownGrace = std::chrono::seconds(10);

http::HandlerFunc logging(http::HandlerFunc next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    auto took = std::chrono::steady_clock::now() - start;
    // The line of every request: built in a buffer of the thread (nothing below waits, so no
    // other request of the thread uses it meanwhile).
    thread_local std::string line;
    line.assign(kLogTag);
    line.push_back(' ');
    line += r.method;
    line.push_back(' ');
    text::AppendEscapeControl(line, r.path);
    line.push_back(' ');
    timefmt::AppendDuration(line, took);
    log::Write(__FILE__, __LINE__, line);
  };
}

// The request log as REQUEST_LOG_EVERY sets it: the logging middleware on every request (1), on
// one in `every` of each I/O thread's requests (more), or on none (0 or less).
http::Middleware requestLog(int64_t every) {
  return [every](http::HandlerFunc next) -> http::HandlerFunc {
    if (every <= 0) return next;
    if (every == 1) return logging(std::move(next));
    return [every = static_cast<uint64_t>(every), plain = next, logged = logging(next)](
               http::ResponseWriter& w, http::Request& r) {
      thread_local uint64_t seen = 0;
      (seen++ % every == 0 ? logged : plain)(w, r);
    };
  };
}

http::HandlerFunc cors(http::HandlerFunc next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.header();
    // The headers are set before `next` runs, because a handler that has sent its status can no
    // longer add any.
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type");
    // A browser's preflight ends here: OPTIONS /api/kv/keys gets an empty 200. OPTIONS /webdav/a
    // goes on to the handler, since WebDAV clients use that method to learn what the server
    // supports.
    if (r.method == "OPTIONS" && r.path.rfind("/webdav", 0) != 0) {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace

Server::Server(const config::Config& config, storage::Client* storage)
    : config_(config), storage_(storage) {
  components_.Add([this] { return startServing(); }, [this] { stopServing(); });
  components_.Add([this] { return startTasks(); }, [this] { stopTasks(); });
}

Server::~Server() { components_.Stop(); }

std::unique_ptr<Server> Server::NewServer(const config::Config& config,
                                          leader::LeaderInfoProvider* leaderProvider,
                                          discovery::Service* discovery,
                                          discovery::Cleaner* cleaner, storage::Client* storage) {
  std::unique_ptr<Server> s(new Server(config, storage));
  if (config.EnableFileWatcher) s->buildFileWatching();
  s->buildMounts();
  s->webdavHandler_ = webdav::Handler::NewHandler(config);
  s->instanceHandlers_ = std::make_unique<InstanceHandlers>(config, leaderProvider, storage);
  s->metadataHandlers_ = std::make_unique<MetadataHandlers>(storage);
  s->kvHandlers_ = std::make_unique<KVHandlers>(storage);
  s->metaHandlers_ = std::make_unique<MetaHandlers>(config, storage);
  s->fileHandlers_ = std::make_unique<FileHandlers>(config, storage);
  s->registryHandlers_ = std::make_unique<RegistryHandlers>(discovery, cleaner);
  if (storage) {
    s->eventHub_ = std::make_unique<stream::Hub>(
        [storage]() -> std::shared_ptr<redis::Pool> {
          return storageReady(storage) ? storage->GetRedisClient() : nullptr;
        },
        config.EnableFileWatcher);
  }
  s->eventStreamHandlers_ = std::make_unique<EventStreamHandlers>(s->eventHub_.get());
  s->registerRoutes();
  s->buildMetrics();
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
    LOGF("{} Warning: failed to initialize watchers manager: {}", kLogTag,
         manager.error().message());
    return;
  }
  watchersManager_ = std::move(manager.value());
  watchersPoller_ =
      watchers::Poller::NewPoller(*watchersManager_, *fileWatcher_, *watcherDispatcher_);
  watchersHandlers_ = std::make_unique<watchers::Handlers>(*watchersManager_, *watchersPoller_,
                                                           [this] { return RepublishMetadata(); });
}

void Server::buildMounts() {
  // The scan function of mounts: the file watcher's mount scan, absent without it.
  mounts::ScanFunc mountScan = mountScan_;
  auto mm = mounts::Manager::NewManager(config_);
  if (mm.failed()) {
    LOGF("{} Warning: failed to initialize mounts manager: {}", kLogTag, mm.error().message());
    return;
  }
  mountsManager_ = std::move(*mm);
  mountsHandlers_ = std::make_unique<MountsHandlers>(*mountsManager_, mountScan);
  mountPoller_ = mounts::Poller::NewPoller(*mountsManager_, mountScan);
  mountsManager_->SetPoller(mountPoller_.get());
}

void Server::registerRoutes() {
  auto& rt = router_;
  instanceHandlers_->RegisterRoutes(rt);
  RegisterOpenAPIRoute(rt);
  metadataHandlers_->RegisterRoutes(rt);
  kvHandlers_->RegisterRoutes(rt);
  metaHandlers_->RegisterRoutes(rt);
  fileHandlers_->RegisterRoutes(rt);
  registryHandlers_->RegisterRoutes(rt);
  rt.Handle("/metrics", {"GET"},
            [this](http::ResponseWriter& w, http::Request& r) { handleMetrics(w, r); });

  if (mountsHandlers_) {
    mountsHandlers_->RegisterRoutes(rt);
    LOGF("{} Mount management routes registered at /api/mounts/*", kLogTag);
  }

  LOGF("{} Metadata Editor routes registered at /api/metadata/*", kLogTag);
  LOGF("{} KV Browser routes registered at /api/kv/*", kLogTag);

  if (watcherHandlers_) {
    watcherHandlers_->RegisterRoutes(rt);
    LOGF("{} File watcher routes registered at /api/events/*, /api/scan/*", kLogTag);
  }
  if (watchersHandlers_) {
    watchersHandlers_->RegisterRoutes(rt);
    LOGF("{} Watchers management routes registered at /api/watchers/*", kLogTag);
  }
  eventStreamHandlers_->RegisterRoutes(rt);
  if (webdavHandler_) {
    auto dav = [h = webdavHandler_.get()](http::ResponseWriter& w, http::Request& r) {
      h->ServeHTTP(w, r);
    };
    rt.HandlePrefix("/webdav/", dav);
    rt.HandlePrefix("/webdav", dav);
    LOGF("{} WebDAV routes registered at /webdav/*", kLogTag);
  }
  // The operator console: static files only, served under /ui/.
  ui::RegisterRoutes(rt);

  rt.Use(requestLog(config_.RequestLogEvery));
  rt.Use(cors);
}

Error Server::Start() { return components_.Start(); }

int Server::Port() const {
  const http::Server* s = listening_.load();
  return s ? s->Port() : 0;
}

Error Server::Stop() {
  components_.Stop();
  return std::exchange(shutdownErr_, Ok());
}

Error Server::startServing() {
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
  opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
    const auto began = std::chrono::steady_clock::now();
    router_.Serve(w, r);
    countRequest(r, w.Status(), began);
  };
  server_ = std::make_unique<http::Server>(std::move(opts));
  LOGF("{} Starting HTTP server on {}", kLogTag, addr);
  // Readiness is announced after this returns: the port accepts connections by then.
  if (Error err = server_->Start(); err.failed()) {
    server_.reset();
    return err;
  }
  listening_.store(server_.get());
  startKeyIndex();
  return Ok();
}

void Server::startKeyIndex() {
  if (!storageReady(storage_)) return;
  std::shared_ptr<redis::Pool> client = storage_->GetRedisClient();
  // One keyspace subscription feeds both the key index and the publisher. A storage client whose
  // index started before (tests run several servers over one) keeps its consumer: this
  // publisher then subscribes on its own.
  events::MetaPublisherOptions shared;
  shared.subscribe = false;
  shared.settle = [storage = storage_](std::chrono::steady_clock::time_point deadline) {
    return storage->SettleKeyspace(deadline);
  };
  auto publisher = events::MetaPublisher::NewMetaPublisher(client, shared);
  events::MetaPublisher* p = publisher.get();
  const bool fed = storage_->SetKeyspaceConsumer({
      .onMessages = [p](std::vector<redis::Notification>& batch) { p->OnNotifications(batch); },
      .onSubscribed = [p] { p->OnSubscribed(); },
      .onLost = [p](const Error& cause) { p->OnLost(cause); },
  });
  Error started = storage_->StartKeyIndex();
  if (started.failed()) {
    LOGF("{} Warning: failed to start the file key index: {}", kLogTag, started.message());
  }
  if (!fed || started.failed()) {
    if (fed) (void)storage_->SetKeyspaceConsumer({});
    publisher = events::MetaPublisher::NewMetaPublisher(client);
  }
  ownedMetaPublisher_ = std::move(publisher);
}

void Server::stopServing() {
  LOGF("{} Stopping HTTP server...", kLogTag);
  shutdownErr_ = server_->Shutdown(kShutdownGrace);
  if (storage_) storage_->StopKeyIndex();
}

Error Server::startTasks() {
  if (watchersPoller_) {
    if (Error e = watchersPoller_->Start(); e.failed()) {
      LOGF("{} Warning: failed to start watchers poller: {}", kLogTag, e.message());
    }
  }
  if (mountPoller_) {
    if (Error err = mountPoller_->Start(); err.failed()) {
      LOGF("{} Warning: failed to start mount poller: {}", kLogTag, err.message());
    }
  }
  startMetaPublisher();
  if (eventHub_) {
    if (Error err = eventHub_->Start(); err.failed()) {
      LOGF("{} Warning: failed to start the event stream: {}", kLogTag, err.message());
    }
  }
  return Ok();
}

void Server::stopTasks() {
  if (eventHub_) eventHub_->Stop();  // every event stream ends now
  if (watchersPoller_) watchersPoller_->Stop();
  if (mountPoller_) mountPoller_->Stop();
  // Requests waiting for the mount agent give up, so they end within the grace period of the
  // HTTP server's shut-down that follows.
  if (mountsManager_) mountsManager_->Close();
  stopMetaPublisher();
}

void Server::startMetaPublisher() {
  if (!ownedMetaPublisher_ || metaPublisher_.load()) return;
  metaPublisher_.store(ownedMetaPublisher_.get());
  Error err = ownedMetaPublisher_->Start();
  if (err.failed()) {
    LOGF("{} Warning: failed to start meta publisher: {}", kLogTag, err.message());
    return;
  }
  republishThread_ = std::thread([this] {
    Result<int64_t> count = RepublishMetadata();
    if (count.failed()) {
      LOGF("{} Warning: failed to republish metadata on startup: {}", kLogTag,
           count.error().message());
    } else {
      LOGF("{} Republished {} metadata events on startup", kLogTag, *count);
    }
  });
}

void Server::stopMetaPublisher() {
  if (auto* p = metaPublisher_.load()) {
    Error err = p->Stop();  // also ends a republish at its next batch
    if (err.failed()) {
      LOGF("{} Warning: failed to stop meta publisher: {}", kLogTag, err.message());
    }
  }
  if (republishThread_.joinable()) republishThread_.join();
}

Result<int64_t> Server::RepublishMetadata() {
  auto* publisher = metaPublisher_.load();
  if (!publisher) return Error("meta publisher not initialized");
  if (!storageReady(storage_)) return Error::Unavailable("storage not connected");
  return publisher->RepublishAllMetadata([this]() -> Result<events::RepublishSource> {
    auto ids = storage_->GetAllHashIDs();
    if (!ids.ok()) return ids.error();
    // One pass over the key space gives the entries of reading every id's map, in linear
    // time.
    return events::KeySpaceSource(storage_->GetRedisClient(), std::move(*ids));
  });
}

}  // namespace ondrel::api
