// The service registry as the instance sees it: the registered services and the cleaner's
// statistics.

#include "api/registry.h"

#include <string>

#include "api/common.h"
#include "discovery/cleaner.h"
#include "discovery/service.h"
#include "http/reply.h"
#include "json/writer.h"

namespace ondrel::api {

void RegistryHandlers::RegisterRoutes(http::Router& rt) {
  // The registered lambda holds `this` and the member pointer, so the object must stay alive as
  // long as the router serves these routes.
  auto on = [this, &rt](const char* path, const char* method, void (RegistryHandlers::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/services", "GET", &RegistryHandlers::handleListServices);
  on("/api/services", "GET", &RegistryHandlers::handleListServices);
  on("/services/cleanup/stats", "GET", &RegistryHandlers::handleCleanupStats);
  on("/services/{name}", "GET", &RegistryHandlers::handleGetService);
}

void RegistryHandlers::handleListServices(W& w, R& r) {
  // Without a registration the route still exists but answers 503, which keeps it apart from an
  // empty registry: that gives 200 with a count of 0.
  if (!discovery_) return writeError(w, 503, "discovery not initialized");
  auto services = discovery_->DiscoverAll();
  if (services.failed()) return http::ReplyError(w, 500, services.error());
  std::string current = r.query.Get("current");
  json::Writer j;
  j.BeginObject().Field("count", static_cast<int64_t>(services->size()));
  // The parameter is only echoed, it filters nothing: ?current=web adds "current":"web", and the
  // count and list still cover all discovered services.
  if (!current.empty()) j.Field("current", current);
  j.Key("services").BeginArray();
  for (const auto& s : *services) discovery::WriteJSON(j, s);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void RegistryHandlers::handleCleanupStats(W& w, R&) {
  if (!cleaner_) return writeError(w, 503, "cleaner not initialized");
  json::Writer j;
  discovery::WriteJSON(j, cleaner_->Stats());
  writeJSON(w, 200, j.str());
}

void RegistryHandlers::handleGetService(W& w, R& r) {
  std::string name = r.Var("name");
  // The name is checked first, so an empty one gets 400 even when discovery is missing.
  if (name.empty()) return writeError(w, 400, "service name is required");
  if (!discovery_) return writeError(w, 503, "discovery not initialized");
  auto info = discovery_->Discover(name);
  if (info.failed()) return http::ReplyError(w, 500, info.error());
  // A good result with an empty optional means no such service; only a failed lookup is a 500.
  if (!info->has_value()) return writeError(w, 404, "service not found");
  json::Writer j;
  discovery::WriteJSON(j, **info);
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
