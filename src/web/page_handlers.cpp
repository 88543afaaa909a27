// The page handlers of the new-paste, history, settings and can pages, and the static route.
#include "web/page_handlers.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "api/access.h"
#include "api/rate_limit.h"
#include "api/storage_failure.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "web/can_page.h"
#include "web/embedded.h"
#include "web/templates.h"

namespace vorlane {

void PageHandlers::handleNewPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui, "new.html", PageData().text("Page", "new"));
}

void PageHandlers::handleHistoryPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui, "history.html", PageData().text("Page", "history"));
}

void PageHandlers::handleSettingsPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui, "settings.html", PageData().text("Page", "settings"));
}

void PageHandlers::handleCanPage(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /can/{id}";
  if (auto wait = lookupWait(cfg.limits, r)) return writeRateLimited(w, *wait);
  auto can = store.GetCan(r.param("id"));
  // A failed lookup reads as no can, unless the engine is unavailable.
  if (!can) return writePlainStoreErr(w, kRoute, can.error(), 404, "404 page not found");
  if (!*can) {
    chargeMiss(cfg.limits, r);
    return http::writePlainError(w, 404, "404 page not found");
  }
  // The page counts no views.
  if (isExpired((*can)->ExpiresAt, cfg.clock.unixSeconds())) {
    return http::writePlainError(w, 404, "can expired");
  }
  const Opening opening = openWithLimits(cfg.limits, (*can)->PasswordHash, (*can)->ID, r);
  if (writeUnopened(w, opening, UnopenedAs::kPlain)) return;
  auto items = store.ListCanItems((*can)->ID);
  if (!items) {
    // Items that cannot be read show as none, unless the engine is unavailable.
    if (items.error().kind == Error::Kind::kUnavailable) {
      return writePlainStoreErr(w, kRoute, items.error(), 503, "storage unavailable");
    }
    logStoreFailure(kRoute, 200, items.error());
  }
  renderPage(w, ui, "can.html", canPageData(**can, items ? *items : std::vector<PasteRow>{}));
}

namespace {

const http::StaticFiles& staticFiles() {
  static const http::StaticFiles kServer = [] {
    constexpr std::string_view kFolder = "static/";
    std::vector<std::pair<std::string_view, std::string_view>> files;
    for (const auto& f : embedded::files()) {
      if (f.path.starts_with(kFolder)) files.emplace_back(f.path.substr(kFolder.size()), f.data);
    }
    return http::StaticFiles("/static/", files);
  }();
  return kServer;
}

}  // namespace

void staticHandler(http::ResponseWriter& w, http::Request& r) { staticFiles().serve(w, r); }

void faviconHandler(http::ResponseWriter& w, http::Request& r) {
  staticFiles().serveFile(w, r, "favicon.svg");
}

}  // namespace vorlane
