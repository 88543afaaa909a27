// The scanners of markup and prose: HTML and XML (tags, attributes, comments, CDATA), CSS
// (properties, at-rules, numbers with units, colours) and Markdown (headings, emphasis, code spans
// and fences, list and quote markers, link targets).
#include <cstring>

#include "language/highlight_scan.h"
#include "text/case.h"

namespace vorlane::highlight_internal {
namespace {

constexpr size_t kNpos = std::string_view::npos;

bool startsAt(std::string_view s, size_t i, std::string_view m) {
  return s.size() - i >= m.size() && std::memcmp(s.data() + i, m.data(), m.size()) == 0;
}

// ---- HTML and XML ----

enum MarkupMode : uint8_t {
  kText = 0,
  kComment,    // <!-- ... -->
  kCdata,      // <![CDATA[ ... ]]>
  kTag,        // between a tag's name and its ">"; flag: kAfterEq, kRawNext; sub: raw element
  kAttrValue,  // a quoted attribute value; sub: the quote; flag as in kTag
  kRawText,    // the body of <script> or <style>; sub: which
};
constexpr uint8_t kAfterEq = 1;
constexpr uint8_t kRawNext = 2;
constexpr std::string_view kRawElements[] = {"script", "style"};

bool isNameByte(char c) { return isWord(c) || c == ':' || c == '.' || c == '-'; }

void scanMarkup(LineWriter& w, LineState& st, bool html) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    switch (st.mode) {
      case kComment:
      case kCdata: {
        std::string_view close = st.mode == kComment ? "-->" : "]]>";
        size_t at = s.find(close, i);
        size_t end = at == kNpos ? n : at + close.size();
        w.span(i, end, st.mode == kComment ? "tok-com" : "tok-str");
        if (at != kNpos) st.mode = kText;
        i = end;
        break;
      }
      case kRawText: {
        std::string_view name = kRawElements[st.sub];
        size_t at = i;
        while ((at = s.find("</", at)) != kNpos) {
          if (n - at - 2 >= name.size() &&
              text::equalsIgnoreAsciiCase(s.substr(at + 2, name.size()), name)) {
            break;
          }
          at += 2;
        }
        if (at == kNpos) {
          i = n;
        } else {
          st.mode = kText;
          i = at;
        }
        break;
      }
      case kAttrValue: {
        size_t at = s.find(static_cast<char>(st.sub), i);
        size_t end = at == kNpos ? n : at + 1;
        w.span(i, end, "tok-str");
        if (at != kNpos) {
          st.mode = kTag;
          st.flag &= ~kAfterEq;
        }
        i = end;
        break;
      }
      case kTag: {
        i = skipBlanks(s, i);
        if (i == n) break;
        const char c = s[i];
        if (c == '>' || ((c == '/' || c == '?') && i + 1 < n && s[i + 1] == '>')) {
          size_t end = c == '>' ? i + 1 : i + 2;
          w.span(i, end, "tok-tag");
          st.mode = (c == '>' && (st.flag & kRawNext)) ? kRawText : kText;
          st.flag = 0;
          i = end;
        } else if (c == '"' || c == '\'') {
          st.mode = kAttrValue;
          st.sub = static_cast<uint8_t>(c);
          size_t at = s.find(c, i + 1);
          size_t end = at == kNpos ? n : at + 1;
          w.span(i, end, "tok-str");
          if (at != kNpos) {
            st.mode = kTag;
            st.flag &= ~kAfterEq;
          }
          i = end;
        } else if (c == '=') {
          st.flag |= kAfterEq;
          ++i;
        } else {
          size_t e = i;
          const bool value = st.flag & kAfterEq;
          while (e < n && !isBlankByte(s[e]) && s[e] != '>' && s[e] != '"' && s[e] != '\'' &&
                 (value || (s[e] != '=' && s[e] != '/'))) {
            ++e;
          }
          if (e == i) {
            ++i;  // a "/" or "?" that closes nothing
          } else {
            w.span(i, e, value ? "tok-str" : "tok-attr");
            st.flag &= ~kAfterEq;
            i = e;
          }
        }
        break;
      }
      default: {
        const void* lt = std::memchr(s.data() + i, '<', n - i);
        if (lt == nullptr) {
          i = n;
          break;
        }
        i = static_cast<const char*>(lt) - s.data();
        if (startsAt(s, i, "<!--")) {
          st.mode = kComment;
          size_t at = s.find("-->", i + 4);
          size_t end = at == kNpos ? n : at + 3;
          w.span(i, end, "tok-com");
          if (at != kNpos) st.mode = kText;
          i = end;
          break;
        }
        if (startsAt(s, i, "<![CDATA[")) {
          st.mode = kCdata;
          size_t at = s.find("]]>", i + 9);
          size_t end = at == kNpos ? n : at + 3;
          w.span(i, end, "tok-str");
          if (at != kNpos) st.mode = kText;
          i = end;
          break;
        }
        size_t k = i + 1;
        bool closing = false;
        if (k < n && (s[k] == '/' || s[k] == '!' || s[k] == '?')) {
          closing = s[k] == '/';
          ++k;
        }
        if (k < n && (isAlpha(s[k]) || (!html && s[k] == '_'))) {
          size_t e = k + 1;
          while (e < n && isNameByte(s[e])) ++e;
          w.span(i, e, "tok-tag");
          st.mode = kTag;
          st.flag = 0;
          if (html && !closing) {
            for (uint8_t r = 0; r < std::size(kRawElements); ++r) {
              if (text::equalsIgnoreAsciiCase(s.substr(k, e - k), kRawElements[r])) {
                st.flag = kRawNext;
                st.sub = r;
              }
            }
          }
          i = e;
        } else {
          ++i;
        }
      }
    }
  }
  w.finish();
}

