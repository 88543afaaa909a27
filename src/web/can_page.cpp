#include "web/can_page.h"

#include "text/escape.h"

namespace vorlane {

std::string canPageHtml(std::string_view canID, const std::vector<PasteRow>& items) {
  // Ids keep to the slug alphabet and content types come from a fixed list, so escaping them
  // changes nothing for stored data; it only keeps a damaged row from injecting markup.
  std::string id = text::htmlEscape(canID);
  std::string out;
  out.reserve(160 + items.size() * 96);
  out += "<!doctype html><html><head><title>can/";
  out += id;
  out += " \u2014 vorlane</title></head><body><h1>can/";
  out += id;
  out += "</h1><ul>";
  for (const PasteRow& item : items) {
    out += "<li><a href=\"/api/cans/";
    out += id;
    out += "/items/";
    out += text::htmlEscape(item.ID);
    out += "\">";
    out += templateEsc(item.Title ? *item.Title : item.ID);
    out += "</a> (";
    out += text::htmlEscape(item.ContentType);
    out += ")</li>";
  }
  out += "</ul></body></html>";
  return out;
}

}  // namespace vorlane
