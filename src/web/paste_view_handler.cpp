// The paste page handler: GET and POST on /{id} and /unlock/{id}.
#include <string>
#include <string_view>
#include <utility>

#include "http/compression.h"
#include "http/reply.h"
#include "service/access.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "service/unlock_cookie.h"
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

}  // namespace

void PageHandlers::handlePasteView(http::ResponseWriter& w, http::Request& r) {
  if (auto wait = lookupWait(cfg.limits, r)) {
    writeRateLimited(w, *wait);
    return;
  }
  // Without the content: a page whose parts are cached never reads it (100 concurrent views of
  // a 10 MB page otherwise held a copy of it each while they were made).
  auto found = pasteNamed(store, r.param("id"), false);
  if (!found) {
    writePlainStoreErr(w, "paste page /{id}", found.error(), 500, "db error");
    return;
  }
  if (!*found) {
    chargeMiss(cfg.limits, r);
    http::writePlainError(w, 404, "404 page not found");
    return;
  }
  PasteRow& row = **found;
  auto readContent = [this](const PasteRow& head) { return store.ReadContent(head); };
  const int64_t now = cfg.clock.unixSeconds();
  // The page's QR panel shows its address under the origin the reader used (or the base URL).
  const std::string origin = cfg.links.origin(r);
  const std::string link = origin.empty() ? std::string() : origin + "/" + row.ID;
  // Before any password step, so an expired protected paste never shows its form.
  if (isExpired(row.ExpiresAt, now)) {
    http::writePlainError(w, 404, "paste expired");
    return;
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
      // a derivation or a fresh cookie.
      PostForm form = readPostForm(r);
      if (auto target = unlockRedirectTarget(form.value("next"))) {
        http::redirect(w, r, *target, 303);
        return;
      }
      renderPaste(w, ui, markup, std::move(row), false, now, wantsGzip(r), readContent, link);
      return;
    }
    if (r.method == "POST") {
      // Every post costs the client a token, right or wrong, and before the body is looked at;
      // the record's bucket over all clients is charged only for wrong passwords.
      if (!rateLimitUnlock(cfg.limits, record, r)) {
        writeRateLimited(w, 60);
        return;
      }
      if (auto wait = passwordWait(cfg.limits, record, r, true)) {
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
        if (!password.empty()) chargeWrongPassword(cfg.limits, record, r, true);
        renderPage(w, ui, "unlock.html", unlockPageData(row, true, now), pasteCaching(row));
        return;
      }
      w.header().add("Set-Cookie", unlockSetCookie(row.ID, now));
      if (auto target = unlockRedirectTarget(form.value("next"))) {
        http::redirect(w, r, *target, 303);
        return;
      }
      // The answer to the unlock itself is not counted as a view.
      renderPaste(w, ui, markup, std::move(row), false, now, wantsGzip(r), readContent, link);
      return;
    }
    if (!proven) {
      renderPage(w, ui, "unlock.html", unlockPageData(row, false, now), pasteCaching(row));
      return;
    }
  }

  // Any body of a POST to an open paste is ignored; it is viewed like a GET. A HEAD is no view.
  if (!r.isHead()) store.IncrementViews(row.ID);
  // The deletion token of a paste just created travels in the address's fragment, which the
  // page's script reads; it is never taken from the query.
  const bool created = r.query.get("created") == "1";
  renderPaste(w, ui, markup, std::move(row), created, now, wantsGzip(r), readContent, link);
}

}  // namespace vorlane
