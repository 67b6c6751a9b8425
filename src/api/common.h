#pragma once

// What every handler set of the API shares: its JSON replies, the storage check that precedes
// a storage call, and the reading of a JSON request body.

#include <string_view>

#include "base/result.h"
#include "http/handler.h"

namespace ondrel::storage {
class Client;
}
namespace boost::json {
class value;
}

namespace ondrel::api {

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

}  // namespace ondrel::api
