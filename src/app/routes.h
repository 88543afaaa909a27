// The service's HTTP face: `apiServer`, which holds the settings and every handler group, gives
// each group the services it works with, and builds the route table in `routes`.
//
// One apiServer exists; it is built at start and only read afterwards, so handlers run on any
// number of threads at once. Shared mutable state lives in the Store, the limiter and the markup
// cache, which synchronise themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "api/can_archive_handler.h"
#include "api/can_handlers.h"
#include "api/guess_handler.h"
#include "api/health_handler.h"
#include "api/paste_handlers.h"
#include "api/report_handler.h"
#include "api/terminal_upload.h"
#include "app/config.h"
#include "http/router.h"
#include "service/services.h"
#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/page_handlers.h"
#include "web/templates.h"

namespace vorlane {

class apiServer {
 public:
  // The handlers work with `services` (whose store and clock must be those the store was opened
  // with), `ui` and `markup`, all of which must outlive the server.
  apiServer(Services services, const WebUI& ui, MarkupCache& markup, Config c);

  // The root handler: recovery, the 30-second deadline, the API under /api, the pages, and the
  // JSON not-found answer (the error page, as on the page routes, for clients that ask for HTML).
  // Built once; read-only afterwards.
  std::shared_ptr<http::Router> routes();

  // Largest body accepted by the JSON endpoints that take paste text: enough for content of
  // MaxTextBytes bytes written entirely in escapes, plus room for the other keys.
  int64_t jsonBodyLimit() const;
  // Largest streamed can upload.
  int64_t canBodyLimit() const;
  // Largest terminal upload: a can's, or a raw paste of MaxTextBytes with a byte to spare.
  int64_t uploadBodyLimit() const;

  Store& store;
  const Config cfg;

 private:
  PasteHandlers pastes_;
  CanHandlers cans_;
  CanArchiveHandler archives_;
  TerminalUpload upload_;
  GuessHandler guess_;
  ReportHandler reports_;
  HealthHandler health_;
  PageHandlers pages_;
  const WebUI& ui_;
  TakedownList* takedowns_;
};

}  // namespace vorlane
