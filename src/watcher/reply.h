#pragma once

#include <string_view>

#include "http/handler.h"

namespace ondrel::watcher {

// The service's JSON replies (http::JSONReply, http::JSONError) under the names the handlers use.
inline void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  http::JSONReply(w, status, body);
}
inline void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  http::JSONError(w, status, message);
}

}  // namespace ondrel::watcher
