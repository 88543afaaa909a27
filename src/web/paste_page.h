// The data of the paste page and the unlock page, built from a stored paste.
//
// Used by the paste view. Pure functions of their arguments (the current time is passed in);
// safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/templates.h"

namespace vorlane {

// The name every page's <title> ends with.
inline constexpr std::string_view kSiteName = "Vorlane";

// The options of the page's language menu: every registry key, in the registry's order, the one
// `current` names (a key or an alias; "text" for any other name, none included) marked selected.
const std::string& languageMenuOptions(std::string_view current);

// The line numbers beside `content`, 1 to (line feeds + 1), as markup: one link per line,
// <a id="L<n>" href="#L<n>" tabindex="-1"><n></a>, so each line can be linked to; out of the tab
// order, since a long paste would otherwise put thousands of stops before the page's end.
std::string gutterFor(std::string_view content);

// The <title> of the paste's page: its title, or else its id, then " · " and the site's name.
std::string pasteTitle(const PasteRow& row);

// The page's meta description: language, size and line count.
std::string pasteDescription(const PasteRow& row, int64_t lineCount);

// Whether the paste's pages ask search engines to stay away: any paste that is not public, has a
// password or burns after reading.
bool pasteNoIndex(const PasteRow& row);

// "LANGUAGE · SIZE · N views · AGE" ("1 view"), the language being "text" when the paste has
// none.
std::string statsSummary(const PasteRow& row, int64_t now);

// The data of "paste.html" for `row`. `contentHtml` is the highlighter's markup of the part shown,
// shownPart(content, `cut`); the code, its line numbers and the copied text are of that part, and
// "Cut" (with "ShownLines" and "ShownSize") marks a page showing the content only in part.
// `justCreated` shows the banner of a paste just made (the page's script adds the deletion token
// from the address's fragment; the server never sees it).
// `link`, the paste's absolute address, adds the "QR" panel (PageLink, QrSvg); none without one.
PageData pastePageData(const PasteRow& row, std::string contentHtml, bool justCreated, int64_t now,
                       const PageCut& cut = {}, std::string_view link = {});

// The data of "burn.html", the card of a paste that burns after reading: what the page shows
// before the paste is opened (title, slug, age; never the content), the banner of a paste just
// created (`justCreated`), the form's token (web/burn_form) and, with `refused`, the error line
// of a post whose token did not hold. `row` may come without its content.
PageData burnCardData(const PasteRow& row, bool justCreated, int64_t now, std::string openToken,
                      bool refused);

// The data of "paste.html" for a paste that burns after reading, as shown once to the reader
// who opened it (it is deleted by then): the whole content (no cut: the raw text it would link
// to is gone), no raw link, and a notice that it is gone. `row` carries its content;
// `contentHtml` is the highlighter's markup of all of it.
PageData burnedPageData(const PasteRow& row, std::string contentHtml, int64_t now);

// The data of "file.html" for `row`, a paste whose type says it is a file (text/content_sniff's
// isFileType) and whose content is `bytes` long: its type, size and a download link, a preview
// from the raw path for an image a browser shows, never the bytes themselves. `burned` says the
// paste burned on this reading: no preview or link, whose raw read would find it gone.
PageData filePageData(const PasteRow& row, int64_t bytes, bool justCreated, int64_t now,
                      bool burned);

// The data of "unlock.html" for `row`; `wrong` adds the error line of a refused password.
PageData unlockPageData(const PasteRow& row, bool wrong, int64_t now);

// Reads the content of a row read without it (the store's readContent): none when the paste is
// gone since.
using ContentReader =
    std::function<std::expected<std::optional<std::string>, Error>(const PasteRow&)>;

// Answers "paste.html" of `ui` for `row`, with the content highlighted in its stored language
// by way of `cache`, under the set's Content-Security-Policy. The bytes are those the template
// makes from pastePageData; they are made by splicing the parts that follow from the content
// alone (markup, gutter, the raw content's attribute), kept beside the markup in `cache`, into
// the rest of the page rendered around stand-ins, or through the whole template when that cannot
// be done. A paste over the cache's cut is shown in part (pastePageData). The page of a protected
// or burn-after-read paste, or the one shown right after a creation (`justCreated`, with its
// banner), is private and untagged; any other is tagged with a hash that follows its bytes, since
// besides the content it shows the view count and ages, which change without the content changing.
// With `gzip` the page is sent gzipped (Content-Encoding, the tag with "-gz"), the kept parts
// spliced in as gzip pieces made once and only the rest compressed per answer. The parts are shared
// with the cache rather than copied into the answer. `row` may come without its content
// (Store::GetPasteHead): `read` is then asked for it only when the cache lacks the parts, so views
// of a cached page never read the content; when it cannot be had the answer is 404 (gone since) or
// 500 (storage failure, logged).
// A paste with a rendered form (Markdown, ANSI colour) shows it unless `source`, and offers the
// other view (viewFields). `viewedAs` is the key a reader's ?lang= asked for, which the caller has
// set as the row's language (its markup is cached under it like the stored one's); the page's
// links to the other view keep it. Empty: the stored language.
// A file is answered with "file.html" (filePageData); text stored in
// another encoding is shown decoded, with a note of its charset ("ShownFrom"). `link`: the
// paste's absolute address, for its QR panel (pastePageData); rendered per answer, never kept
// with the parts.
void renderPaste(http::ResponseWriter& w, const WebUI& ui, MarkupCache& cache, PasteRow row,
                 bool justCreated, int64_t now, bool gzip = false,
                 const ContentReader& read = nullptr, bool source = false,
                 std::string_view viewedAs = {}, std::string_view link = {});

// The page's fields of the view `info` tells: "Renderable" with the two views' labels
// ("RenderedLabel", "SourceLabel"), "RenderedView" when the rendered form is shown, "MarkdownView"
// when that is rendered Markdown (laid out as a document, not as lines), and "RenderNote".
void viewFields(PageData& d, const ViewInfo& info);

// How the pages of `row` may be cached, the unlock page included.
PageCaching pasteCaching(const PasteRow& row);

}  // namespace vorlane
