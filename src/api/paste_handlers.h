// The paste endpoints: create, JSON read, raw read, soft and hard delete, and the public listing.
//
// One instance exists, built at start and only read afterwards; handlers run on any number of
// threads at once, and the store and the limiter they are given synchronise themselves.
#pragma once

#include "api/services.h"
#include "http/request.h"
#include "http/response.h"

namespace vorlane {

class PasteHandlers {
 public:
  explicit PasteHandlers(Services s) : store(s.store), cfg(s) {}

  // Each answers one request as its route describes; failures are answered, never returned.
  void handleCreatePaste(http::ResponseWriter& w, http::Request& r);
  void handleGetPaste(http::ResponseWriter& w, http::Request& r);
  void handleDeletePaste(http::ResponseWriter& w, http::Request& r);
  void handleRedeemDeletion(http::ResponseWriter& w, http::Request& r);
  void handleListPublic(http::ResponseWriter& w, http::Request& r);
  void handleRaw(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store;
  const Services cfg;
};

}  // namespace vorlane
