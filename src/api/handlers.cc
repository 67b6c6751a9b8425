#include "api/server.h"

namespace ondrel::api {

void Server::handleGetMeta(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handlePutMeta(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handlePatchMeta(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleDeleteMeta(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleListMeta(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleAddToSet(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleGetProperty(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handlePutProperty(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleDeleteProperty(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleGetDataPath(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleHeadData(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleGetFileByCID(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleComputeFileCID(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleLeader(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleURLs(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleListServices(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleCleanupStats(W& w, R&) { writeError(w, 503, "not implemented"); }
void Server::handleGetService(W& w, R&) { writeError(w, 503, "not implemented"); }

}  // namespace ondrel::api
