// libFuzzer target for the colour and plain views of terminal output: both must read strictly
// (only <span class="a-..."> with known classes, never across a line feed, balanced, escaped),
// keep the input's line feeds, hold no ESC, and show the same text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "language/ansi_render.h"
#include "language/testing/markup_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorlane::test_support::MarkupKind;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string coloured = vorlane::renderAnsi(text);
  std::string plain = vorlane::ansiPlainHtml(text);
  auto c = vorlane::test_support::readMarkup(coloured, MarkupKind::kAnsi);
  auto p = vorlane::test_support::readMarkup(plain, MarkupKind::kAnsi);
  if (c.problem || p.problem || c.text != p.text) std::abort();
  if (c.text.find('\x1b') != std::string::npos) std::abort();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  if (std::count(coloured.begin(), coloured.end(), '\n') != lines) std::abort();
  if (std::count(plain.begin(), plain.end(), '\n') != lines) std::abort();
  return 0;
}
