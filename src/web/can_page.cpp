#include "web/can_page.h"

#include <fmt/format.h>

#include "text/escape.h"
#include "web/paste_page.h"

namespace vorlane {

std::string canItemsHtml(std::string_view canID, const std::vector<PasteRow>& items) {
  // Ids keep to the slug alphabet and content types come from a fixed list, so escaping them
  // changes nothing for stored data; it only keeps a damaged row from injecting markup.
  const std::string id = text::htmlEscape(canID);
  std::string out;
  out.reserve(items.size() * 96);
  for (const PasteRow& item : items) {
    const bool titled = item.Title && !item.Title->empty();
    out += "<li><a href=\"/api/cans/";
    out += id;
    out += "/items/";
    out += text::htmlEscape(item.ID);
    out += "\">";
    out += text::htmlEscape(titled ? *item.Title : item.ID);
    out += "</a> (";
    out += text::htmlEscape(item.ContentType);
    out += ")</li>\n";
  }
  return out;
}

PageData canPageData(const CanRow& can, const std::vector<PasteRow>& items) {
  const bool titled = can.Title && !can.Title->empty();
  PageData d;
  d.text("Page", "can")
      .text("PageTitle", fmt::format("{} · {}", titled ? *can.Title : can.ID, kSiteName))
      .text("PageDescription",
            fmt::format("A can of {} {}.", items.size(), items.size() == 1 ? "item" : "items"))
      .flag("NoIndex", true)
      .text("ID", can.ID)
      .text("Heading", titled ? *can.Title : "can/" + can.ID)
      .flag("Titled", titled)
      .text("CountText", items.empty() ? std::string("No items are left.")
                         : items.size() == 1
                             ? std::string("1 item, linked to its bytes:")
                             : fmt::format("{} items, each linked to its bytes:", items.size()))
      .text("ItemsHTML", canItemsHtml(can.ID, items));
  return d;
}

}  // namespace vorlane
