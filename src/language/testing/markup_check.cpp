#include "language/testing/markup_check.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "language/highlight.h"
#include "language/markdown_render.h"

namespace vorlane::test_support {
namespace {

struct Ref {
  std::string_view text;
  char ch;
};
constexpr Ref kRefs[] = {
    {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};

std::optional<std::string> decodeRefs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool found = false;
    for (const Ref& r : kRefs) {
      if (s.substr(i).starts_with(r.text)) {
        out += r.ch;
        i += r.text.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return !s.empty();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAnsiClass(std::string_view cls) {
  if (cls == "a-fi" || cls == "a-bi" || cls == "a-bold" || cls == "a-faint" || cls == "a-it" ||
      cls == "a-ul" || cls == "a-st") {
    return true;
  }
  if (!cls.starts_with("a-f") && !cls.starts_with("a-b")) return false;
  std::string_view n = cls.substr(3);
  if (!allOf(n, isDigit) || n.size() > 3) return false;
  return std::stoi(std::string(n)) <= 255;
}

bool isTokClass(std::string_view cls) {
  for (std::string_view c : kHlClasses) {
    if (cls == fmt::format("tok-{}", c)) return true;
  }
  return false;
}

// Whether attribute `name`="`value`" (decoded) may stand on element `tag`.
bool attributeAllowed(MarkupKind kind, std::string_view tag, std::string_view name,
                      std::string_view value) {
  if (kind == MarkupKind::kAnsi) {
    if (tag != "span" || name != "class") return false;
    size_t start = 0;
    while (start <= value.size()) {
      size_t sp = value.find(' ', start);
      if (!isAnsiClass(value.substr(start, sp - start))) return false;
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    return true;
  }
  if (tag == "a") {
    if (name == "rel") return value == "noopener nofollow";
    return name == "href" && markdownUrlAllowed(value);
  }
  if (tag == "ol") return name == "start" && allOf(value, isDigit);
  if (tag == "pre") return name == "class" && (value == "md-html" || value == "md-code");
  if (tag == "th" || tag == "td") {
    return name == "class" && (value == "md-left" || value == "md-center" || value == "md-right");
  }
  if (tag == "span") return name == "class" && isTokClass(value);
  return false;
}

const std::set<std::string_view>& markdownTags() {
  static const std::set<std::string_view> kTags = {
      "p",  "h2",  "h3",     "h4",  "h5",    "h6",    "blockquote", "ul", "ol",
      "li", "pre", "code",   "hr",  "table", "thead", "tbody",      "tr", "th",
      "td", "em",  "strong", "del", "a",     "br",    "span"};
  return kTags;
}

bool isVoid(std::string_view tag) { return tag == "hr" || tag == "br"; }

}  // namespace

MarkupReading readMarkup(std::string_view html, MarkupKind kind) {
  MarkupReading r;
  std::vector<std::string> open;
  auto fail = [&](size_t at, std::string_view what) {
    if (!r.problem) r.problem = fmt::format("at {}: {}", at, what);
  };
  size_t i = 0;
  while (i < html.size() && !r.problem) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string_view::npos) {
        fail(i, "unclosed tag");
        break;
      }
      std::string_view tag = html.substr(i + 1, end - i - 1);
      if (tag.starts_with('/')) {
        std::string_view name = tag.substr(1);
        if (open.empty() || open.back() != name) fail(i, fmt::format("stray </{}>", name));
        if (!open.empty()) open.pop_back();
      } else {
        const size_t sp = tag.find(' ');
        std::string_view name = tag.substr(0, sp);
        const bool known =
            kind == MarkupKind::kAnsi ? name == "span" : markdownTags().contains(name);
        if (!known) fail(i, fmt::format("element <{}>", name));
        std::string_view attrs = sp == std::string_view::npos ? "" : tag.substr(sp + 1);
        bool hasHref = false, hasRel = false;
        while (!attrs.empty() && !r.problem) {
          const size_t eq = attrs.find("=\"");
          const size_t close = eq == std::string_view::npos ? eq : attrs.find('"', eq + 2);
          if (close == std::string_view::npos) {
            fail(i, "malformed attribute");
            break;
          }
          std::string_view an = attrs.substr(0, eq);
          auto value = decodeRefs(attrs.substr(eq + 2, close - eq - 2));
          if (!value || !attributeAllowed(kind, name, an, *value)) {
            fail(i, fmt::format("attribute {} on <{}>", an, name));
          }
          hasHref |= an == "href";
          hasRel |= an == "rel";
          attrs.remove_prefix(close + 1);
          if (attrs.starts_with(' ')) attrs.remove_prefix(1);
        }
        if (name == "a" && (!hasHref || !hasRel)) fail(i, "link without href and rel");
        if (kind == MarkupKind::kAnsi && sp == std::string_view::npos) fail(i, "bare span");
        if (!isVoid(name)) open.emplace_back(name);
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      bool found = false;
      for (const Ref& ref : kRefs) {
        if (html.substr(i).starts_with(ref.text)) {
          r.text += ref.ch;
          i += ref.text.size();
          found = true;
          break;
        }
      }
      if (!found) fail(i, "bare &");
      continue;
    }
    if (c == '>' || c == '"' || c == '\'') fail(i, fmt::format("raw {}", c));
    if (c == '\n' && kind == MarkupKind::kAnsi && !open.empty()) fail(i, "span across a line");
    r.text += c;
    ++i;
  }
  if (!r.problem && !open.empty()) fail(html.size(), fmt::format("<{}> left open", open.back()));
  return r;
}

}  // namespace vorlane::test_support
