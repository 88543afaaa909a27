// libFuzzer target for highlightCode, over the shared token pattern and every scanner. The first
// input byte picks the language, the rest is the paste. The output goes into the paste page
// unescaped, so it must be well-formed: the only tags are <span class="tok-CLASS"> (CLASS one of
// kHlClasses) and </span>, balanced and never nested or spanning a line break; "&" only opens one
// of the five references the escaper writes; no raw > " ' anywhere else; and removing the tags
// and decoding the references gives back the input. Besides, where a reference rendering exists
// (the shared pattern, which finds every token with an unanchored search, and the code scanner,
// rebuilt from anchored patterns) the output must equal it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "language/highlight.h"
#include "language/testing/reference_highlight.h"

namespace {

constexpr std::string_view kLangs[] = {
    "go",   "python", "javascript", "json",   "bash",       "sql",      "ruby", "",
    " TS ", "c++",    "c",          "csharp", "java",       "rust",     "php",  "perl",
    "lua",  "mysql",  "postgresql", "sqlite", "tsql",       "css",      "html", "xml",
    "yaml", "toml",   "ini",        "diff",   "dockerfile", "markdown", "cobol"};

constexpr std::string_view kCloseTag = "</span>";

// The length of the opening tag at the start of `rest`, or 0.
size_t openTag(std::string_view rest) {
  constexpr std::string_view kOpen = "<span class=\"tok-";
  if (!rest.starts_with(kOpen)) return 0;
  for (std::string_view cls : vorlane::kHlClasses) {
    std::string_view after = rest.substr(kOpen.size());
    if (after.starts_with(cls) && after.substr(cls.size()).starts_with("\">")) {
      return kOpen.size() + cls.size() + 2;
    }
  }
  return 0;
}

struct Ref {
  std::string_view text;
  char ch;
};
constexpr Ref kRefs[] = {
    {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};

[[noreturn]] void fail() { std::abort(); }

// The text the HTML shows, failing on anything the highlighter must never emit.
std::string decode(std::string_view html) {
  std::string text;
  bool inSpan = false;
  size_t i = 0;
  while (i < html.size()) {
    std::string_view rest = html.substr(i);
    char c = html[i];
    if (c == '<') {
      size_t len = 0;
      if (inSpan && rest.starts_with(kCloseTag)) {
        len = kCloseTag.size();
      } else if (!inSpan) {
        len = openTag(rest);
      }
      if (len == 0) fail();
      inSpan = !inSpan;
      i += len;
    } else if (c == '&') {
      size_t len = 0;
      for (const auto& r : kRefs) {
        if (rest.starts_with(r.text)) {
          len = r.text.size();
          text += r.ch;
        }
      }
      if (len == 0) fail();
      i += len;
    } else if (c == '>' || c == '"' || c == '\'' || (c == '\n' && inSpan)) {
      fail();
    } else {
      text += c;
      ++i;
    }
  }
  if (inSpan) fail();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view lang = kLangs[data[0] % std::size(kLangs)];
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string html = vorlane::highlightCode(content, lang);
  if (decode(html) != content) fail();
  if (vorlane::test_support::hasReference(lang) &&
      html != vorlane::test_support::referenceHighlight(content, lang, vorlane::hlTokenRe())) {
    fail();
  }
  return 0;
}
