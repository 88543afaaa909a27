// The HTML pages: the paste page and its unlock form, the new-paste, history and settings pages,
// the can page, and the embedded /static/ tree.
//
// One instance exists, built at start and only read afterwards; handlers run on any number of
// threads at once, and the store, the limiter and the markup cache synchronise themselves.
#pragma once

#include "api/services.h"
#include "http/request.h"
#include "http/response.h"

namespace vorlane {

class PageHandlers {
 public:
  explicit PageHandlers(Services s) : store(s.store) {}

  void handlePasteView(http::ResponseWriter& w, http::Request& r);
  void handleNewPage(http::ResponseWriter& w, http::Request& r);
  void handleHistoryPage(http::ResponseWriter& w, http::Request& r);
  void handleSettingsPage(http::ResponseWriter& w, http::Request& r);
  void handleCanPage(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store;
};

// Serves the embedded /static/ tree.
void staticHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace vorlane
