// The can page: a bare HTML list of a can's items, each linked to its bytes. Written directly,
// without templates or stylesheet.
//
// Used by the can page handler. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"

namespace vorlane {

// The whole page for the can `canID` and its live `items` in order. Each item's label is its
// title when it has one (even an empty one), else its id, with & < > escaped
// (text::kHtmlTextEscapes).
std::string canPageHtml(std::string_view canID, const std::vector<PasteRow>& items);

}  // namespace vorlane
