/*
 * Renders source text as escaped HTML with class-marked spans, by a slow and direct method. A name
 * that resolves to no language is merely escaped, a language with a syntax goes whole to
 * referenceScanned, and the rest are split into lines and searched with the caller's token
 * pattern. That last path carries nothing between lines, so a token ends with its line at the
 * latest.
 */
#include "language/testing/reference_highlight.h"

#include <re2/re2.h>

#include <cstdlib>
#include <vector>

#include "language/highlight.h"
#include "language/testing/reference_scan.h"

namespace vorlane::test_support {

std::string referenceEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An empty text is enough to ask: referenceScanned accepts or refuses by the rules alone, whatever
// the content.
bool hasReference(std::string_view lang) {
  auto resolved = resolveLang(lang);
  return !resolved || resolved->rules->syntax == nullptr ||
         referenceScanned("", *resolved->rules).has_value();
}

std::string referenceHighlight(std::string_view content, std::string_view lang,
                               const re2::RE2& tokenRe) {
  auto resolved = resolveLang(lang);
  if (!resolved) return referenceEscape(content);
  const hlLang& h = *resolved->rules;
  if (h.syntax != nullptr) {
    std::optional<std::string> scanned = referenceScanned(content, h);
    if (!scanned) std::abort();  // a language without a reference; see hasReference
    return *scanned;
  }
  auto has = [&](std::string_view m) {
    for (const auto& c : h.lineComps) {
      if (c == m) return true;
    }
    return false;
  };
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Runs one step past the last byte so that the final line is pushed too: "a\n" gives "a" and "",
  // and empty content gives one empty line.
  for (size_t i = 0; i <= content.size(); ++i) {
    if (i == content.size() || content[i] == '\n') {
      lines.push_back(content.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string out;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (li > 0) out += '\n';
    re2::StringPiece rest(lines[li].data(), lines[li].size());
    while (true) {
      re2::StringPiece m;
      if (!tokenRe.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
        out += referenceEscape(std::string_view(rest.data(), rest.size()));
        break;
      }
      out += referenceEscape(std::string_view(rest.data(), m.data() - rest.data()));
      std::string tok(m.data(), m.size());
      std::string cls;
      if (tok.starts_with("//") || tok.starts_with("#") || tok.starts_with("--") ||
          tok.starts_with("/*")) {
        // A # or -- that the language does not use as a line comment gets no class, and the
        // keyword test is not reached.
        bool off = (tok.starts_with("#") && !has("#")) || (tok.starts_with("--") && !has("--"));
        if (!off) cls = "tok-com";
      } else if (tok[0] == '"' || tok[0] == '\'' || tok[0] == '`') {
        cls = "tok-str";
      } else if (tok[0] >= '0' && tok[0] <= '9') {
        cls = "tok-num";
      } else if (h.keywords.contains(tok)) {
        cls = "tok-kw";
      }
      if (cls.empty()) {
        out += referenceEscape(tok);
      } else {
        out += "<span class=\"" + cls + "\">" + referenceEscape(tok) + "</span>";
      }
      // The pattern must not match empty text, since a zero-length match at the front of the rest
      // would leave this loop where it was.
      rest.remove_prefix(m.data() + m.size() - rest.data());
    }
  }
  return out;
}

}  // namespace vorlane::test_support
