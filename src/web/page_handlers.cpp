// The page handlers of the new-paste, history, settings and can pages, and the static route.
#include "web/page_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "language/registry.h"
#include "service/access.h"
#include "service/creation_checks.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "service/unlock_cookie.h"
#include "service/upload_limits.h"
#include "text/escape.h"
#include "web/can_page.h"
#include "web/embedded.h"
#include "web/error_page.h"
#include "web/paste_page.h"
#include "web/post_form.h"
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
// label, the title a guessed text takes as data-title, and the file name extensions and base
// names an opened file is known by as data-ext and data-names (space-separated lists, as the
// registry holds them). The page's script reads them there: it holds no template values, since
// the Content-Security-Policy names its hash.
const std::string& languageOptions() {
  static const std::string* options = [] {
    auto* out = new std::string();
    auto attribute = [out](std::string_view name, std::string_view value) {
      if (value.empty()) return;
      out->append(" ").append(name).append("=\"");
      text::appendEscaped<text::kHtmlEscapes>(*out, value);
      out->append("\"");
    };
    for (const LanguageEntry& e : languages()) {
      if (!e.onPage) continue;
      if (!out->empty()) out->append("\n          ");
      out->append("<option value=\"");
      text::appendEscaped<text::kHtmlEscapes>(*out, e.key);
      out->append("\"");
      attribute("data-title", e.title);
      attribute("data-ext", e.extensions);
      attribute("data-names", e.fileNames);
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
      w, ui_, "new.html",
      sitePage("new", "New paste", "Share code or text: paste it, pick an expiry, and get a link.")
          .text("LanguageOptions", languageOptions())
          .flag("DefaultUnlisted", cfg_.DefaultVisibility == "unlisted")
          // What the page checks opened files against before it sends any: the create and can
          // endpoints refuse the same sizes, and the form reader more parts than this.
          .number("MaxTextBytes", cfg_.MaxTextBytes)
          .number("MaxItemBytes", cfg_.MaxItemBytes)
          .number("MaxUploadBytes", canUploadBodyLimit(cfg_.MaxItemBytes))
          .number("MaxFormParts", http::kMaxFormParts)
          .text("MaxExpiry", maxExpiry(cfg_.expiry))
          .text("MaxExpiryWords",
                cfg_.expiry.maxSeconds ? expiryWords(*cfg_.expiry.maxSeconds) : std::string()));
}

void PageHandlers::handleHistoryPage(http::ResponseWriter& w, http::Request&) {
  // Without a listing the page only says so; the frame knows it too (WebUIOptions).
  if (!cfg_.PublicListing) {
    return renderPage(w, ui_, "history.html",
                      sitePage("history", "No public list", "This server lists no pastes."));
  }
  // The rows come from the page's script; telling it how many the first page will have lets it
  // hold their room from the first paint, so nothing below them moves when they arrive. The
  // count is the store's cached one; without it the page reserves nothing.
  constexpr int64_t kRowsPerPage = 25;
  auto listed = store_.ListPublic(0, 0);
  const int64_t rows = listed ? std::clamp<int64_t>(listed->total, 0, kRowsPerPage) : 0;
  renderPage(w, ui_, "history.html",
             sitePage("history", "Public pastes",
                      "The newest public pastes, searchable by title or id and sortable.")
                 .number("ExpectedRows", rows));
}

void PageHandlers::handleSettingsPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui_, "settings.html",
             sitePage("settings", "Settings",
                      "Theme, code size, line wrapping and defaults for new pastes, kept in this "
                      "browser.")
                 .text("MaxExpiry", maxExpiry(cfg_.expiry)));
}

void PageHandlers::handleCanPage(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /can/{id}";
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto can = canNamed(store_, r.param("id"));
  // A failed lookup reads as no can, unless the engine is unavailable.
  if (!can) return writePlainStoreErr(w, kRoute, can.error(), 404, "404 page not found");
  if (!*can) {
    chargeMiss(cfg_.limits, r);
    return http::writePlainError(w, 404, "404 page not found");
  }
  // The page counts no views.
  if (isExpired((*can)->ExpiresAt, cfg_.clock.unixSeconds())) {
    return http::writePlainError(w, 404, "can expired");
  }
  const int64_t now = cfg_.clock.unixSeconds();
  // The can opens as its items do: with its password, or with the unlock cookie of the can,
  // which a password accepted here sets, so that the page's image previews, item links and
  // archive links (which carry no password) open in this browser too.
  PasteRow asItem;
  asItem.ID = (*can)->ID;
  asItem.PasswordHash = (*can)->PasswordHash;
  const bool hadCookie = (*can)->PasswordHash && hasUnlockCookie(r.headers, (*can)->ID, now);
  // The page's own unlock form posts the password in its body; scripts send the header.
  const bool posted = r.method == "POST";
  const PostForm form = posted ? readPostForm(r) : PostForm{};
  const std::string_view presented = posted ? form.value("password") : presentedPassword(r);
  const Opening opening = openReadWithLimits(cfg_.limits, asItem, r, presented, now);
  // A browser that has no password to give yet, or gave a wrong one, gets the unlock form,
  // still answered 401; other clients get the plain refusal.
  if (opening.verdict == Opened::kRefused && acceptsHtml(r.headers.list("Accept"))) {
    PasteRow locked;
    locked.ID = (*can)->ID;
    locked.CreatedAt = (*can)->CreatedAt;
    PageData d = unlockPageData(locked, posted && !presented.empty(), now);
    d.flag("Can", true).text("PageTitle", "Unlock can · Vorlane");
    auto page = ui_.execute("unlock.html", d);
    if (page) {
      setPageHeaders(w, ui_, PageCaching::kPrivate, "");
      // Other clients get the plain refusal for the same address.
      w.header().set("Vary", "Accept");
      w.writeHeader(401);
      w.write(std::move(*page));
      return;
    }
  }
  if (writeUnopened(w, opening, UnopenedAs::kPlain)) return;
  // A HEAD unlocks nothing, as on every other page.
  if ((*can)->PasswordHash && !hadCookie && !r.isHead()) {
    w.header().add("Set-Cookie", unlockSetCookie((*can)->ID, now));
  }
  auto items = store_.ListCanItems((*can)->ID);
  if (!items) {
    // Items that cannot be read show as none, unless the engine is unavailable.
    if (items.error().kind == Error::Kind::kUnavailable) {
      return writePlainStoreErr(w, kRoute, items.error(), 503, "storage unavailable");
    }
    logStoreFailure(kRoute, 200, items.error());
  }
  std::vector<PasteRow> rows = items ? std::move(*items) : std::vector<PasteRow>{};
  // Texts are read whole while they fit in what the page may read; the rest link to their page.
  std::vector<ItemPreview> previews;
  previews.reserve(rows.size());
  int64_t budget = kCanPagePreviewBytes;
  for (PasteRow& item : rows) {
    const bool textual = item.Language.has_value() || item.ContentType.starts_with("text/");
    bool read = false;
    if (textual && !showsAsImage(item.ContentType) && item.Size <= budget) {
      auto content = store_.readContent(item);
      if (!content) logStoreFailure(kRoute, 200, content.error());
      if (content && *content) {
        item.Content = std::move(**content);
        budget -= item.Size;
        read = true;
      }
    }
    previews.push_back(previewOf(item, read, markup_));
    item.Content.clear();
    item.Content.shrink_to_fit();
  }
  renderPage(w, ui_, "can.html", canPageData(**can, rows, previews),
             (*can)->PasswordHash ? PageCaching::kPrivate : PageCaching::kUnmarked);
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
