// The HTML pages: the paste page and its unlock form, the new-paste, history and settings pages,
// the can page, the list of what this browser made, the delete form, and the embedded /static/
// tree.
//
// One instance exists, built at start and only read afterwards; handlers run on any number of
// threads at once, and the store, the limiter and the markup cache they are given synchronise
// themselves (the template set is immutable).
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "service/services.h"
#include "web/markup_cache.h"
#include "web/templates.h"

namespace vorlane {

// What the page handlers are given beyond the API's services: the template set they render with
// and the cache of highlighted markup. Both must outlive the handlers.
struct PageServices {
  Services core;
  const WebUI& templates;
  MarkupCache& markup;
};

class PageHandlers {
 public:
  explicit PageHandlers(PageServices s)
      : store_(s.core.store), cfg_(s.core), ui_(s.templates), markup_(s.markup) {}

  // Each answers one request as its route describes; failures are answered, never returned.
  void handlePasteView(http::ResponseWriter& w, http::Request& r);
  void handleNewPage(http::ResponseWriter& w, http::Request& r);
  void handleHistoryPage(http::ResponseWriter& w, http::Request& r);
  void handleSettingsPage(http::ResponseWriter& w, http::Request& r);
  void handleCanPage(http::ResponseWriter& w, http::Request& r);
  void handleMinePage(http::ResponseWriter& w, http::Request& r);
  // GET /delete: the form, its id field filled from the query's "id" (never a token).
  void handleDeletePage(http::ResponseWriter& w, http::Request& r);
  // POST /delete: deletes what the form's "id" names when its "token" (read from the body only,
  // and never written back or logged) is its deletion token; the form again, saying what
  // happened, with the status the API would answer.
  void handleDeleteForm(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store_;
  const Services cfg_;
  const WebUI& ui_;
  MarkupCache& markup_;
};

// Serves the embedded /static/ tree.
void staticHandler(http::ResponseWriter& w, http::Request& r);
// Serves the site's icon, static/favicon.svg, at the address browsers ask for by themselves.
void faviconHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace vorlane
