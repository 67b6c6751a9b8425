#pragma once

// The OpenAPI description of the HTTP interface: api/openapi.json of the repository, compiled
// into the binary and served as it stands at GET /api/openapi.json.

#include <string_view>

#include "http/router.h"

namespace ondrel::api {

// The description's bytes, exactly as in the repository.
std::string_view OpenAPIDescription();

// GET /api/openapi.json: the description as application/json.
void RegisterOpenAPIRoute(http::Router& rt);

}  // namespace ondrel::api
