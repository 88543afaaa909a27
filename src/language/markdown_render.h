// The rendered view of a Markdown paste: CommonMark with the table, autolink and strikethrough
// extensions, parsed by cmark-gfm and written as HTML by our own walk over the parser's tree. The
// library's HTML renderer is never used, so nothing of the author's text reaches the page but as
// escaped text or as the few elements and attributes written here:
//   - raw HTML, block or inline, is shown as escaped text;
//   - links keep only http, https and mailto addresses and relative ones (a scheme is read the way
//     a browser reads it: tabs and line feeds removed, leading controls and spaces trimmed, case
//     folded) and carry rel="noopener nofollow"; any other address leaves its text unlinked;
//   - images are never loaded: an image becomes a link to its address (under the same rule) with
//     its alternative text, since any request the page made for it would go out with the viewer's
//     cookies to an address the author chose;
//   - no style attribute, no event attribute, no id: table alignment is a class;
//   - fenced code is highlighted in its info string's language by the paste highlighter;
//   - headings move one level down (the page's title is its one h1).
//
// Bounds: the parser cannot be interrupted, and this one aborts the process when an allocation
// fails, so its work is bounded before it starts. The input is refused over `maxInputBytes`, and
// so are the two shapes on which its cost stops following the input's size: tables whose short
// rows it pads to the header's width (12 KB of a 1,000-column header and one-character rows made
// 22 MB of cells in 0.8 s, 100 KB ran out of 4 GB), bounded by kMaxMarkdownTableCells counted
// before parsing; and words (runs without white space) holding many "@", each of which the
// autolink extension's e-mail scan pays for with about the word's length (one 1 MB word of "a@"
// took 1.9 s, the same bytes as 50 words 32 ms), bounded by kMaxMarkdownAtScan. On every other
// input measured here the cost stayed under 0.5 µs a byte. Nesting beyond kMaxMarkdownDepth is
// flattened (its text stays, its elements go); the output is abandoned past `maxOutputBytes`. A
// refusal is a value, and the page then shows the source with a note.
//
// Thread-safe: the extensions are registered once (thread-safe static initialisation), and each
// call has its own parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorlane {

// Elements nested deeper than this are not written; their content is.
inline constexpr int kMaxMarkdownDepth = 32;
// Table cells the text may make at most, counted as each delimiter row's columns times the lines
// up to the next blank one (never fewer than the parser makes).
inline constexpr size_t kMaxMarkdownTableCells = 200000;
// The sum over words of their length times the "@" in them, at most: about 0.2 s of scanning.
inline constexpr uint64_t kMaxMarkdownAtScan = 50'000'000'000;

struct MarkdownLimits {
  // The most a paste page shows whole (VORLANE_PAGE_FULL_MAX_BYTES' default); a larger paste's
  // page shows only its first part, which is what is rendered. At this size the costliest inputs
  // within the other bounds took about 0.5 s here.
  size_t maxInputBytes = size_t{1} << 20;
  size_t maxOutputBytes = size_t{48} << 20;
};

// Why a text was not rendered.
enum class RenderRefusal { kTooLarge, kTooComplex, kTooMuchOutput, kParserFailed };

// The HTML of `markdown` as described above: block elements (p, h2-h6, blockquote, ul, ol, li, pre,
// hr, table and its parts), inline ones (em, strong, del, code, a, br) and the highlighter's spans.
// Any bytes are accepted (invalid UTF-8 is replaced). A refusal when the input or output is over
// its bound or the parser could not be made.
std::expected<std::string, RenderRefusal> renderMarkdown(std::string_view markdown,
                                                         const MarkdownLimits& limits = {});

// Whether a link or image address may be written into the page: http, https or mailto, or no
// scheme at all (relative to the paste's page). Exposed for tests.
bool markdownUrlAllowed(std::string_view url);

}  // namespace vorlane
