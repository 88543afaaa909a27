// The scanner of C-like and scripting languages and SQL dialects (scanCode), configured per
// language by CodeRules.
#include <cstring>

#include "language/highlight_scan.h"

namespace vorlane::highlight_internal {
namespace {

enum Mode : uint8_t {
  kNone = 0,
  kBlock,     // sub: index of the block-comment pair; depth: nesting
  kDoc,       // a documentation block, closed by docClose at a line's start
  kString,    // sub: the quote
  kTriple,    // """ text block
  kHeredoc,   // tag: the terminator; flag & kIndentOk: it may be indented
  kLuaLong,   // depth: the number of "="; flag & kComment: a comment, not a string
  kCppRaw,    // tag: the delimiter
  kRustRaw,   // depth: the number of "#"
  kVerbatim,  // C# @"..."
  kDollar,    // tag: the $tag$ that closes
};

constexpr uint8_t kIndentOk = 1;
constexpr uint8_t kPhpEnd = 2;  // PHP: the terminator may be followed by code ("EOT;")
constexpr uint8_t kComment = 1;
constexpr uint16_t kMaxDepth = 1000;

bool isComment(const LineState& st) {
  return st.mode == kBlock || st.mode == kDoc || (st.mode == kLuaLong && (st.flag & kComment));
}

bool startsAt(std::string_view s, size_t i, std::string_view m) {
  return s.size() - i >= m.size() && std::memcmp(s.data() + i, m.data(), m.size()) == 0;
}

// Whether the line starts with `word` followed by its end or a blank.
bool lineStartsWithWord(std::string_view s, std::string_view word) {
  return startsAt(s, 0, word) && (s.size() == word.size() || isBlankByte(s[word.size()]));
}

bool multiLine(const CodeRules& r, char q) {
  return r.multiLineQuotes.find(q) != std::string::npos;
}

// The position after the construct open in `st` when it closes on this line at or after `from`
// (st.mode is then kNone), or npos when the line ends first (st keeps what stays open).
size_t closeOpen(std::string_view s, size_t from, const CodeRules& r, LineState& st) {
  const size_t n = s.size();
  switch (st.mode) {
    case kBlock: {
      const auto& [open, close] = r.blockComments[st.sub];
      for (size_t k = from; k < n;) {
        if (r.nestedBlocks && startsAt(s, k, open)) {
          if (st.depth < kMaxDepth) ++st.depth;
          k += open.size();
        } else if (startsAt(s, k, close)) {
          k += close.size();
          if (--st.depth == 0) {
            st.mode = kNone;
            return k;
          }
        } else {
          ++k;
        }
      }
      return std::string_view::npos;
    }
    case kDoc:
      if (from == 0 && lineStartsWithWord(s, r.docClose)) {
        st.mode = kNone;
        return n;
      }
      return std::string_view::npos;
    case kString: {
      const char q = static_cast<char>(st.sub);
      for (size_t k = from; k < n; ++k) {
        if (s[k] == q) {
          st.mode = kNone;
          return k + 1;
        }
        if (s[k] == '\\' && r.backslashEscapes) ++k;
      }
      return std::string_view::npos;
    }
    case kTriple:
      for (size_t k = from; k < n; ++k) {
        if (s[k] == '\\') {
          ++k;
        } else if (startsAt(s, k, "\"\"\"")) {
          st.mode = kNone;
          return k + 3;
        }
      }
      return std::string_view::npos;
    case kHeredoc: {
      if (from != 0) return std::string_view::npos;
      size_t k = (st.flag & kIndentOk) ? skipBlanks(s, 0) : 0;
      if (!startsAt(s, k, st.tagView())) return std::string_view::npos;
      k += st.tagLen;
      if (st.flag & kPhpEnd) {
        if (k < n && isWord(s[k])) return std::string_view::npos;
      } else if (skipBlanks(s, k) != n) {
        return std::string_view::npos;
      }
      st.mode = kNone;
      return k;
    }
    case kLuaLong:
      for (size_t k = from; k < n; ++k) {
        if (s[k] != ']') continue;
        size_t e = k + 1;
        while (e < n && s[e] == '=') ++e;
        if (e < n && s[e] == ']' && e - k - 1 == st.depth) {
          st.mode = kNone;
          return e + 1;
        }
      }
      return std::string_view::npos;
    case kCppRaw: {
      // ")" delimiter "\"": at most kMaxTag + 2 bytes, so the search stays linear.
      std::string closer = ")" + std::string(st.tagView()) + "\"";
      size_t at = s.find(closer, from);
      if (at == std::string_view::npos) return at;
      st.mode = kNone;
      return at + closer.size();
    }
    case kRustRaw:
      for (size_t k = from; k < n; ++k) {
        if (s[k] != '"') continue;
        size_t e = k + 1;
        while (e < n && e - k - 1 < st.depth && s[e] == '#') ++e;
        if (e - k - 1 == st.depth) {
          st.mode = kNone;
          return e;
        }
      }
      return std::string_view::npos;
    case kVerbatim:
      for (size_t k = from; k < n; ++k) {
        if (s[k] != '"') continue;
        if (k + 1 < n && s[k + 1] == '"') {
          ++k;
          continue;
        }
        st.mode = kNone;
        return k + 1;
      }
      return std::string_view::npos;
    case kDollar: {
      size_t at = s.find(st.tagView(), from);
      if (at == std::string_view::npos) return at;
      st.mode = kNone;
      return at + st.tagLen;
    }
    default:
      return std::string_view::npos;
  }
}

// Writes the construct that `st` holds open from `from` (its opener starts there and is
// `openLen` long, 0 when continued from the previous line) and returns where scanning resumes.
// Strings whose quote does not continue past the line's end close at it.
size_t writeOpen(LineWriter& w, const CodeRules& r, LineState& st, size_t from, size_t openLen) {
  std::string_view s = w.line();
  const std::string_view cls = isComment(st) ? "tok-com" : "tok-str";
  size_t end = closeOpen(s, from + openLen, r, st);
  if (end == std::string_view::npos) {
    end = s.size();
    if (st.mode == kString && !multiLine(r, static_cast<char>(st.sub))) st.mode = kNone;
  }
  w.span(from, end, cls);
  return end;
}

// Reads a heredoc opener at s[i] ("<<" or "<<<" already checked by the caller as `lead` bytes);
// returns its length, with the terminator and options in `st`, or 0 when it is none.
size_t heredocOpener(std::string_view s, size_t i, size_t lead, bool php, LineState& st) {
  const size_t n = s.size();
  size_t k = i + lead;
  uint8_t flag = php ? (kIndentOk | kPhpEnd) : 0;
  if (!php && k < n && (s[k] == '~' || s[k] == '-')) {
    flag |= kIndentOk;
    ++k;
  }
  char q = 0;
  if (k < n && (s[k] == '"' || s[k] == '\'')) q = s[k++];
  // Quoted and PHP tags are any identifier; a bare Ruby or Perl tag must be in upper case, so
  // that "x <<y" stays a shift.
  const bool anyCase = q != 0 || php;
  auto tagByte = [&](char b, bool first) {
    if (anyCase) return isAlpha(b) || b == '_' || (!first && isDigit(b));
    return (b >= 'A' && b <= 'Z') || b == '_' || (!first && isDigit(b));
  };
  size_t tagStart = k;
  if (k < n && tagByte(s[k], true)) {
    ++k;
    while (k < n && tagByte(s[k], false)) ++k;
  }
  size_t tagLen = k - tagStart;
  if (tagLen == 0 || tagLen > kMaxTag) return 0;
  if (q != 0) {
    if (k >= n || s[k] != q) return 0;
    ++k;
  }
  st.mode = kHeredoc;
  st.flag = flag;
  st.setTag(s.substr(tagStart, tagLen));
  return k - i;
}

bool isKeyword(const hlLang& h, const CodeRules& r, std::string_view word) {
  const char first = r.foldCase && word[0] >= 'A' && word[0] <= 'Z' ? word[0] + 32 : word[0];
  if (word.size() >= 32 || !(r.keywordLengths[static_cast<uint8_t>(first)] >> word.size() & 1)) {
    return false;
  }
  if (!r.foldCase) return h.keywords.contains(word);
  if (word.size() > kMaxTag) return false;
  char buf[kMaxTag];
  for (size_t k = 0; k < word.size(); ++k) {
    char c = word[k];
    buf[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return h.keywords.contains(std::string_view(buf, word.size()));
}

// An identifier at s[i] (or a raw string that a prefix opens there); returns the position after.
size_t wordAt(LineWriter& w, const hlLang& h, const CodeRules& r, LineState& st, size_t i) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t e = i + 1;
  while (e < n && (isWord(s[e]) || (r.dollarIdent && s[e] == '$'))) ++e;
  std::string_view word = s.substr(i, e - i);
  if (e < n && s[e] == '"' && r.cppRaw &&
      (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
    size_t open = s.find('(', e + 1);
    if (open != std::string_view::npos && open - e - 1 <= 16 &&
        s.substr(e + 1, open - e - 1).find_first_of(" \t\\)\"") == std::string_view::npos) {
      st.mode = kCppRaw;
      st.setTag(s.substr(e + 1, open - e - 1));
      return writeOpen(w, r, st, i, open + 1 - i);
    }
  }
  if (r.rustStrings && (word == "r" || word == "br") && e < n && (s[e] == '"' || s[e] == '#')) {
    size_t k = e;
    while (k < n && s[k] == '#' && k - e < 255) ++k;
    if (k < n && s[k] == '"') {
      st.mode = kRustRaw;
      st.depth = static_cast<uint16_t>(k - e);
      return writeOpen(w, r, st, i, k + 1 - i);
    }
  }
  if (word[0] != '$' && isKeyword(h, r, word)) w.span(i, e, "tok-kw");
  return e;
}

}  // namespace

size_t numberEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t k = i;
  while (true) {
    while (k < n && isWord(s[k])) ++k;
    if (k + 1 < n && s[k] == '.' && isDigit(s[k + 1])) {
      ++k;
      continue;
    }
    if (k + 1 < n && (s[k] == '+' || s[k] == '-') && (s[k - 1] == 'e' || s[k - 1] == 'E') &&
        isDigit(s[k + 1]) && !(s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X'))) {
      ++k;
      continue;
    }
    return k;
  }
}

size_t skipBlanks(std::string_view s, size_t from) {
  while (from < s.size() && isBlankByte(s[from])) ++from;
  return from;
}

void CodeRules::finish(
    const std::unordered_set<std::string, HlWordHash, std::equal_to<>>& keywords) {
  keywordLengths = {};
  for (const auto& k : keywords) {
    if (k.size() < 32) keywordLengths[static_cast<uint8_t>(k[0])] |= uint32_t{1} << k.size();
  }
  std::array<bool, 256> special{};
  for (const auto& m : lineComments) special[static_cast<uint8_t>(m[0])] = true;
  for (const auto& [open, close] : blockComments) special[static_cast<uint8_t>(open[0])] = true;
  for (char q : quotes) special[static_cast<uint8_t>(q)] = true;
  if (heredocs || phpHeredocs) special['<'] = true;
  if (phpHeredocs) special['?'] = true;
  if (luaLong) special['['] = special['-'] = true;
  if (csStrings) special['@'] = special['$'] = true;
  if (dollarQuotes || dollarIdent || perlVars) special['$'] = true;
  if (directives) special['#'] = true;
  if (tripleQuotes) special['"'] = true;
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    kind[c] = special[c] ? kSpecial : isDigit(b) ? kDigit : isWord(b) ? kWordStart : kPlain;
  }
}

/*
 * One pass over the line. A construct left open by the previous line is finished first; then at
 * each byte that can begin a token (CodeRules::start) the forms are tried in a fixed order:
 * documentation blocks (first byte only), Lua long brackets, block comments, line comments,
 * directives, heredocs and the other special strings, quotes, numbers, identifiers. Whatever
 * matches is written and scanning resumes after it, so no byte is looked at twice except by the
 * bounded look-ahead of an opener.
 */
void scanCode(LineWriter& w, const hlLang& h, LineState& st) {
  const CodeRules& r = h.syntax->code;
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t i = 0;
  if (st.mode != kNone) {
    i = writeOpen(w, r, st, 0, 0);
    if (st.mode != kNone) {
      w.finish();
      return;
    }
  } else if (!r.docOpen.empty() && n > 1 && s[0] == '=' &&
             (r.docAnyCommand ? isAlpha(s[1]) : lineStartsWithWord(s, r.docOpen))) {
    st.mode = kDoc;
    w.span(0, n, "tok-com");
    w.finish();
    return;
  }
  LineState pending;  // a heredoc opened on this line, which starts on the next
  const size_t firstCode = skipBlanks(s, i);
  while (i < n) {
    const char c = s[i];
    const uint8_t kind = r.kind[static_cast<uint8_t>(c)];
    if (kind == CodeRules::kPlain) {
      ++i;
      continue;
    }
    // Most tokens are identifiers and numbers, whose first byte begins no other form.
    if (kind == CodeRules::kWordStart) {
      i = wordAt(w, h, r, st, i);
      continue;
    }
    if (kind == CodeRules::kDigit) {
      size_t e = numberEnd(s, i);
      w.span(i, e, "tok-num");
      i = e;
      continue;
    }
    if (r.luaLong && (c == '[' || (c == '-' && startsAt(s, i, "--[")))) {
      size_t k = i + (c == '-' ? 3 : 1);
      size_t e = k;
      while (e < n && s[e] == '=') ++e;
      if (e < n && s[e] == '[' && e - k <= kMaxDepth) {
        st.mode = kLuaLong;
        st.depth = static_cast<uint16_t>(e - k);
        st.flag = c == '-' ? kComment : 0;
        i = writeOpen(w, r, st, i, e + 1 - i);
        continue;
      }
    }
    bool matched = false;
    for (size_t b = 0; b < r.blockComments.size() && !matched; ++b) {
      if (startsAt(s, i, r.blockComments[b].first)) {
        st.mode = kBlock;
        st.sub = static_cast<uint8_t>(b);
        st.depth = 1;
        i = writeOpen(w, r, st, i, r.blockComments[b].first.size());
        matched = true;
      }
    }
    if (matched) continue;
    for (const auto& m : r.lineComments) {
      if (s[i] == m[0] && startsAt(s, i, m)) {
        w.span(i, n, "tok-com");
        i = n;
        matched = true;
        break;
      }
    }
    if (matched) break;
    if (c == '#' && r.directives && i == firstCode) {
      size_t k = skipBlanks(s, i + 1);
      size_t e = k;
      while (e < n && isWord(s[e])) ++e;
      if (e > k) {
        w.span(i, e, "tok-kw");
        std::string_view dir = s.substr(k, e - k);
        i = e;
        if (dir == "include" || dir == "import") {
          size_t a = skipBlanks(s, e);
          size_t close = a < n && s[a] == '<' ? s.find('>', a) : std::string_view::npos;
          if (close != std::string_view::npos) {
            w.span(a, close + 1, "tok-str");
            i = close + 1;
          }
        }
        continue;
      }
      ++i;
      continue;
    }
    if (c == '<') {
      if (r.phpHeredocs && startsAt(s, i, "<?")) {
        size_t e = i + 2;
        if (startsAt(s, e, "php")) e += 3;
        if (startsAt(s, e, "=")) ++e;
        w.span(i, e, "tok-tag");
        i = e;
        continue;
      }
      size_t lead =
          r.phpHeredocs && startsAt(s, i, "<<<") ? 3 : (r.heredocs && startsAt(s, i, "<<") ? 2 : 0);
      if (lead != 0 && pending.mode == kNone) {
        if (size_t len = heredocOpener(s, i, lead, r.phpHeredocs, pending); len != 0) {
          w.span(i, i + len, "tok-str");
          i += len;
          continue;
        }
      }
      ++i;
      continue;
    }
    if (c == '?' && r.phpHeredocs && startsAt(s, i, "?>")) {
      w.span(i, i + 2, "tok-tag");
      i += 2;
      continue;
    }
    if (c == '$') {
      if (r.perlVars && i + 1 < n &&
          std::string_view("#'\"`\\").find(s[i + 1]) != std::string_view::npos) {
        i += 2;
        continue;
      }
      if (r.dollarQuotes) {
        size_t e = i + 1;
        while (e < n && isWord(s[e]) && !(e == i + 1 && isDigit(s[e]))) ++e;
        if (e < n && s[e] == '$' && e + 1 - i <= kMaxTag) {
          st.mode = kDollar;
          st.setTag(s.substr(i, e + 1 - i));
          i = writeOpen(w, r, st, i, e + 1 - i);
          continue;
        }
      }
      if (r.csStrings && i + 1 < n && (s[i + 1] == '"' || startsAt(s, i + 1, "@\""))) {
        if (s[i + 1] == '@') {
          st.mode = kVerbatim;
          i = writeOpen(w, r, st, i, 3);
        } else {
          st.mode = kString;
          st.sub = '"';
          i = writeOpen(w, r, st, i, 2);
        }
        continue;
      }
      if (!r.dollarIdent) {
        ++i;
        continue;
      }
    }
    if (c == '@' && r.csStrings) {
      if (i + 1 < n && (s[i + 1] == '"' || startsAt(s, i + 1, "$\""))) {
        st.mode = kVerbatim;
        i = writeOpen(w, r, st, i, s[i + 1] == '"' ? 2 : 3);
      } else {
        ++i;
      }
      continue;
    }
    if (r.quotes.find(c) != std::string::npos) {
      if (c == '"' && r.tripleQuotes && startsAt(s, i, "\"\"\"")) {
        st.mode = kTriple;
        i = writeOpen(w, r, st, i, 3);
        continue;
      }
      if (c == '\'' && r.rustStrings && i + 2 < n && (isAlpha(s[i + 1]) || s[i + 1] == '_') &&
          s[i + 2] != '\'') {
        // A lifetime or loop label ('a, 'static): plain, with its name.
        size_t e = i + 1;
        while (e < n && isWord(s[e])) ++e;
        i = e;
        continue;
      }
      st.mode = kString;
      st.sub = static_cast<uint8_t>(c);
      i = writeOpen(w, r, st, i, 1);
      continue;
    }
    if (isDigit(c)) {
      size_t e = numberEnd(s, i);
      w.span(i, e, "tok-num");
      i = e;
      continue;
    }
    if (isWord(c) || c == '$') {
      i = wordAt(w, h, r, st, i);
      continue;
    }
    ++i;
  }
  if (st.mode == kNone && pending.mode != kNone) st = pending;
  w.finish();
}

}  // namespace vorlane::highlight_internal
