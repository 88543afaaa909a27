// The scanners of data and configuration formats and of line-oriented files: YAML, TOML, INI,
// Dockerfiles and diffs.
#include <cstring>
#include <span>

#include "language/highlight_scan.h"
#include "text/case.h"

namespace vorlane::highlight_internal {
namespace {

constexpr size_t kNpos = std::string_view::npos;

bool startsAt(std::string_view s, size_t i, std::string_view m) {
  return s.size() - i >= m.size() && std::memcmp(s.data() + i, m.data(), m.size()) == 0;
}

bool equalsAnyIgnoreCase(std::string_view w, std::span<const std::string_view> words) {
  for (auto x : words) {
    if (text::equalsIgnoreAsciiCase(w, x)) return true;
  }
  return false;
}

// Whether s[from, to) is one number: an optional sign, then what numberEnd takes.
bool isNumber(std::string_view s, size_t from, size_t to) {
  if (from < to && (s[from] == '-' || s[from] == '+')) ++from;
  return from < to && isDigit(s[from]) && numberEnd(s.substr(0, to), from) == to;
}

// A quoted string at s[i] (a quote): with `escapes`, a backslash takes the next byte. Returns the
// position after the closing quote, or the line's end when there is none.
size_t quotedEnd(std::string_view s, size_t i, bool escapes) {
  const char q = s[i];
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] == q) return k + 1;
    if (escapes && s[k] == '\\') ++k;
  }
  return s.size();
}

}  // namespace

// ---- YAML ----

namespace {

enum YamlMode : uint8_t { kYamlNode = 0, kYamlBlockScalar };  // depth: the parent's column

constexpr std::string_view kYamlWords[] = {"true", "false", "yes", "no", "on", "off", "null", "~"};

// Scalars, quoted strings, comments and flow punctuation from s[i] to the end of the line.
void yamlValues(LineWriter& w, size_t i) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (isBlankByte(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
      ++i;
    } else if (c == '#' && (i == 0 || isBlankByte(s[i - 1]))) {
      w.span(i, n, "tok-com");
      return;
    } else if (c == '"' || c == '\'') {
      size_t e = quotedEnd(s, i, c == '"');
      w.span(i, e, "tok-str");
      i = e;
    } else {
      // A plain scalar runs to a flow indicator or a comment; trailing blanks are not part of it.
      size_t e = i;
      while (e < n && std::string_view(",[]{}").find(s[e]) == kNpos &&
             !(s[e] == '#' && isBlankByte(s[e - 1]))) {
        ++e;
      }
      size_t t = e;
      while (t > i && isBlankByte(s[t - 1])) --t;
      if (equalsAnyIgnoreCase(s.substr(i, t - i), kYamlWords)) {
        w.span(i, t, "tok-kw");
      } else if (isNumber(s, i, t)) {
        w.span(i, t, "tok-num");
      }
      i = e;
    }
  }
}

}  // namespace

void scanYaml(LineWriter& w, const hlLang&, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t k = skipBlanks(s, 0);
  if (st.mode == kYamlBlockScalar) {
    if (k == n || k > st.depth) {
      w.span(0, n, "tok-str");
      w.finish();
      return;
    }
    st.mode = kYamlNode;
  }
  if (k == 0 && (startsAt(s, 0, "---") || startsAt(s, 0, "...")) && (n == 3 || isBlankByte(s[3]))) {
    w.span(0, 3, "tok-kw");
    yamlValues(w, 3);
    w.finish();
    return;
  }
  if (k == 0 && n > 0 && s[0] == '%') {
    w.span(0, n, "tok-kw");
    w.finish();
    return;
  }
  // Sequence and explicit-key markers, then a key when a ":" ends one.
  while (k < n && (s[k] == '-' || s[k] == '?') && (k + 1 == n || isBlankByte(s[k + 1]))) {
    k = skipBlanks(s, k + 1);
  }
  size_t parent = k;
  size_t v = k;
  if (k < n && s[k] != '#') {
    size_t keyEnd = kNpos;
    size_t colon = kNpos;
    if (s[k] == '"' || s[k] == '\'') {
      size_t e = quotedEnd(s, k, s[k] == '"');
      size_t a = skipBlanks(s, e);
      if (a < n && s[a] == ':' && (a + 1 == n || isBlankByte(s[a + 1]))) keyEnd = e, colon = a;
    } else if (std::string_view("[{&*!|>").find(s[k]) == kNpos) {
      for (size_t j = k; j < n; ++j) {
        if (s[j] == ':' && (j + 1 == n || isBlankByte(s[j + 1]))) {
          keyEnd = j;
          colon = j;
          break;
        }
        if (s[j] == '#' && isBlankByte(s[j - 1])) break;
      }
      while (keyEnd != kNpos && keyEnd > k && isBlankByte(s[keyEnd - 1])) --keyEnd;
    }
    if (colon != kNpos) {
      w.span(k, keyEnd, "tok-key");
      v = skipBlanks(s, colon + 1);
    }
  }
  // A block scalar: "|" or ">" with indicators, then nothing but a comment.
  if (v < n && (s[v] == '|' || s[v] == '>')) {
    size_t e = v + 1;
    while (e < n && (s[e] == '-' || s[e] == '+' || isDigit(s[e]))) ++e;
    size_t a = skipBlanks(s, e);
    if (a == n || s[a] == '#') {
      st.mode = kYamlBlockScalar;
      st.depth = static_cast<uint16_t>(std::min<size_t>(parent, 60000));
      w.span(v, e, "tok-kw");
      if (a < n) w.span(a, n, "tok-com");
      w.finish();
      return;
    }
  }
  // Anchors, aliases and tags before the value.
  while (v < n && (s[v] == '&' || s[v] == '*' || s[v] == '!')) {
    size_t e = v;
    while (e < n && !isBlankByte(s[e])) ++e;
    w.span(v, e, "tok-attr");
    v = skipBlanks(s, e);
  }
  yamlValues(w, v);
  w.finish();
}

