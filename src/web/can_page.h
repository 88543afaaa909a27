// The data of the can page ("can.html"): a can's name and its live items, each linked to its
// bytes.
//
// Used by the can page handler. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"
#include "web/templates.h"

namespace vorlane {

// The list items of the page, one "<li>" per item of `items` in order, for the can `canID`: a
// link to the item's bytes labelled with its title, or its id when the title is absent or empty
// (a link needs a name), and its content type. Every value is escaped for where it lands.
std::string canItemsHtml(std::string_view canID, const std::vector<PasteRow>& items);

// The data of "can.html" for `can` and its live `items`: its heading (the can's title, or
// "can/ID" without one), the title of the tab (title or id, then the site), the items' markup
// and the flag that keeps the page out of search engines.
PageData canPageData(const CanRow& can, const std::vector<PasteRow>& items);

}  // namespace vorlane
