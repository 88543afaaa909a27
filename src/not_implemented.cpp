// Handlers whose features have not been built yet answer 501 with a JSON error, so the route
// table is complete from the start. Each line goes when its handler lands.
#include "server.h"

namespace vorlane {
namespace {

void notImplemented(http::ResponseWriter& w) { writeErr(w, 501, "not implemented"); }

}  // namespace

void apiServer::handleCanPage(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace vorlane
