#include "web/can_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "text/escape.h"
#include "text/utf8.h"
#include "web/humanize.h"
#include "web/paste_page.h"

namespace vorlane {

namespace {

int64_t linesOf(std::string_view s) {
  return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

bool showsAsImage(std::string_view type) {
  type = type.substr(0, type.find(';'));
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" ||
         type == "image/webp" || type == "image/svg+xml";
}

ItemPreview previewOf(const PasteRow& item, bool read, MarkupCache& cache) {
  ItemPreview p;
  if (showsAsImage(item.ContentType)) {
    p.kind = ItemPreview::Kind::kImage;
    return p;
  }
  const bool textual = item.Language.has_value() || item.ContentType.starts_with("text/");
  if (!textual) return p;
  if (!read) {
    p.kind = ItemPreview::Kind::kUnshown;
    return p;
  }
  // A file typed as text may still hold bytes that are not UTF-8; shown as text it would be
  // garbage, so it stays a file to download.
  if (!text::isWellFormedUtf8(item.Content)) return p;
  p.kind = ItemPreview::Kind::kText;
  p.markup = cache.markup(item);
  p.shownLines = linesOf(shownPart(item.Content, cache.cut()));
  p.allLines = linesOf(item.Content);
  return p;
}

std::string canItemsHtml(std::string_view canID, const std::vector<PasteRow>& items,
                         const std::vector<ItemPreview>& previews) {
  // Ids keep to the slug alphabet and content types come from a fixed list, so escaping them
  // changes nothing for stored data; it only keeps a damaged row from injecting markup.
  const std::string can = text::htmlEscape(canID);
  std::string out;
  out.reserve(items.size() * 384);
  for (size_t i = 0; i < items.size(); ++i) {
    const PasteRow& item = items[i];
    const ItemPreview& p = previews[i];
    const bool titled = item.Title && !item.Title->empty();
    const std::string id = text::htmlEscape(item.ID);
    const std::string label = text::htmlEscape(titled ? *item.Title : item.ID);
    const std::string type = text::htmlEscape(item.ContentType);
    const std::string size = humanSize(item.Size);
    const std::string href = fmt::format("/api/cans/{}/items/{}", can, id);
    fmt::format_to(std::back_inserter(out),
                   "<li class=\"can-item\" id=\"item-{1}\">\n"
                   "  <div class=\"can-item-head\"><a class=\"can-item-name\" "
                   "href=\"{0}\">{2}</a> <span class=\"can-item-meta\">{3} · {4}</span> "
                   "<a class=\"iconbtn\" href=\"{0}?download=1\" aria-label=\"download {2}\">"
                   "download</a></div>\n",
                   href, id, label, type, size);
    switch (p.kind) {
      case ItemPreview::Kind::kText:
        out += "  <pre class=\"codebody can-code\" tabindex=\"0\" aria-label=\"";
        out += label;
        out += "\">";
        out += *p.markup;
        out += "</pre>\n";
        if (p.shownLines < p.allLines) {
          fmt::format_to(std::back_inserter(out),
                         "  <p class=\"can-note\">The first {} of {} lines; the whole text: "
                         "<a href=\"{}\">open it</a>.</p>\n",
                         p.shownLines, p.allLines, href);
        }
        break;
      case ItemPreview::Kind::kImage:
        fmt::format_to(std::back_inserter(out),
                       "  <img class=\"can-preview\" src=\"{}\" alt=\"{}\" loading=\"lazy\">\n",
                       href, label);
        break;
      case ItemPreview::Kind::kUnshown:
        fmt::format_to(std::back_inserter(out),
                       "  <p class=\"can-note\">A text of {}, not shown here: <a "
                       "href=\"/{}\">open its page</a>.</p>\n",
                       size, id);
        break;
      case ItemPreview::Kind::kFile:
        fmt::format_to(std::back_inserter(out),
                       "  <p class=\"can-file\">A file of type {}, {}: download it to open "
                       "it.</p>\n",
                       type, size);
        break;
    }
    out += "</li>\n";
  }
  return out;
}

PageData canPageData(const CanRow& can, const std::vector<PasteRow>& items,
                     const std::vector<ItemPreview>& previews) {
  const bool titled = can.Title && !can.Title->empty();
  int64_t bytes = 0;
  for (const PasteRow& item : items) bytes += item.Size;
  PageData d;
  d.text("Page", "can")
      .text("PageTitle", fmt::format("{} · {}", titled ? *can.Title : can.ID, kSiteName))
      .text("PageDescription",
            fmt::format("A can of {} {}.", items.size(), items.size() == 1 ? "item" : "items"))
      .flag("NoIndex", true)
      .text("ID", can.ID)
      .text("IdUrl", text::urlEscape(can.ID))
      .text("Heading", titled ? *can.Title : "can/" + can.ID)
      .flag("Titled", titled)
      .text("CountText", items.empty() ? std::string("No items are left.")
                         : items.size() == 1
                             ? fmt::format("1 item, {}:", humanSize(bytes))
                             : fmt::format("{} items, {} in all:", items.size(), humanSize(bytes)))
      .flag("HasItems", !items.empty())
      .text("ItemsHTML", canItemsHtml(can.ID, items, previews));
  return d;
}

}  // namespace vorlane
