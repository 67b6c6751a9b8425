#include "api/server.h"

namespace ondrel::api {

void Server::handleGetHashIds(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleListMetadata(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleSearchMetadata(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleBatchUpdate(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleClearMetadata(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleMetadataGetProperty(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleMetadataUpdateProperty(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleGetMetadataByHashId(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleUpdateMetadataByHashId(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleDeleteMetadataByHashId(W& w, R&) { writeError(w, 503, "not implemented"); }

}  // namespace ondrel::api