// ---- TOML ----

namespace {

enum TomlMode : uint8_t { kTomlValue = 0, kTomlMultiLine };  // sub: the quote of """ or '''

bool isBareKeyByte(char c) { return isWord(c) || c == '-'; }

// The end of a dotted key at s[i] ("a.b", "\"x y\".z"), or i when there is none.
size_t keyEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t k = i;
  while (true) {
    if (k < n && (s[k] == '"' || s[k] == '\'')) {
      size_t e = quotedEnd(s, k, s[k] == '"');
      if (e == n && (e == k + 1 || s[e - 1] != s[k])) return i;
      k = e;
    } else {
      size_t e = k;
      while (e < n && isBareKeyByte(s[e])) ++e;
      if (e == k) return i;
      k = e;
    }
    size_t a = skipBlanks(s, k);
    if (a < n && s[a] == '.') {
      k = skipBlanks(s, a + 1);
      continue;
    }
    return k;
  }
}

}  // namespace

void scanToml(LineWriter& w, const hlLang& h, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  size_t i = 0;
  auto multiLine = [&](size_t from, size_t openLen) {
    const char q = static_cast<char>(st.sub);
    const char closer[] = {q, q, q};
    size_t k = from + openLen;
    for (; k < n; ++k) {
      if (q == '"' && s[k] == '\\') {
        ++k;
      } else if (startsAt(s, k, std::string_view(closer, 3))) {
        // A closing run may carry up to two quotes of the content before it ("""a"""" is a"").
        size_t e = k + 3;
        while (e < n && e - k < 5 && s[e] == q) ++e;
        st.mode = kTomlValue;
        w.span(from, e, "tok-str");
        return e;
      }
    }
    w.span(from, n, "tok-str");
    return n;
  };
  if (st.mode == kTomlMultiLine) {
    i = multiLine(0, 0);
    if (st.mode == kTomlMultiLine) {
      w.finish();
      return;
    }
  } else {
    size_t k = skipBlanks(s, 0);
    if (k < n && s[k] == '[') {
      const bool array = k + 1 < n && s[k + 1] == '[';
      size_t close = s.find(array ? "]]" : "]", k);
      if (close != kNpos) {
        i = close + (array ? 2 : 1);
        w.span(k, i, "tok-sect");
      }
    } else if (size_t e = keyEnd(s, k); e > k) {
      size_t a = skipBlanks(s, e);
      if (a < n && s[a] == '=') {
        w.span(k, e, "tok-key");
        i = a + 1;
      }
    }
  }
  while (i < n) {
    const char c = s[i];
    if (c == '#') {
      w.span(i, n, "tok-com");
      break;
    }
    if (c == '"' || c == '\'') {
      if (startsAt(s, i, std::string_view(c == '"' ? "\"\"\"" : "'''"))) {
        st.mode = kTomlMultiLine;
        st.sub = static_cast<uint8_t>(c);
        i = multiLine(i, 3);
      } else {
        size_t e = quotedEnd(s, i, c == '"');
        w.span(i, e, "tok-str");
        i = e;
      }
    } else if (isDigit(c) || ((c == '+' || c == '-') && i + 1 < n && isDigit(s[i + 1]))) {
      // Numbers, dates and times: 1_000, 0xff, 6.02e+23, 1979-05-27T07:32:00-08:00.
      size_t e = i + 1;
      while (e < n && (isWord(s[e]) || s[e] == ':' || s[e] == '.' || s[e] == '-' || s[e] == '+')) {
        ++e;
      }
      w.span(i, e, "tok-num");
      i = e;
    } else if (isAlpha(c) || c == '_') {
      size_t e = i + 1;
      while (e < n && isBareKeyByte(s[e])) ++e;
      std::string_view word = s.substr(i, e - i);
      size_t a = skipBlanks(s, e);
      if (a < n && s[a] == '=') {
        w.span(i, e, "tok-key");  // a key of an inline table
      } else if (h.keywords.contains(word)) {
        w.span(i, e, word == "inf" || word == "nan" ? "tok-num" : "tok-kw");
      }
      i = e;
    } else {
      ++i;
    }
  }
  w.finish();
}