// ---- CSS ----

enum CssMode : uint8_t { kCssCode = 0, kCssComment };
constexpr uint8_t kInDeclaration = 1;  // flag: between a property's ":" and its ";"

bool isCssIdentByte(char c) { return isWord(c) || c == '-'; }

}  // namespace

void scanHtml(LineWriter& w, const hlLang&, LineState& st) { scanMarkup(w, st, true); }
void scanXml(LineWriter& w, const hlLang&, LineState& st) { scanMarkup(w, st, false); }

/*
 * Braces are counted (up to a bound) so that a word followed by ":" inside a block is a property
 * and outside one is part of a selector ("a:hover"); a "#" inside a declaration begins a colour,
 * outside one an id selector.
 */
void scanCss(LineWriter& w, const hlLang&, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t i = 0;
  size_t checkedTo = 0;  // colons before this position are known to be in a selector or not
  bool inSelector = false;
  while (i < n) {
    if (st.mode == kCssComment) {
      size_t at = s.find("*/", i);
      size_t end = at == kNpos ? n : at + 2;
      w.span(i, end, "tok-com");
      if (at != kNpos) st.mode = kCssCode;
      i = end;
      continue;
    }
    const char c = s[i];
    const bool inDecl = st.flag & kInDeclaration;
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      st.mode = kCssComment;
      size_t at = s.find("*/", i + 2);
      size_t end = at == kNpos ? n : at + 2;
      w.span(i, end, "tok-com");
      if (at != kNpos) st.mode = kCssCode;
      i = end;
    } else if (c == '{') {
      if (st.depth < 1000) ++st.depth;
      st.flag = 0;
      ++i;
    } else if (c == '}') {
      if (st.depth > 0) --st.depth;
      st.flag = 0;
      ++i;
    } else if (c == ';') {
      st.flag = 0;
      ++i;
    } else if (c == '"' || c == '\'') {
      size_t k = i + 1;
      while (k < n && s[k] != c) k += s[k] == '\\' ? 2 : 1;
      size_t end = k < n ? k + 1 : n;
      w.span(i, end, "tok-str");
      i = end;
    } else if (c == '@' && i + 1 < n && isAlpha(s[i + 1])) {
      size_t e = i + 1;
      while (e < n && isCssIdentByte(s[e])) ++e;
      w.span(i, e, "tok-kw");
      i = e;
    } else if (c == '!' && n - i > 9 &&
               text::equalsIgnoreAsciiCase(s.substr(i + 1, 9), "important")) {
      w.span(i, i + 10, "tok-kw");
      i += 10;
    } else if (c == '#' && inDecl) {
      size_t e = i + 1;
      while (e < n && isCssIdentByte(s[e])) ++e;
      w.span(i, e, "tok-num");
      i = e;
    } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s[i + 1]) && inDecl)) {
      size_t e = i + 1;
      while (e < n && (isDigit(s[e]) || s[e] == '.')) ++e;
      while (e < n && (isAlpha(s[e]) || s[e] == '%')) ++e;
      w.span(i, e, "tok-num");
      i = e;
    } else if (isAlpha(c) || c == '-' || c == '_') {
      size_t e = i + 1;
      while (e < n && isCssIdentByte(s[e])) ++e;
      size_t after = skipBlanks(s, e);
      bool key = false;
      if (st.depth > 0 && !inDecl && after < n && s[after] == ':') {
        // A "{" before the next ";" or "}" makes "a:hover {" a nested selector. All colons up to
        // that terminator share the answer, so the line is searched once per statement.
        if (after >= checkedTo) {
          size_t t = s.find_first_of(";{}", after);
          checkedTo = t == kNpos ? n : t;
          inSelector = t != kNpos && s[t] == '{';
        }
        key = !inSelector;
      }
      if (key) {
        w.span(i, e, "tok-key");
        st.flag = kInDeclaration;
        i = after + 1;
      } else {
        i = e;
      }
    } else {
      ++i;
    }
  }
  w.finish();
}

