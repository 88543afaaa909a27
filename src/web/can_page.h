// The can page: a bare HTML list of a can's items, each linked to its bytes. Written directly,
// without templates or stylesheet.
//
// Used by the can page handler. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"
#include "text/escape.h"

namespace vorlane {

// The escaper of item labels: & < > only, since a label sits between tags; quotes stay as they
// are, so the result must not be placed inside an attribute value.
inline std::string templateEsc(std::string_view s) {
  return text::escaped<text::kHtmlTextEscapes>(s);
}

// The whole page for the can `canID` and its live `items` in order. Each item's label is its
// title when it has one (even an empty one), else its id, escaped by templateEsc.
std::string canPageHtml(std::string_view canID, const std::vector<PasteRow>& items);

}  // namespace vorlane
