// The page handlers of the new-paste, history, settings and can pages, and the static route.
#include "web/page_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply.h"
#include "http/static_files.h"
#include "language/registry.h"
#include "service/access.h"
#include "service/creation_checks.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "text/escape.h"
#include "web/can_page.h"
#include "web/embedded.h"
#include "web/paste_page.h"
#include "web/templates.h"

namespace vorlane {

namespace {

// The frame of a page that shows no paste: its name for the navigation, its title and its
// description.
PageData sitePage(std::string_view page, std::string_view title, std::string_view description) {
  PageData d;
  d.text("Page", std::string(page))
      .text("PageTitle", fmt::format("{} · {}", title, kSiteName))
      .text("PageDescription", std::string(description));
  return d;
}

// The new page's language options, one line each in the registry's order: the key as value and
// label, and the title a guessed text takes as data-title (read by the page's script, which
// holds no template values: the Content-Security-Policy names its hash).
const std::string& languageOptions() {
  static const std::string* options = [] {
    auto* out = new std::string();
    for (const LanguageEntry& e : languages()) {
      if (!e.onPage) continue;
      if (!out->empty()) out->append("\n          ");
      out->append("<option value=\"");
      text::appendEscaped<text::kHtmlEscapes>(*out, e.key);
      out->append("\"");
      if (!e.title.empty()) {
        out->append(" data-title=\"");
        text::appendEscaped<text::kHtmlEscapes>(*out, e.title);
        out->append("\"");
      }
      out->append(">");
      text::appendEscaped<text::kHtmlEscapes>(*out, e.key);
      out->append("</option>");
    }
    return out;
  }();
  return *options;
}

}  // namespace

namespace {

// The longest lifetime the pages offer, in seconds; empty when there is no bound.
std::string maxExpiry(const ExpiryPolicy& p) {
  return p.maxSeconds ? std::to_string(*p.maxSeconds) : std::string();
}

}  // namespace

void PageHandlers::handleNewPage(http::ResponseWriter& w, http::Request&) {
  renderPage(
      w, ui, "new.html",
      sitePage("new", "New paste", "Share code or text: paste it, pick an expiry, and get a link.")
          .text("LanguageOptions", languageOptions())
          .flag("DefaultUnlisted", cfg.DefaultVisibility == "unlisted")
          .text("MaxExpiry", maxExpiry(cfg.expiry))
          .text("MaxExpiryWords",
                cfg.expiry.maxSeconds ? expiryWords(*cfg.expiry.maxSeconds) : std::string()));
}

void PageHandlers::handleHistoryPage(http::ResponseWriter& w, http::Request&) {
  // Without a listing the page only says so; the frame knows it too (WebUIOptions).
  if (!cfg.PublicListing) {
    return renderPage(w, ui, "history.html",
                      sitePage("history", "No public list", "This server lists no pastes."));
  }
  // The rows come from the page's script; telling it how many the first page will have lets it
  // hold their room from the first paint, so nothing below them moves when they arrive. The
  // count is the store's cached one; without it the page reserves nothing.
  constexpr int64_t kRowsPerPage = 25;
  auto listed = store.ListPublic(0, 0);
  const int64_t rows = listed ? std::clamp<int64_t>(listed->total, 0, kRowsPerPage) : 0;
  renderPage(w, ui, "history.html",
             sitePage("history", "Public pastes",
                      "The newest public pastes, searchable by title or id and sortable.")
                 .number("ExpectedRows", rows));
}

void PageHandlers::handleSettingsPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui, "settings.html",
             sitePage("settings", "Settings",
                      "Theme, code size, line wrapping and defaults for new pastes, kept in this "
                      "browser.")
                 .text("MaxExpiry", maxExpiry(cfg.expiry)));
}

void PageHandlers::handleCanPage(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /can/{id}";
  if (auto wait = lookupWait(cfg.limits, r)) return writeRateLimited(w, *wait);
  auto can = canNamed(store, r.param("id"));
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