// ---- Markdown ----

namespace {

enum MdMode : uint8_t { kMdText = 0, kMdFence };  // fence: sub is the character, depth the length

size_t runEnd(std::string_view s, size_t i) {
  size_t e = i;
  while (e < s.size() && s[e] == s[i]) ++e;
  return e;
}

// The start of the first run of exactly `len` bytes `c` at or after `from`, for which `ok`
// holds, or kNpos.
template <typename Ok>
size_t findRun(std::string_view s, size_t from, char c, size_t len, Ok ok) {
  size_t k = from;
  while ((k = s.find(c, k)) != kNpos) {
    size_t e = runEnd(s, k);
    if (e - k == len && ok(k, e)) return k;
    k = e;
  }
  return kNpos;
}

/*
 * Inline elements: code spans, emphasis, link targets. A search for a closer that fails is
 * remembered by its kind (backtick run length, emphasis character and strength, link), since a
 * later opener of the same kind would search a part of the same text; each kind therefore fails
 * at most once per line, and a line of many unmatched openers still costs linear time.
 */
void inlineMarkdown(LineWriter& w, size_t i) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  uint64_t failedTicks = 0;  // bit L: no closing run of L backticks
  uint8_t failedEmph = 0;    // bit (L - 1) for "*", bit (L + 2) for "_"
  bool failedLink = false;
  while (i < n) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '`') {
      size_t e = runEnd(s, i);
      size_t len = e - i;
      size_t close = kNpos;
      if (len < 64 && !(failedTicks >> len & 1)) {
        close = findRun(s, e, '`', len, [](size_t, size_t) { return true; });
        if (close == kNpos) failedTicks |= uint64_t{1} << len;
      }
      if (close == kNpos) {
        i = e;
      } else {
        w.span(i, close + len, "tok-code");
        i = close + len;
      }
    } else if (c == '*' || c == '_') {
      size_t e = runEnd(s, i);
      size_t len = e - i;
      const int bit = static_cast<int>(len) - 1 + (c == '_' ? 3 : 0);
      const bool opens = len <= 3 && e < n && !isBlankByte(s[e]) &&
                         (c == '*' || i == 0 || !isWord(s[i - 1])) && !(failedEmph >> bit & 1);
      size_t close = kNpos;
      if (opens) {
        close = findRun(s, e, c, len, [&](size_t k, size_t ke) {
          return !isBlankByte(s[k - 1]) && (c == '*' || ke == n || !isWord(s[ke]));
        });
        if (close == kNpos) failedEmph |= static_cast<uint8_t>(1u << bit);
      }
      if (close == kNpos) {
        i = e;
      } else {
        w.span(i, close + len, len == 1 ? "tok-em" : "tok-strong");
        i = close + len;
      }
    } else if (c == ']' && i + 1 < n && s[i + 1] == '(' && !failedLink) {
      size_t close = s.find(')', i + 2);
      if (close == kNpos) {
        failedLink = true;
        i += 2;
      } else {
        w.span(i + 1, close + 1, "tok-str");
        i = close + 1;
      }
    } else {
      ++i;
    }
  }
}

}  // namespace

