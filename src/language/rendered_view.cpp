#include "language/rendered_view.h"

#include "language/ansi_render.h"
#include "language/highlight.h"

namespace vorlane {

ViewMarkup viewMarkup(std::string_view content, std::string_view lang, bool wantRendered,
                      const MarkdownLimits& limits) {
  ViewMarkup v;
  auto resolved = resolveLang(lang);
  if (resolved && resolved->key == "markdown") {
    v.info.kind = RenderedKind::kMarkdown;
    if (wantRendered) {
      auto html = renderMarkdown(content, limits);
      if (html) {
        v.html = std::move(*html);
        v.info.rendered = true;
        return v;
      }
      switch (html.error()) {
        case RenderRefusal::kTooLarge:
        case RenderRefusal::kTooMuchOutput:
          v.info.note = "This Markdown is too large to render: shown as source.";
          break;
        case RenderRefusal::kTooComplex:
          v.info.note = "This Markdown is too costly to render: shown as source.";
          break;
        case RenderRefusal::kParserFailed:
          v.info.note = "The Markdown could not be rendered: shown as source.";
          break;
      }
    }
    v.html = highlightCode(content, lang);
    return v;
  }
  if (!resolved && hasAnsiColour(content)) {
    v.info.kind = RenderedKind::kAnsi;
    v.info.rendered = wantRendered;
    v.html = wantRendered ? renderAnsi(content) : ansiPlainHtml(content);
    return v;
  }
  v.html = highlightCode(content, lang);
  return v;
}

}  // namespace vorlane
