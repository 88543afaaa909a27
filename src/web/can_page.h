// The data of the can page ("can.html"): a can's name, its "download all" links and its live
// items, each with its title, type and byte size and what can be shown of it: its text
// highlighted (cut as the paste page cuts a long paste), an image's preview from the item's own
// address, or for any other file a card that says what it is and offers it to download.
//
// Used by the can page handler, which reads the items and decides what each shows
// (previewOf). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/templates.h"

namespace vorlane {

// Content bytes the can page reads in all to show its items' texts: an item is shown only when
// it fits in what the ones before it left, so one page read costs at most this much (and the
// markup kept for it in the cache, which bounds what it keeps by itself). Texts beyond it get a
// link to their own page instead.
inline constexpr int64_t kCanPagePreviewBytes = int64_t{8} << 20;

// What the page shows of one item.
struct ItemPreview {
  enum class Kind {
    kFile,     // a card: type, size, download
    kImage,    // the image, loaded from the item's address
    kText,     // the highlighted markup of its shown part
    kUnshown,  // a text left out for the page's read budget: a link to its page
  };
  Kind kind = Kind::kFile;
  std::shared_ptr<const std::string> markup;  // kText
  int64_t shownLines = 0;                     // kText: lines shown, of
  int64_t allLines = 0;                       // its lines in all
};

// Whether an item of this content type shows as an image (a raster image or SVG, which an <img>
// never runs scripts of).
bool showsAsImage(std::string_view contentType);

// What `item` (read whole into `item.Content`, or not read: `read` false) shows, its text
// highlighted through `cache`: a text type or a stored language with well-formed UTF-8 content
// is text; an image type an image; everything else a file. A text not read is kUnshown.
ItemPreview previewOf(const PasteRow& item, bool read, MarkupCache& cache);

// The list items of the page, one "<li>" per item of `items` in order with `previews` beside
// them (same length), for the can `canID`: the item's label (its title, or its id when the title
// is absent or empty: a link needs a name) linked to its bytes, its type and size, a download
// link and its preview. Every value is escaped for where it lands; markup is the highlighter's.
std::string canItemsHtml(std::string_view canID, const std::vector<PasteRow>& items,
                         const std::vector<ItemPreview>& previews);

// The data of "can.html" for `can` and its live `items` with their previews: its heading (the
// can's title, or "can/ID" without one), the title of the tab (title or id, then the site), the
// count, the items' markup, the archive links and the flag that keeps the page out of search
// engines.
PageData canPageData(const CanRow& can, const std::vector<PasteRow>& items,
                     const std::vector<ItemPreview>& previews);

}  // namespace vorlane
