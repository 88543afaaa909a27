#include "web/paste_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "text/escape.h"
#include "web/humanize.h"

namespace vorlane {
namespace {

std::string_view orEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// The HTML parser turns a raw carriage return into a line feed, which would give the code body
// a line the gutter does not number; as a character reference it stays a carriage return.
std::string keepCarriageReturns(std::string html) {
  if (html.find('\r') == std::string::npos) return html;
  return text::escaped<text::kCarriageReturnEscapes>(html);
}

}  // namespace

std::string gutterFor(std::string_view content) {
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  std::string out;
  out.reserve(lines * 7);
  for (size_t i = 1; i <= lines; ++i) {
    if (i > 1) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), "{}", i);
  }
  return out;
}

std::string statsSummary(const PasteRow& row, int64_t now) {
  std::string_view lang = orEmpty(row.Language);
  return fmt::format("{} · {} · {} views · {}", lang.empty() ? "text" : lang,
                     humanSize(static_cast<int64_t>(row.Content.size())), row.ViewCount,
                     agoString(row.CreatedAt, now));
}

PageData pastePageData(const PasteRow& row, std::string contentHtml, bool justCreated,
                       int64_t now) {
  int64_t lineCount = std::count(row.Content.begin(), row.Content.end(), '\n') + 1;
  PageData d;
  d.text("Page", "paste")
      .text("ID", row.ID)
      .text("IdUrl", text::urlEscape(row.ID))
      .text("Title", std::string(orEmpty(row.Title)))
      .text("Language", std::string(orEmpty(row.Language)))
      .text("StatsSummary", statsSummary(row, now))
      .text("SizeHuman", humanSize(static_cast<int64_t>(row.Content.size())))
      .flag("HasPassword", row.PasswordHash.has_value())
      .flag("BurnAfterRead", row.BurnAfterRead)
      .text("CustomSlug", std::string(orEmpty(row.CustomSlug)))
      .text("ContentHTML", keepCarriageReturns(std::move(contentHtml)))
      .text("ContentAttr", row.Content)
      .text("Gutter", gutterFor(row.Content))
      .number("LineCount", lineCount)
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt)
      .number("ViewCount", row.ViewCount)
      .text("Visibility", row.Visibility)
      .flag("ExpiresAt", row.ExpiresAt.has_value())
      .text("ExpiresIn", row.ExpiresAt ? expiryString(*row.ExpiresAt, now) : std::string())
      .flag("JustCreated", justCreated)
      .text("Host", "this host");
  return d;
}

PageData unlockPageData(const PasteRow& row, bool wrong, int64_t now) {
  PageData d;
  d.text("Page", "unlock")
      .text("ID", row.ID)
      .flag("Wrong", wrong)
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt);
  return d;
}

void renderPaste(http::ResponseWriter& w, const WebUI& ui, MarkupCache& cache, const PasteRow& row,
                 bool justCreated, int64_t now) {
  auto html = cache.markup(row);
  renderPage(w, ui, "paste.html", pastePageData(row, *html, justCreated, now));
}

}  // namespace vorlane
