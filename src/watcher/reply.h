#pragma once

#include <string_view>

#include "http/handler.h"

namespace ondrel::watcher {

// Sets Content-Type application/json, writes `status`, then `body` (one compact JSON value)
// and one line feed. A failed body write is ignored.
void writeJSON(http::ResponseWriter& w, int status, std::string_view body);
// writeJSON of {"error": <reason phrase of status>, "message": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace ondrel::watcher
