#include "api/server.h"

namespace ondrel::api {

void Server::handleKVInfo(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVKeys(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVTree(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVSearch(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVFind(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVValueGet(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVValuePut(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVValueDelete(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleKVGetKey(W& w, R&) { writeError(w, 503, "not implemented"); }

}  // namespace ondrel::api
