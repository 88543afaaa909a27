// The data of the paste page and the unlock page, built from a stored paste.
//
// Used by the paste view. Pure functions of their arguments (the current time is passed in);
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.h"
#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/templates.h"

namespace vorlane {

// The line numbers beside `content`: 1 to (line feeds + 1), joined by line feeds.
std::string gutterFor(std::string_view content);

// "LANGUAGE · SIZE · N views · AGE", the language being "text" when the paste has none.
std::string statsSummary(const PasteRow& row, int64_t now);

// The data of "paste.html" for `row`. `contentHtml` is the highlighter's markup of the content;
// `justCreated` shows the banner of a paste just made (the page's script adds the deletion token
// from the address's fragment; the server never sees it).
PageData pastePageData(const PasteRow& row, std::string contentHtml, bool justCreated, int64_t now);

// The data of "unlock.html" for `row`; `wrong` adds the error line of a refused password.
PageData unlockPageData(const PasteRow& row, bool wrong, int64_t now);

// Renders "paste.html" of `ui` for `row` through renderPage, with the content highlighted in its
// stored language by way of `cache`.
void renderPaste(http::ResponseWriter& w, const WebUI& ui, MarkupCache& cache, const PasteRow& row,
                 bool justCreated, int64_t now);

}  // namespace vorlane
