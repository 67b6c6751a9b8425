#pragma once

// The composition root of the running service: builds the components that the process entry
// does not hand in (file watching, watchers, mounts, WebDAV, the metadata event publisher), the
// handler sets and the route table with its middleware, and starts and stops them in one
// ordered list.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "api/common.h"
#include "api/instance.h"
#include "base/component.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/router.h"
#include "metrics/registry.h"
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
namespace ondrel::stream {
class Hub;
}
namespace ondrel::metrics {
class RequestMetrics;
}

namespace ondrel::api {

class InstanceHandlers;
class MetadataHandlers;
class KVHandlers;
class MetaHandlers;
class FileHandlers;
class RegistryHandlers;
class MountsHandlers;
class EventStreamHandlers;

// The API server: owns the components of the running service other than those the process
// entry hands in, registers every route and runs the HTTP server.
class Server {
 public:
  // Any of the references may be null (a component that was not built).
  static std::unique_ptr<Server> NewServer(const config::Config& config,
                                           leader::LeaderInfoProvider* leaderProvider,
                                           discovery::Service* discovery,
                                           discovery::Cleaner* cleaner, storage::Client* storage);
  ~Server();  // Stop

  // Listens, then starts the key index, the pollers and the metadata event publisher. The
  // listen error when the address cannot be bound; nothing is left running then.
  Error Start();
  // Stops the pollers and the publisher, then the HTTP server with a 10 s grace for running
  // requests ("context deadline exceeded" when that ran out), then the key index.
  Error Stop();
  // The port it listens on once Start succeeded (the one the system chose for port 0); 0
  // before.
  int Port() const;
  // Number of property events published; "meta publisher not initialized" while there is no
  // publisher, "storage not connected" when storage is not connected.
  Result<int64_t> RepublishMetadata();

  // The router with every route and middleware, for running requests in-process.
  const http::Router& router() const { return router_; }
  // The scanner's ScanMountPath bound to it; empty when the file watcher is not built.
  const watcher::ScanFunc& MountScan() const { return mountScan_; }
  // What GET /metrics scrapes. A component built later adds its collector here (and removes it
  // before it goes).
  metrics::Registry& Metrics() { return metrics_; }

 private:
  Server(const config::Config& config, storage::Client* storage);
  void registerRoutes();
  // The file-watching components, when EnableFileWatcher is true.
  void buildFileWatching();
  // The mounts components; none when the store cannot be created.
  void buildMounts();

  // The two parts of the lifecycle. Serving: the HTTP server, the key index and with it the
  // publisher's feed; its Stop shuts the HTTP server, then the key index. Tasks: the pollers and
  // the publisher, started and stopped in that order; its Stop also ends waits for the mount
  // agent, so that requests doing them end within the HTTP server's grace period.
  Error startServing();
  void stopServing();
  Error startTasks();
  void stopTasks();
  // The publisher fed by the key index's subscription, or by one of its own when the index
  // cannot start.
  void startKeyIndex();
  void startMetaPublisher();
  void stopMetaPublisher();
  // The request counters over the finished route table and the collectors of every component
  // (api/metrics.cc).
  void buildMetrics();
  void handleMetrics(http::ResponseWriter& w, http::Request& r);
  // Counts a request the router answered (`began`: before routing).
  void countRequest(const http::Request& r, int status,
                    std::chrono::steady_clock::time_point began);

  const config::Config& config_;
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
  std::unique_ptr<InstanceHandlers> instanceHandlers_;
  std::unique_ptr<MetadataHandlers> metadataHandlers_;
  std::unique_ptr<KVHandlers> kvHandlers_;
  std::unique_ptr<MetaHandlers> metaHandlers_;
  std::unique_ptr<FileHandlers> fileHandlers_;
  std::unique_ptr<RegistryHandlers> registryHandlers_;
  // The event stream: built with storage, started after the publisher and stopped before it, so
  // that its subscribers end before the HTTP server's shut-down waits for requests.
  std::unique_ptr<stream::Hub> eventHub_;
  std::unique_ptr<EventStreamHandlers> eventStreamHandlers_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::atomic<http::Server*> listening_{nullptr};  // server_ once it serves, for the collectors
  metrics::Registry metrics_;
  std::unique_ptr<metrics::RequestMetrics> requestMetrics_;
  std::vector<size_t> routeSlots_;  // router index -> the route's slot in requestMetrics_
  // Built by Start before the key index, which may feed it; started by Start after the pollers.
  // Request tasks read it through the atomic, set when it starts.
  std::unique_ptr<events::MetaPublisher> ownedMetaPublisher_;
  std::atomic<events::MetaPublisher*> metaPublisher_{nullptr};
  std::thread republishThread_;  // the start-up republish
  Error shutdownErr_;            // what the HTTP server's shut-down returned
  // Started in order, stopped in reverse; the objects above outlive it (it is stopped by Stop
  // or the destructor before any of them goes).
  ComponentList components_;
};

}  // namespace ondrel::api
