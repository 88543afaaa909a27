// The paste page handler: GET and POST on /{id} and /unlock/{id}.
//
// A paste that burns after reading is never shown by a GET: its page is a card with a form (its
// token bound to the browser, web/burn_form), and only the form's post reads the content, deletes
// the paste and shows it, once. Link previews, prefetches and the creator's own first look are
// GETs and leave it. Behind a password the unlock comes first; the card follows it.
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "http/compression.h"
#include "http/reply.h"
#include "language/highlight.h"
#include "language/registry.h"
#include "service/access.h"
#include "service/content_cache.h"
#include "service/creation_checks.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "service/unlock_cookie.h"
#include "text/content_sniff.h"
#include "text/utf8.h"
#include "web/burn_form.h"
#include "web/page_handlers.h"
#include "web/paste_page.h"
#include "web/post_form.h"
#include "web/templates.h"

namespace vorlane {
namespace {

// Whether the page goes out gzipped. gzip wins a tie with br here: its form of the content parts
// is made once per cached markup, while br would compress the whole page at every view.
bool wantsGzip(const http::Request& r) {
  if (r.method == "HEAD") return false;
  return http::negotiateCoding(r.headers.list("Accept-Encoding"), true) == http::Coding::kGzip;
}

// The card of burn paste `row`, under the nonce this browser holds for its form or a fresh one
// (set as its cookie); with `refused` the error line of a post that did not hold, answered 403.
// Private, like the paste it stands for.
void answerBurnCard(http::ResponseWriter& w, const http::Request& r, const WebUI& ui,
                    const PasteRow& row, bool justCreated, int64_t now, bool refused) {
  auto nonce = cookieValue(r.headers, openCookieName(row.ID));
  if (!nonce || !isOpenNonce(*nonce)) {
    nonce = newOpenNonce();
    if (!nonce) {
      logf("paste page /{{id}}: answered 500: random source failed");
      http::writePlainError(w, 500, "random source failed");
      return;
    }
    // A HEAD shows no form, so it gives the browser no nonce to keep either.
    if (!r.isHead()) w.header().add("Set-Cookie", openSetCookie(row.ID, *nonce));
  }
  PageData d = burnCardData(row, justCreated, now, openToken(row.ID, *nonce, now), refused);
  if (!refused) return renderPage(w, ui, "burn.html", d, PageCaching::kPrivate);
  auto page = ui.execute("burn.html", d);
  if (!page) return renderPage(w, ui, "burn.html", d, PageCaching::kPrivate);
  setPageHeaders(w, ui, PageCaching::kPrivate, "");
  w.writeHeader(403);
  w.write(std::move(*page));
}

// The post of a burn paste's card with `token`: when the token holds for this browser's nonce,
// reads the content, deletes the paste (Store::maybeBurn, as the JSON read does) and shows it
// once, private and never through the markup cache, which would keep the content after the
// deletion; else the card again, refused. Content that could not be burned is not shown, and of
// two posts that overlap only the one whose deletion changed the row shows it.
void openBurning(http::ResponseWriter& w, const http::Request& r, Store& store, const WebUI& ui,
                 PasteRow row, std::string_view token, int64_t now) {
  constexpr std::string_view kRoute = "paste page /{id}";
  auto nonce = cookieValue(r.headers, openCookieName(row.ID));
  if (!nonce || !isOpenToken(row.ID, *nonce, token, now)) {
    return answerBurnCard(w, r, ui, row, false, now, true);
  }
  if (row.ContentLeftOut) {
    auto content = store.readContent(row);
    if (!content) return writePlainStoreErr(w, kRoute, content.error(), 500, "db error");
    if (!*content) return http::writePlainError(w, 404, "404 page not found");
    row.Content = std::move(**content);
    row.ContentLeftOut = false;
  }
  auto burned = store.maybeBurn(row);
  if (!burned) return writePlainStoreErr(w, kRoute, burned.error(), 500, "db error");
  // Another post opened it first: for this one it is gone.
  if (!*burned) return http::writePlainError(w, 404, "404 page not found");
  w.header().add("Set-Cookie", openClearCookie(row.ID));
  if (text::isFileType(row.ContentType)) {
    PageData d = filePageData(row, static_cast<int64_t>(row.Content.size()), false, now, true);
    return renderPage(w, ui, "file.html", d, PageCaching::kPrivate);
  }
  if (auto charset = text::storedCharset(row.ContentType); !charset.empty()) {
    row.Content = text::decodeToUtf8(row.Content, charset);
  }
  std::string html = highlightCode(row.Content, row.Language ? *row.Language : "");
  renderPage(w, ui, "paste.html", burnedPageData(row, std::move(html), now), PageCaching::kPrivate);
}

// The page of file `row` (text/content_sniff's isFileType), which shows its size and never its
// bytes: the size is taken from the content's shared form in `contents` (the one raw reads
// answer from), so concurrent views of a large file hold it once, not once each; without that
// cache, renderPaste reads it.
void answerFile(http::ResponseWriter& w, const WebUI& ui, MarkupCache& markup, Store& store,
                ContentCache* contents, PasteRow row, bool justCreated, int64_t now,
                const ContentReader& read) {
  if (contents == nullptr) {
    return renderPaste(w, ui, markup, std::move(row), justCreated, now, false, read);
  }
  std::optional<Error> failed;
  auto form =
      contents->form(row, ContentCache::Kind::kContent, [&]() -> std::optional<ContentCache::Form> {
        auto content =
            row.ContentLeftOut ? store.readContent(row) : std::optional<std::string>(row.Content);
        if (!content) {
          failed = content.error();
          return std::nullopt;
        }
        if (!*content) return std::nullopt;
        ContentCache::Form f;
        f.bytes = std::move(**content);
        f.utf8 = text::isWellFormedUtf8(f.bytes);
        return f;
      });
  if (!form) {
    if (failed) return writePlainStoreErr(w, "paste page /{id}", *failed, 500, "db error");
    // Deleted or burned since its row was read.
    return http::writePlainError(w, 404, "404 page not found");
  }
  const auto bytes = static_cast<int64_t>(form->bytes.size());
  renderPage(w, ui, "file.html", filePageData(row, bytes, justCreated, now, false),
             justCreated ? PageCaching::kPrivate : pasteCaching(row));
}

}  // namespace

void PageHandlers::handlePasteView(http::ResponseWriter& w, http::Request& r) {
  if (auto wait = lookupWait(cfg_.limits, r)) {
    writeRateLimited(w, *wait);
    return;
  }
  // Without the content: a page whose parts are cached never reads it (100 concurrent views of
  // a 10 MB page otherwise held a copy of it each while they were made).
  auto found = pasteNamed(store_, r.param("id"), false);
  if (!found) {
    writePlainStoreErr(w, "paste page /{id}", found.error(), 500, "db error");
    return;
  }
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    http::writePlainError(w, 404, "404 page not found");
    return;
  }
  PasteRow& row = **found;
  auto readContent = [this](const PasteRow& head) { return store_.readContent(head); };
  const int64_t now = cfg_.clock.unixSeconds();
  // The page's QR panel shows its address under the origin the reader used (or the base URL).
  const std::string origin = cfg_.links.origin(r);
  const std::string link = origin.empty() ? std::string() : origin + "/" + row.ID;
  // A Markdown or coloured paste shows its rendered form unless its source is asked for.
  const bool source = r.query.get("view") == "source";
  // The language a reader's ?lang= asked to see the paste in (below); empty: the stored one.
  std::string viewedAs;
  // A file's page shows no content, only its size; any other paste is rendered.
  auto answer = [&](PasteRow&& shown, bool justCreated, bool gzip, bool sourceView) {
    if (text::isFileType(shown.ContentType)) {
      return answerFile(w, ui_, markup_, store_, cfg_.contents, std::move(shown), justCreated, now,
                        readContent);
    }
    renderPaste(w, ui_, markup_, std::move(shown), justCreated, now, gzip, readContent, sourceView,
                viewedAs, link);
  };
  // Before any password step, so an expired protected paste never shows its form.
  if (isExpired(row.ExpiresAt, now)) {
    http::writePlainError(w, 404, "paste expired");
    return;
  }
  // ?lang= shows the paste highlighted as another language, the page then being that of a paste
  // stored with it: the markup cache keys an entry by the language, so each is made once. A name
  // the registry does not know is refused rather than shown as plain text, which would look like
  // a paste without language.
  if (const std::string_view asked = r.query.get("lang"); !asked.empty()) {
    const LanguageEntry* e = languageNamed(asked);
    if (e == nullptr) {
      http::writePlainError(w, 400, unknownLanguage(asked));
      return;
    }
    viewedAs = e->key;
    row.Language = viewedAs;
  }

