// libFuzzer target for the Markdown view: whatever the input, the HTML must read strictly as the
// renderer's own markup (test_support::readMarkup: only its elements and attributes, links with
// allowed addresses and rel, balanced, every reference one the escaper writes) or the input be
// refused, and the parser must stay within the renderer's bounds on any input it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "language/markdown_render.h"
#include "language/testing/markup_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto html = vorlane::renderMarkdown(text);
  if (!html) return 0;
  auto reading =
      vorlane::test_support::readMarkup(*html, vorlane::test_support::MarkupKind::kMarkdown);
  if (reading.problem) std::abort();
  return 0;
}
