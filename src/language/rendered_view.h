// The markup of a paste's page body in the view its reader asked for. Markdown pastes (the
// registry's "markdown" key or one of its aliases) and pastes holding ANSI colour (SGR sequences,
// looked for only where the language has no highlighting rules: empty, "text" or a name the
// highlighter does not know) have a rendered view besides their source, and it is the default:
// Markdown through markdown_render.h, colour through ansi_render.h. The source of a Markdown
// paste is its highlighted text; that of a coloured one its text without the escape sequences,
// since those never reach the page raw. Every other paste has one view, the highlighter's.
//
// A Markdown text the renderer refuses (over its bounds) is shown as source with a note saying so.
// Colour is linear in its input and never refused.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "language/markdown_render.h"

namespace vorlane {

enum class RenderedKind { kNone, kMarkdown, kAnsi };

// What a view shows, beside its markup.
struct ViewInfo {
  RenderedKind kind = RenderedKind::kNone;  // the paste's rendered form, if any
  bool rendered = false;                    // the markup is the rendered form
  std::string note;                         // why the rendered form is not shown, when asked for
};

struct ViewMarkup {
  std::string html;
  ViewInfo info;
};

// The markup of `content` in the language named `lang`: rendered when `wantRendered` and the
// paste has a rendered form within its bounds, else the source. Like highlightCode, safe to insert
// into a page as it is; the source and the colour views have exactly the content's line feeds.
ViewMarkup viewMarkup(std::string_view content, std::string_view lang, bool wantRendered,
                      const MarkdownLimits& limits = {});

}  // namespace vorlane