// ---- INI ----

void scanIni(LineWriter& w, const hlLang&, LineState&) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  const size_t k = skipBlanks(s, 0);
  if (k < n && (s[k] == ';' || s[k] == '#')) {
    w.span(k, n, "tok-com");
  } else if (k < n && s[k] == '[') {
    size_t close = s.find(']', k);
    if (close != kNpos) {
      w.span(k, close + 1, "tok-sect");
      size_t a = skipBlanks(s, close + 1);
      if (a < n && (s[a] == ';' || s[a] == '#')) w.span(a, n, "tok-com");
    }
  } else if (k < n) {
    size_t sep = s.find_first_of("=:", k);
    if (sep != kNpos && sep > k) {
      size_t e = sep;
      while (e > k && isBlankByte(s[e - 1])) --e;
      w.span(k, e, "tok-key");
      size_t v = skipBlanks(s, sep + 1);
      size_t t = n;
      while (t > v && isBlankByte(s[t - 1])) --t;
      if (v < t && (s[v] == '"' || s[v] == '\'')) {
        w.span(v, quotedEnd(s, v, false), "tok-str");
      } else if (isNumber(s, v, t)) {
        w.span(v, t, "tok-num");
      } else if (equalsAnyIgnoreCase(s.substr(v, t - v), std::span(kYamlWords).first(6))) {
        w.span(v, t, "tok-kw");
      }
    }
  }
  w.finish();
}

// ---- Dockerfile ----

namespace {

enum DockerMode : uint8_t { kDockerLine = 0, kDockerHeredoc };  // tag: the terminator
constexpr uint8_t kContinued = 1;  // flag: the previous line ended in a backslash
constexpr uint8_t kHeredocIndent = 2;

}  // namespace

void scanDockerfile(LineWriter& w, const hlLang& h, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  if (st.mode == kDockerHeredoc) {
    size_t k = (st.flag & kHeredocIndent) ? skipBlanks(s, 0) : 0;
    if (startsAt(s, k, st.tagView()) && skipBlanks(s, k + st.tagLen) == n) st.mode = kDockerLine;
    w.span(0, n, "tok-str");
    w.finish();
    return;
  }
  size_t i = skipBlanks(s, 0);
  if (i < n && s[i] == '#') {
    w.span(i, n, "tok-com");  // comment lines may sit inside a continued instruction too
    w.finish();
    return;
  }
  if (i == n) {
    w.finish();
    return;
  }
  bool from = false;
  if (!(st.flag & kContinued)) {
    // The instruction, and after ONBUILD the one it defers.
    for (int round = 0; round < 2 && i < n && isAlpha(s[i]); ++round) {
      size_t e = i;
      while (e < n && isAlpha(s[e])) ++e;
      std::string word = text::asciiLowered(s.substr(i, e - i));
      if (!h.keywords.contains(word)) break;
      w.span(i, e, "tok-kw");
      from = word == "from";
      i = skipBlanks(s, e);
      if (word != "onbuild") break;
    }
  }
  LineState pending;
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      size_t e = quotedEnd(s, i, c == '"');
      w.span(i, e, "tok-str");
      i = e;
    } else if (c == '<' && startsAt(s, i, "<<") && pending.mode == kDockerLine) {
      size_t k = i + 2;
      uint8_t flag = 0;
      if (k < n && s[k] == '-') ++k, flag = kHeredocIndent;
      char q = k < n && (s[k] == '"' || s[k] == '\'') ? s[k] : 0;
      size_t t = k + (q != 0);
      size_t e = t;
      while (e < n && isWord(s[e])) ++e;
      size_t end = e + (q != 0);
      if (e > t && e - t <= kMaxTag && (q == 0 || (e < n && s[e] == q))) {
        pending.mode = kDockerHeredoc;
        pending.flag = flag;
        pending.setTag(s.substr(t, e - t));
        w.span(i, end, "tok-str");
        i = end;
      } else {
        i += 2;
      }
    } else if (isDigit(c)) {
      size_t e = numberEnd(s, i);
      w.span(i, e, "tok-num");
      i = e;
    } else if (isWord(c) || c == '$' || c == '-') {
      size_t e = i + 1;
      while (e < n && (isWord(s[e]) || s[e] == '-' || s[e] == '.' || s[e] == '$')) ++e;
      if (from && text::equalsIgnoreAsciiCase(s.substr(i, e - i), "as")) w.span(i, e, "tok-kw");
      i = e;
    } else {
      ++i;
    }
  }
  size_t t = n;
  while (t > 0 && isBlankByte(s[t - 1])) --t;
  const bool continued = t > 0 && s[t - 1] == '\\';
  if (pending.mode != kDockerLine) {
    st = pending;
  }
  st.flag = static_cast<uint8_t>((st.flag & ~kContinued) | (continued ? kContinued : 0));
  w.finish();
}

