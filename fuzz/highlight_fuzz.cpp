// libFuzzer target for highlightCode. The first input byte picks the language, the rest is the
// paste. The output goes into the paste page unescaped, so it must be well-formed: the only tags
// are <span class="tok-kw|tok-str|tok-num|tok-com"> and </span>, balanced and never nested or
// spanning a line break; "&" only opens one of the five references the escaper writes; no raw
// > " ' anywhere else; and removing the tags and decoding the references gives back the input.
// Besides, the output must equal that of a plain rendering that finds every token with an
// unanchored search of the token pattern (the fast path measures most tokens itself).
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "language/highlight.h"

namespace {

constexpr std::string_view kLangs[] = {"go",  "python", "javascript", "json", "bash",
                                       "sql", "ruby",   "",           " TS ", "c++"};

constexpr std::string_view kOpenTags[] = {"<span class=\"tok-kw\">", "<span class=\"tok-str\">",
                                          "<span class=\"tok-num\">", "<span class=\"tok-com\">"};
constexpr std::string_view kCloseTag = "</span>";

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
        for (auto tag : kOpenTags) {
          if (rest.starts_with(tag)) len = tag.size();
        }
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

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool hit = false;
    for (const auto& r : kRefs) {
      if (r.ch == c) {
        out += r.text;
        hit = true;
      }
    }
    if (!hit) out += c;
  }
  return out;
}

// Line by line: search the rest of the line for the leftmost token, classify it, go on after it.
std::string plainHighlight(std::string_view content, std::string_view lang) {
  auto resolved = vorlane::resolveLang(lang);
  if (!resolved) return escaped(content);
  const vorlane::hlLang& h = *resolved->rules;
  auto counts = [&](std::string_view marker) {
    for (const auto& m : h.lineComps) {
      if (m == marker) return true;
    }
    return false;
  };
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    re2::StringPiece rest(line.data(), line.size());
    re2::StringPiece m;
    while (vorlane::hlTokenRe().Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
      out += escaped(std::string_view(rest.data(), m.data() - rest.data()));
      std::string_view tok(m.data(), m.size());
      std::string cls;
      if (tok.starts_with("//") || tok.starts_with("/*") || (tok.starts_with("#") && counts("#")) ||
          (tok.starts_with("--") && counts("--"))) {
        cls = "tok-com";
      } else if (tok.starts_with("#") || tok.starts_with("--")) {
      } else if (tok[0] == '"' || tok[0] == '\'' || tok[0] == '`') {
        cls = "tok-str";
      } else if (tok[0] >= '0' && tok[0] <= '9') {
        cls = "tok-num";
      } else if (h.keywords.contains(tok)) {
        cls = "tok-kw";
      }
      out += cls.empty() ? escaped(tok) : "<span class=\"" + cls + "\">" + escaped(tok) + "</span>";
      rest.remove_prefix(m.data() + m.size() - rest.data());
    }
    out += escaped(std::string_view(rest.data(), rest.size()));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view lang = kLangs[data[0] % std::size(kLangs)];
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string html = vorlane::highlightCode(content, lang);
  if (decode(html) != content) fail();
  if (html != plainHighlight(content, lang)) fail();
  return 0;
}