void scanMarkdown(LineWriter& w, const hlLang&, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t k = 0;
  while (k < n && k < 3 && s[k] == ' ') ++k;
  if (st.mode == kMdFence) {
    size_t e = k < n && s[k] == static_cast<char>(st.sub) ? runEnd(s, k) : k;
    if (e - k >= st.depth && skipBlanks(s, e) == n) st.mode = kMdText;
    w.span(0, n, "tok-code");
    w.finish();
    return;
  }
  if (k < n && (s[k] == '`' || s[k] == '~')) {
    size_t e = runEnd(s, k);
    if (e - k >= 3 && (s[k] == '~' || s.find('`', e) == kNpos)) {
      st.mode = kMdFence;
      st.sub = static_cast<uint8_t>(s[k]);
      st.depth = static_cast<uint16_t>(std::min<size_t>(e - k, 1000));
      w.span(0, n, "tok-code");
      w.finish();
      return;
    }
  }
  if (k < n && s[k] == '#') {
    size_t e = runEnd(s, k);
    if (e - k <= 6 && (e == n || isBlankByte(s[e]))) {
      w.span(0, n, "tok-head");
      w.finish();
      return;
    }
  }
  if (k < n && (s[k] == '-' || s[k] == '*' || s[k] == '_' || s[k] == '=')) {
    // A rule (three or more of one of "-*_", blanks between) or a heading's "=" underline.
    size_t marks = 0;
    size_t e = k;
    for (; e < n && (s[e] == s[k] || isBlankByte(s[e])); ++e) marks += s[e] == s[k];
    if (e == n && marks >= 3) {
      w.span(k, n, s[k] == '=' ? "tok-head" : "tok-kw");
      w.finish();
      return;
    }
  }
  // Quote markers, then one list marker.
  size_t q = k;
  while (q < n && s[q] == '>') q = skipBlanks(s, q + 1);
  if (q > k) w.span(k, q, "tok-com");
  size_t m = q;
  if (m < n && (s[m] == '-' || s[m] == '*' || s[m] == '+') && m + 1 < n && s[m + 1] == ' ') {
    w.span(m, m + 1, "tok-kw");
    m += 2;
  } else {
    size_t d = m;
    while (d < n && d - m < 9 && isDigit(s[d])) ++d;
    if (d > m && d + 1 < n && (s[d] == '.' || s[d] == ')') && s[d + 1] == ' ') {
      w.span(m, d + 1, "tok-kw");
      m = d + 2;
    }
  }
  inlineMarkdown(w, m);
  w.finish();
}

}  // namespace vorlane::highlight_internal
