#include "web/error_page.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "http/compression.h"
#include "http/media_type.h"
#include "http/status.h"
#include "text/case.h"
#include "text/space.h"
#include "web/paste_page.h"

namespace vorlane {

namespace {

// Adds `token` to the answer's Vary list unless it is listed already (or "*" is), joining every
// Vary line into one.
void addVary(http::Headers& h, std::string_view token) {
  std::string joined;
  for (std::string_view line : h.values("Vary")) {
    for (std::string_view rest = line; !rest.empty();) {
      const size_t comma = rest.find(',');
      std::string_view item = text::trimSpacesAndTabs(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item == "*" || text::equalsIgnoreAsciiCase(item, token)) return;
      if (item.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += item;
    }
  }
  if (!joined.empty()) joined += ", ";
  joined += token;
  h.set("Vary", std::move(joined));
}

}  // namespace

// A range that does not parse, names another type or has zero weight is skipped rather than ending
// the search, so "bad;;=,text/html" still accepts.
bool acceptsHtml(const std::optional<std::string>& accept) {
  if (!accept) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view range = text::trimSpacesAndTabs(rest.substr(0, comma));
    // The last range has no comma, and rest must be emptied by hand: npos + 1 wraps to 0, so
    // substr would return the same text and the loop would not end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto type = http::parseMediaType(range);
    if (!type || type->type != "text/html") continue;
    // "q=0" (and "0.0", "0.00", ...) refuses the type; anything else, or no weight, accepts it.
    auto q = type->param("q");
    // An empty weight needs its own test, because find_first_not_of returns npos for it just as it
    // does for "0.000".
    if (!q || q->empty() || q->find_first_not_of("0.") != std::string_view::npos) return true;
  }
  return false;
}

PageData errorPageData(int status, std::string_view message, std::optional<GoneReason> gone,
                       bool can) {
  const std::string_view what =
      can || message.find("can") != std::string_view::npos ? "can" : "paste";
  std::string heading, explanation;
  if (status == 404 && gone == GoneReason::kBurned) {
    heading = fmt::format("This {} was burned after reading", what);
    explanation = fmt::format(
        "Its author asked for the {} to be deleted once it had been read, and it has been read: "
        "its content is gone.",
        what);
  } else if (status == 404 && gone == GoneReason::kDeleted) {
    heading = fmt::format("This {} was deleted", what);
    explanation = fmt::format("The {} was deleted by its owner, and its content is gone.", what);
  } else if (status == 404 && gone == GoneReason::kTakenDown) {
    heading = fmt::format("This {} was taken down", what);
    explanation =
        fmt::format("The operator of this server took the {} down, and its content is gone.", what);
  } else if (status == 404 &&
             (gone == GoneReason::kExpired || message.find("expired") != std::string_view::npos)) {
    heading = fmt::format("This {} has expired", what);
    explanation = fmt::format(
        "The {} reached the end of the lifetime its author gave it, and its content is gone.",
        what);
  } else if (status == 404) {
    heading = "Nothing here";
    explanation =
        "No paste lives at this address. It may have been deleted or burned after reading, or "
        "the link may be mistyped.";
  } else if (status == 410 || status == 451) {
    // A take-down: the message is the operator's notice.
    heading = "This was taken down";
    explanation = std::string(message);
  } else if (status == 401) {
    heading = "A password is needed";
    explanation =
        "What lives at this address opens only with its password, sent in the X-Paste-Password "
        "header.";
  } else {
    heading = "This page cannot be shown";
    explanation = "The server refuses to show what lives at this address.";
  }
  std::string_view reason = http::reasonPhrase(status);
  PageData d;
  d.text("Page", "error")
      .text("PageTitle", fmt::format("{} · {}", reason.empty() ? "Error" : reason, kSiteName))
      .text("PageDescription", explanation)
      .flag("NoIndex", true)
      .number("Status", status)
      .text("Heading", std::move(heading))
      .text("Explanation", std::move(explanation));
  return d;
}

http::Handler withErrorPages(const WebUI& ui, http::Handler h, GoneLookup gone) {
  return [&ui, h = std::move(h), gone = std::move(gone)](http::ResponseWriter& w,
                                                         http::Request& r) {
    h(w, r);
    const int status = w.status();
    if (status != 401 && status != 403 && status != 404 && status != 410 && status != 451) return;
    http::Headers& headers = w.answerHeaders();
    if (headers.value("Content-Type").starts_with("text/html")) return;
    // The answer has two forms chosen by Accept, so the plain one says so too: a shared cache
    // would otherwise hand it to a browser, or the page to a script.
    addVary(headers, "Accept");
    if (!acceptsHtml(r.headers.list("Accept"))) return;
    std::optional<GoneReason> why;
    const std::string_view id = r.param("id");
    const std::string_view message = w.body();
    const bool can = r.path.starts_with("/can/");
    if (gone && status == 404 && !id.empty() && message.find("expired") == std::string_view::npos) {
      why = gone(id, can);
    }
    auto page = ui.execute("error.html", errorPageData(status, message, why, can));
    // A template that fails leaves the handler's own answer, which is still right.
    if (!page) return;
    headers.del("Content-Length");
    headers.set("Content-Type", "text/html; charset=utf-8");
    headers.set("Content-Security-Policy", ui.contentSecurityPolicy());
    headers.set("Cache-Control", "no-cache");
    // The encoding middleware leaves error statuses alone, as their plain answers are a line; the
    // page is a few kilobytes of markup and scripts, so it is coded here, at the levels of other
    // dynamic answers.
    const http::Coding coding = r.method == "HEAD"
                                    ? http::Coding::kIdentity
                                    : http::negotiateCoding(r.headers.list("Accept-Encoding"));
    if (coding != http::Coding::kIdentity) {
      auto packed = http::compressBody(coding, *page, coding == http::Coding::kGzip ? 5 : 4);
      if (packed) {
        headers.set("Content-Encoding", std::string(http::codingToken(coding)));
        page = std::move(*packed);
      }
    }
    w.keepCoding();
    w.clearBody();
    w.write(std::move(*page));
  };
}

}  // namespace vorlane
