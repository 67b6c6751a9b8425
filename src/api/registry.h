#pragma once

#include "http/handler.h"
#include "http/router.h"

namespace ondrel::discovery {
class Service;
class Cleaner;
}  // namespace ondrel::discovery

namespace ondrel::api {

// The service-registry endpoints under /services (and /api/services), over the registration
// and the dead-service cleaner (either may be null: not built or not started).
class RegistryHandlers {
 public:
  RegistryHandlers(discovery::Service* discovery, discovery::Cleaner* cleaner)
      : discovery_(discovery), cleaner_(cleaner) {}

  // Registers the routes in their order.
  void RegisterRoutes(http::Router& router);

 private:
  using W = http::ResponseWriter;
  using R = http::Request;
  void handleListServices(W& w, R& r);
  void handleCleanupStats(W& w, R& r);
  void handleGetService(W& w, R& r);

  discovery::Service* const discovery_;
  discovery::Cleaner* const cleaner_;
};

}  // namespace ondrel::api
