/*
 * Hands out one constant JSON text, as a view to callers in the process and as the body of a GET
 * route.
 */
#include "api/openapi.h"

namespace ondrel::api {

extern const std::string_view kOpenAPIJSON;  // generated from api/openapi.json

std::string_view OpenAPIDescription() { return kOpenAPIJSON; }

void RegisterOpenAPIRoute(http::Router& rt) {
  rt.Handle("/api/openapi.json", {"GET"}, [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(kOpenAPIJSON);
  });
}

}  // namespace ondrel::api
