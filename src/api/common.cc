/*
 * Guards storage-backed handlers and parses request bodies through a read callback; when
 * requireStorage returns false the 503 is already written, so the handler must simply return.
 */
#include "api/common.h"

#include "json/read.h"
#include "storage/client.h"

namespace ondrel::api {

bool storageReady(const storage::Client* s) { return s != nullptr && s->IsConnected(); }

bool requireStorage(http::ResponseWriter& w, const storage::Client* s) {
  if (storageReady(s)) return true;
  writeError(w, 503, "storage not connected");
  return false;
}

Result<boost::json::value> readJSONBody(http::Request& r) {
  return json::ParseFirst([&r](char* buf, size_t n) { return r.body->Read(buf, n); });
}

}  // namespace ondrel::api