  if (row.PasswordHash) {
    // A valid unlock cookie is proof that this browser gave the password within the hour: it
    // needs no derivation, so no password limit applies to it (wrong tries from elsewhere may
    // have emptied the record's bucket).
    auto cookie = cookieValue(r.headers, unlockCookieName(row.ID));
    const bool proven = cookie && isUnlockProof(row.ID, *cookie, now);
    // A can item opens with its can's password, and shares the can's buckets.
    const std::string_view record = row.CanID ? std::string_view(*row.CanID) : row.ID;
    if (r.method == "POST" && proven) {
      // The form posted again by a browser that holds the proof: answered as an unlock, without
      // a derivation or a fresh cookie; or the card of a burn paste posted.
      PostForm form = readPostForm(r);
      if (row.BurnAfterRead && !form.value("open").empty()) {
        return openBurning(w, r, store_, ui_, std::move(row), form.value("open"), now);
      }
      if (auto target = unlockRedirectTarget(form.value("next"))) {
        http::redirect(w, r, *target, 303);
        return;
      }
      if (row.BurnAfterRead) return answerBurnCard(w, r, ui_, row, false, now, false);
      answer(std::move(row), false, wantsGzip(r), source);
      return;
    }
    if (r.method == "POST" && row.BurnAfterRead && !readPostForm(r).value("open").empty()) {
      // A card posted after its unlock lapsed: no password was tried, so none is charged.
      renderPage(w, ui_, "unlock.html", unlockPageData(row, false, now), pasteCaching(row));
      return;
    }
    if (r.method == "POST") {
      // Every post costs the client a token, right or wrong, and before the body is looked at;
      // the record's bucket over all clients is charged only for wrong passwords.
      if (!rateLimitUnlock(cfg_.limits, record, r)) {
        writeRateLimited(w, 60);
        return;
      }
      if (auto wait = passwordWait(cfg_.limits, record, r, true)) {
        writeRateLimited(w, *wait);
        return;
      }
      PostForm form = readPostForm(r);
      std::string_view password = form.value("password");
      Access access = checkAccess(row.PasswordHash, password);
      if (access == Access::kBusy) {
        writePlainPasswordBusy(w);
        return;
      }
      if (access == Access::kDenied) {
        if (!password.empty()) chargeWrongPassword(cfg_.limits, record, r, true);
        renderPage(w, ui_, "unlock.html", unlockPageData(row, true, now), pasteCaching(row));
        return;
      }
      w.header().add("Set-Cookie", unlockSetCookie(row.ID, now));
      if (auto target = unlockRedirectTarget(form.value("next"))) {
        http::redirect(w, r, *target, 303);
        return;
      }
      if (row.BurnAfterRead) return answerBurnCard(w, r, ui_, row, false, now, false);
      // The answer to the unlock itself is not counted as a view.
      answer(std::move(row), false, wantsGzip(r), source);
      return;
    }
    if (!proven) {
      renderPage(w, ui_, "unlock.html", unlockPageData(row, false, now), pasteCaching(row));
      return;
    }
  }

  // The deletion token of a paste just created travels in the address's fragment, which the
  // page's script reads; it is never taken from the query.
  const bool created = r.query.get("created") == "1";
  if (row.BurnAfterRead) {
    // A card shows nothing of the content and counts no view.
    if (r.method == "POST") {
      PostForm form = readPostForm(r);
      if (!form.value("open").empty()) {
        return openBurning(w, r, store_, ui_, std::move(row), form.value("open"), now);
      }
    }
    return answerBurnCard(w, r, ui_, row, created && r.method != "POST", now, false);
  }
  // Any body of a POST to an open paste is ignored; it is viewed like a GET. A HEAD is no view.
  if (!r.isHead()) store_.IncrementViews(row.ID);
  answer(std::move(row), created, wantsGzip(r), source);
}

}  // namespace vorlane