// ---- Diff ----

namespace {

// Reads "-a[,b] +c[,d]" after "@@ " into the line counts of the hunk; false when malformed. Numbers
// have at most nine digits (a tenth ends the number where it stands).
bool hunkCounts(std::string_view s, uint32_t& left, uint32_t& right) {
  size_t k = 3;
  auto number = [&](uint32_t& out) {
    size_t start = k;
    uint64_t v = 0;
    while (k < s.size() && isDigit(s[k]) && k - start < 9) v = v * 10 + (s[k++] - '0');
    out = static_cast<uint32_t>(v);
    return k > start;
  };
  auto side = [&](char sign, uint32_t& count) {
    if (k >= s.size() || s[k] != sign) return false;
    ++k;
    uint32_t line;
    if (!number(line)) return false;
    count = 1;
    if (k < s.size() && s[k] == ',') {
      ++k;
      if (!number(count)) return false;
    }
    return true;
  };
  if (!side('-', left)) return false;
  if (k >= s.size() || s[k] != ' ') return false;
  ++k;
  return side('+', right);
}

constexpr std::string_view kDiffHeaders[] = {
    "diff ",       "index ",        "--- ",
    "+++ ",        "new file mode", "deleted file mode",
    "similarity ", "rename from",   "rename to",
    "copy from",   "copy to",       "old mode",
    "new mode",    "Only in ",      "Binary files ",
    "*** ",
};

}  // namespace

// Inside a hunk the counts of its header say how many lines are still its own, so a removed
// line that reads "-- x" is not taken for a file header; outside one, "+" and "-" lines (and the
// ">" and "<" of the older format) still show as added and removed.
void scanDiff(LineWriter& w, const hlLang&, LineState& st) {
  const std::string_view s = w.line();
  const size_t n = s.size();
  const char c = n == 0 ? ' ' : s[0];
  std::string_view cls;
  if ((st.left > 0 || st.right > 0) && (c == '+' || c == '-' || c == ' ' || c == '\\')) {
    if (c == '+') {
      cls = "tok-add";
      if (st.right > 0) --st.right;
    } else if (c == '-') {
      cls = "tok-del";
      if (st.left > 0) --st.left;
    } else if (c == '\\') {
      cls = "tok-com";
    } else {
      if (st.left > 0) --st.left;
      if (st.right > 0) --st.right;
    }
  } else {
    st.left = st.right = 0;
    if (startsAt(s, 0, "@@ ")) {
      if (!hunkCounts(s, st.left, st.right)) st.left = st.right = 0;
      cls = "tok-hunk";
    } else if (startsAt(s, 0, "***************")) {
      cls = "tok-hunk";
    } else {
      for (auto hd : kDiffHeaders) {
        if (startsAt(s, 0, hd)) cls = "tok-head";
      }
      if (cls.empty() && (c == '+' || c == '>')) cls = "tok-add";
      if (cls.empty() && (c == '-' || c == '<')) cls = "tok-del";
      if (cls.empty() && c == '\\') cls = "tok-com";
    }
  }
  if (!cls.empty()) w.span(0, n, cls);
  w.finish();
}

}  // namespace vorlane::highlight_internal
