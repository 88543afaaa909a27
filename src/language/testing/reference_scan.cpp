#include "language/testing/reference_scan.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "language/highlight_scan.h"
#include "language/testing/reference_highlight.h"

namespace vorlane::test_support {
namespace {

using highlight_internal::CodeRules;

std::string quoteMeta(std::string_view s) {
  return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
}

// The opener forms of one language as anchored patterns, in the order in which they are tried.
enum class Form {
  kLuaLong,
  kBlock,
  kLine,
  kPhpOpen,
  kHeredoc,
  kPhpClose,
  kPerlVar,
  kDollar,
  kCsDollar,
  kCsVerbatim,
  kTriple,
  kLifetime,
  kQuote,
  kNumber,
  kWord,
};

// An RE2 can be neither copied nor moved, so it is held by pointer to let the vector grow.
struct Pattern {
  Form form;
  size_t index;  // which block comment
  std::unique_ptr<RE2> re;
};

// Byte matching, as the scanners read bytes: invalid UTF-8 is one ordinary character each.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Order is meaning here, as codeLine takes the first form that matches and accepts. The Lua form
// comes before line comments so that --[[ opens a long comment, triple quotes before single ones
// so that three quotes are not read as an empty string and an opener, and prefixed strings before
// bare quotes.
std::vector<Pattern> patternsFor(const CodeRules& r) {
  const RE2::Options o = latin1();
  std::vector<Pattern> p;
  auto add = [&](Form f, std::string re, size_t index = 0) {
    p.push_back({f, index, std::make_unique<RE2>(re, o)});
    // Logging is off in latin1(), so a pattern that does not compile would go unnoticed without
    // this abort.
    if (!p.back().re->ok()) std::abort();
  };
  // Group 1 tells a comment from a string, and the length of group 2 is the level that the closing
  // bracket must repeat.
  if (r.luaLong) add(Form::kLuaLong, R"re((--)?\[(=*)\[)re");
  for (size_t b = 0; b < r.blockComments.size(); ++b) {
    add(Form::kBlock, quoteMeta(r.blockComments[b].first), b);
  }
  for (const auto& m : r.lineComments) add(Form::kLine, quoteMeta(m) + "(?s:.*)");
  if (r.phpHeredocs) add(Form::kPhpOpen, R"re(<\?(?:php)?=?)re");
  // Groups 1 to 3 are the tag in its three spellings. In the other heredoc pattern below group 1
  // is the indent sign and the tag is in groups 2 to 4; codeLine depends on this difference.
  if (r.phpHeredocs)
    add(Form::kHeredoc, R"re(<<<(?:"([A-Za-z_]\w*)"|'([A-Za-z_]\w*)'|([A-Za-z_]\w*)))re");
  if (r.heredocs) {
    // An unquoted tag must start with a capital or an underscore, so a shift such as a <<b is not
    // taken for a heredoc.
    add(Form::kHeredoc, R"re(<<([~-]?)(?:"([A-Za-z_]\w*)"|'([A-Za-z_]\w*)'|([A-Z_][A-Z0-9_]*)))re");
  }
  if (r.phpHeredocs) add(Form::kPhpClose, R"re(\?>)re");
  // Takes the quote together with its dollar sign, so that a variable named by a quote character
  // does not open a string.
  if (r.perlVars) add(Form::kPerlVar, R"re(\$[#'"`\\])re");
  if (r.dollarQuotes) add(Form::kDollar, R"re(\$(?:[A-Za-z_]\w*)?\$)re");
  if (r.csStrings) add(Form::kCsDollar, R"re(\$@?")re");
  if (r.csStrings) add(Form::kCsVerbatim, R"re(@\$?")re");
  if (r.tripleQuotes) add(Form::kTriple, R"re(""")re");
  if (r.rustStrings) add(Form::kLifetime, R"re('[A-Za-z_]\w*)re");
  // The quote characters are escaped one by one to stand literally in the class. The set must not
  // be empty, since an empty class does not compile and add would abort.
  add(Form::kQuote, "[" + quoteMeta(r.quotes) + "]");
  // A sign continues a number only right after an "e", and never in a hexadecimal one.
  add(Form::kNumber, R"re(0[xX](?:[A-Za-z0-9_]|\.[0-9])*)re");
  // 1e+5 is one number, 1+5 is two with a sign between, and 1..5 stops after the 1 because a dot
  // needs a digit behind it. The hexadecimal form is tried first, so 0x1e+5 ends before the plus.
  add(Form::kNumber, R"re([0-9](?:[A-Za-z0-9_]*[eE][+-][0-9]|[A-Za-z0-9_]|\.[0-9])*)re");
  add(Form::kWord,
      r.dollarIdent ? R"re([A-Za-z_$][A-Za-z0-9_$]*)re" : R"re([A-Za-z_][A-Za-z0-9_]*)re");
  return p;
}

// The compiled patterns of each rule set, made on first use; entries are never removed, so a
// reference to one stays valid after the lock is let go of.
Mutex patternsMu;
std::map<const CodeRules*, std::vector<Pattern>> patternCache GUARDED_BY(patternsMu);

const std::vector<Pattern>& cachedPatterns(const CodeRules& r) {
  MutexLock lock(patternsMu);
  auto it = patternCache.find(&r);
  if (it == patternCache.end()) it = patternCache.emplace(&r, patternsFor(r)).first;
  return it->second;
}

// What stays open at a line's end.
struct Open {
  enum Kind {
    kNone,
    kBlock,
    kDoc,
    kString,
    kTriple,
    kHeredoc,
    kLua,
    kCppRaw,
    kRustRaw,
    kVerbatim,
    kDollar
  } kind = kNone;
  size_t index = 0;  // block comment
  int depth = 0;     // nesting, Lua level, Rust hashes
  // The byte that ends a kString.
  char quote = 0;
  // Set for a Lua long bracket that followed --, which is coloured as a comment and not as a
  // string.
  bool comment = false;
  std::string tag;  // heredoc terminator, raw delimiter, dollar tag
  // Whether blanks may stand before the heredoc terminator.
  bool indentOk = false;
  // Picks the rule for what may follow the terminator: under PHP anything but a word character,
  // otherwise blanks alone.
  bool php = false;
};

// Builds one line of output. Everything before `done` has been written, so spans must come in
// rising order without overlap, and the result lacks its tail until finish() has run.
struct Line {
  std::string_view s;
  std::string out;
  size_t done = 0;
  void span(size_t from, size_t to, std::string_view cls) {
    // Drops empty spans, which lets callers pass a range without checking it first, as for an
    // empty line inside a comment.
    if (to <= from) return;
    out += referenceEscape(s.substr(done, from - done));
    out += "<span class=\"" + std::string(cls) + "\">" +
           referenceEscape(s.substr(from, to - from)) + "</span>";
    done = to;
  }
  void finish() { out += referenceEscape(s.substr(done)); }
};

// Lines are split at \n alone, so the \r of a CRLF ending is still in the line and has to count as
// blank.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where the open construct `o` ends in `s` at or after `from`, or npos (with `o` updated).
size_t closeAt(std::string_view s, size_t from, const CodeRules& r, Open& o) {
  const size_t npos = std::string_view::npos;
  switch (o.kind) {
    case Open::kBlock: {
      std::string_view open = r.blockComments[o.index].first;
      std::string_view close = r.blockComments[o.index].second;
      size_t k = from;
      while (k < s.size()) {
        // With nesting, an inner opener raises the depth and each closer lowers it; an opener, a
        // second opener and two closers go 1, 2, 1, 0. The depth stops rising at 1000, so past
        // that level fewer closers are needed than there were openers. Without nesting it stays at
        // 1 and the first closer ends the comment.
        if (r.nestedBlocks && s.substr(k).starts_with(open)) {
          o.depth = std::min(o.depth + 1, 1000);
          k += open.size();
        } else if (s.substr(k).starts_with(close)) {
          k += close.size();
          // The comma expression clears the kind before k is returned; callers learn from `o.kind`
          // that the construct has ended.
          if (--o.depth == 0) return o.kind = Open::kNone, k;
        } else {
          ++k;
        }
      }
      return npos;
    }
    case Open::kDoc: {
      std::string_view c = r.docClose;
      // The closer counts only at the very start of a line and as a whole word, and it takes the
      // rest of its line with it.
      if (from == 0 && s.starts_with(c) && (s.size() == c.size() || blank(s[c.size()]))) {
        o.kind = Open::kNone;
        return s.size();
      }
      return npos;
    }
    case Open::kString:
      for (size_t k = from; k < s.size(); ++k) {
        if (s[k] == o.quote) return o.kind = Open::kNone, k + 1;
        // The escaped byte is stepped over together with its backslash. A backslash at the end of
        // the line moves k past the size, which simply ends the loop.
        if (r.backslashEscapes && s[k] == '\\') ++k;
      }
      return npos;
    case Open::kTriple:
      for (size_t k = from; k < s.size(); ++k) {
        // Backslashes are honoured here whatever `backslashEscapes` says.
        if (s[k] == '\\') {
          ++k;
          continue;
        }
        if (s.substr(k, 3) == "\"\"\"") return o.kind = Open::kNone, k + 3;
      }
      return npos;
    case Open::kHeredoc: {
      // A terminator must begin its line, and `from` is 0 when codeLine resumes a construct
      // carried over from the line before.
      if (from != 0) return npos;
      size_t k = 0;
      if (o.indentOk) {
        while (k < s.size() && blank(s[k])) ++k;
      }
      if (!s.substr(k).starts_with(o.tag)) return npos;
      k += o.tag.size();
      std::string_view after = s.substr(k);
      if (o.php) {
        // With the tag EOT, the line EOT; closes and its semicolon is scanned as code again, while
        // EOTX is still body text.
        if (!after.empty() && highlight_internal::isWord(after[0])) return npos;
      } else if (after.find_first_not_of(" \t\r") != npos) {
        return npos;
      }
      o.kind = Open::kNone;
      return k;
    }
    case Open::kLua: {
      // The closer has as many equal signs as the opener: level 2 ends at ]==] and runs over ]].
      std::string close = "]" + std::string(o.depth, '=') + "]";
      size_t at = s.find(close, from);
      if (at == npos) return npos;
      o.kind = Open::kNone;
      return at + close.size();
    }
    case Open::kCppRaw:
    case Open::kDollar: {
      // A raw string opened with the delimiter x ends at )x" and a dollar-quoted one at a repeat
      // of its whole tag, dollar signs included.
      std::string close = o.kind == Open::kCppRaw ? ")" + o.tag + "\"" : o.tag;
      size_t at = s.find(close, from);
      if (at == npos) return npos;
      o.kind = Open::kNone;
      return at + close.size();
    }
    case Open::kRustRaw: {
      // The quote must be followed by as many hashes as the opener had; with none, the first quote
      // closes.
      std::string close = "\"" + std::string(o.depth, '#');
      size_t at = s.find(close, from);
      if (at == npos) return npos;
      o.kind = Open::kNone;
      return at + close.size();
    }
    case Open::kVerbatim:
      for (size_t k = from; k < s.size(); ++k) {
        if (s[k] != '"') continue;
        // A doubled quote stands for one quote inside the string, so both are passed over: after
        // the opener, a""b" ends at its last byte.
        if (k + 1 < s.size() && s[k + 1] == '"') {
          ++k;
          continue;
        }
        o.kind = Open::kNone;
        return k + 1;
      }
      return npos;
    default:
      return npos;
  }
}

bool isComment(const Open& o) {
  return o.kind == Open::kBlock || o.kind == Open::kDoc || (o.kind == Open::kLua && o.comment);
}

// Writes the construct `o` from `from` (opener `len` long) and returns where scanning resumes.
size_t writeOpen(Line& l, const CodeRules& r, Open& o, size_t from, size_t len) {
  // The class has to be chosen before closeAt runs, because closeAt resets the kind that isComment
  // reads.
  std::string cls = isComment(o) ? "tok-com" : "tok-str";
  // The search begins behind the opener, so none of the opener's own bytes can serve as part of
  // the closer.
  size_t end = closeAt(l.s, from + len, r, o);
  if (end == std::string_view::npos) {
    end = l.s.size();
    // An unclosed construct takes the rest of the line and stays open for the next one, except a
    // string whose quote may not span lines: that is dropped here.
    if (o.kind == Open::kString && r.multiLineQuotes.find(o.quote) == std::string::npos) {
      o.kind = Open::kNone;
    }
  }
  l.span(from, end, cls);
  return end;
}

// Takes the word by value to lower it in place. When case is folded the lookup uses the lowered
// form, so the keyword set has to hold lower-case words, and words longer than kMaxTag are
// refused.
bool keyword(const hlLang& h, const CodeRules& r, std::string word) {
  if (r.foldCase) {
    if (word.size() > highlight_internal::kMaxTag) return false;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return h.keywords.contains(word);
}

std::string codeLine(std::string_view s, const hlLang& h, Open& o) {
  const CodeRules& r = h.syntax->code;
  const auto& pats = cachedPatterns(r);
  Line l{s, {}, 0};
  size_t i = 0;
  if (o.kind != Open::kNone) {
    i = writeOpen(l, r, o, 0, 0);
    if (o.kind != Open::kNone) return l.finish(), l.out;
  } else if (!r.docOpen.empty() && s.size() > 1 && s[0] == '=') {
    bool opens = r.docAnyCommand ? std::isalpha(static_cast<unsigned char>(s[1])) != 0
                                 : s.starts_with(r.docOpen) &&
                                       (s.size() == r.docOpen.size() || blank(s[r.docOpen.size()]));
    if (opens) {
      o.kind = Open::kDoc;
      l.span(0, s.size(), "tok-com");
      return l.finish(), l.out;
    }
  }
  size_t firstCode = i;
  while (firstCode < s.size() && blank(s[firstCode])) ++firstCode;
  Open pending;
  while (i < s.size()) {
    // The C preprocessor's "#word", only first on the line.
    if (r.directives && i == firstCode && s[i] == '#') {
      static const RE2 kDir(R"re((#[ \t\r]*([A-Za-z0-9_]+))(?:([ \t\r]*)(<[^>]*>))?)re", latin1());
      re2::StringPiece m[5];
      re2::StringPiece in(s.data(), s.size());
      if (kDir.Match(in, i, s.size(), RE2::ANCHOR_START, m, 5)) {
        size_t e = i + m[1].size();
        l.span(i, e, "tok-kw");
        i = e;
        if ((m[2] == "include" || m[2] == "import") && !m[4].empty()) {
          size_t a = e + m[3].size();
          l.span(a, a + m[4].size(), "tok-str");
          i = a + m[4].size();
        }
        continue;
      }
      ++i;
      continue;
    }
    re2::StringPiece in(s.data(), s.size());
    bool done = false;
    for (const Pattern& p : pats) {
      re2::StringPiece m[5];
      if (!p.re->Match(in, i, s.size(), RE2::ANCHOR_START, m, 5)) continue;
      const size_t len = m[0].size();
      switch (p.form) {
        case Form::kLuaLong:
          if (m[2].size() > 1000) continue;
          o = Open{};
          o.kind = Open::kLua;
          o.depth = static_cast<int>(m[2].size());
          o.comment = !m[1].empty();
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kBlock:
          o = Open{};
          o.kind = Open::kBlock;
          o.index = p.index;
          o.depth = 1;
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kLine:
          l.span(i, s.size(), "tok-com");
          i = s.size();
          break;
        case Form::kPhpOpen:
        case Form::kPhpClose:
          l.span(i, i + len, "tok-tag");
          i += len;
          break;
        case Form::kHeredoc: {
          if (pending.kind != Open::kNone) continue;
          bool php = r.phpHeredocs;
          std::string tag;
          for (int g = 1; g < 5; ++g) {
            if (!m[g].empty() && !(g == 1 && !php)) tag = std::string(m[g].data(), m[g].size());
          }
          if (tag.empty() || tag.size() > highlight_internal::kMaxTag) continue;
          pending.kind = Open::kHeredoc;
          pending.tag = tag;
          pending.php = php;
          pending.indentOk = php || !m[1].empty();
          l.span(i, i + len, "tok-str");
          i += len;
          break;
        }
        case Form::kPerlVar:
          i += len;
          break;
        case Form::kDollar:
          if (len > highlight_internal::kMaxTag) continue;
          o = Open{};
          o.kind = Open::kDollar;
          o.tag = std::string(m[0].data(), len);
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kCsDollar:
        case Form::kCsVerbatim:
          o = Open{};
          if (m[0].find('@') == re2::StringPiece::npos) {
            o.kind = Open::kString;
            o.quote = '"';
          } else {
            o.kind = Open::kVerbatim;
          }
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kTriple:
          o = Open{};
          o.kind = Open::kTriple;
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kLifetime:
          if (len == 2 && i + 2 < s.size() && s[i + 2] == '\'') continue;
          if (i + 2 >= s.size()) continue;
          i += len;
          break;
        case Form::kQuote:
          o = Open{};
          o.kind = Open::kString;
          o.quote = s[i];
          i = writeOpen(l, r, o, i, len);
          break;
        case Form::kNumber:
          l.span(i, i + len, "tok-num");
          i += len;
          break;
        case Form::kWord: {
          std::string word(m[0].data(), len);
          size_t e = i + len;
          if (r.cppRaw && e < s.size() && s[e] == '"' &&
              (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
            static const RE2 kRaw(R"re("([^ \t\\)"(]{0,16})\()re", latin1());
            re2::StringPiece d[2];
            if (kRaw.Match(in, e, s.size(), RE2::ANCHOR_START, d, 2)) {
              o = Open{};
              o.kind = Open::kCppRaw;
              o.tag = std::string(d[1].data(), d[1].size());
              i = writeOpen(l, r, o, i, len + d[0].size());
              break;
            }
          }
          if (r.rustStrings && (word == "r" || word == "br")) {
            static const RE2 kRaw(R"re((#{0,255})")re", latin1());
            re2::StringPiece d[2];
            if (kRaw.Match(in, e, s.size(), RE2::ANCHOR_START, d, 2)) {
              o = Open{};
              o.kind = Open::kRustRaw;
              o.depth = static_cast<int>(d[1].size());
              i = writeOpen(l, r, o, i, len + d[0].size());
              break;
            }
          }
          if (word[0] != '$' && keyword(h, r, word)) l.span(i, e, "tok-kw");
          i = e;
          break;
        }
      }
      done = true;
      break;
    }
    if (!done) ++i;
  }
  if (o.kind == Open::kNone && pending.kind != Open::kNone) o = pending;
  l.finish();
  return l.out;
}

// ---- INI, line by line with whole-line patterns ----

std::string iniLine(std::string_view s) {
  static const RE2 kComment(R"re([ \t\r]*([;#].*))re", latin1());
  static const RE2 kSection(R"re([ \t\r]*(\[[^\]]*\])([ \t\r]*([;#].*))?)re", latin1());
  static const RE2 kBracket(R"re([ \t\r]*\[.*)re", latin1());
  static const RE2 kPair(R"re(([ \t\r]*)([^ \t\r=:][^=:]*?)[ \t\r]*[=:][ \t\r]*(.*?)[ \t\r]*)re",
                         latin1());
  static const RE2 kNumber(
      R"re([+-]?(?:0[xX](?:[A-Za-z0-9_]|\.[0-9])*|[0-9](?:[A-Za-z0-9_]*[eE][+-][0-9]|[A-Za-z0-9_]|\.[0-9])*))re",
      latin1());
  static const RE2 kBoolean(R"re((?i)true|false|yes|no|on|off)re", latin1());
  Line l{s, {}, 0};
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece m[4];
  auto at = [&](re2::StringPiece p) { return static_cast<size_t>(p.data() - s.data()); };
  if (RE2::FullMatch(in, kComment, &m[0])) {
    l.span(at(m[0]), s.size(), "tok-com");
  } else if (kSection.Match(in, 0, s.size(), RE2::ANCHOR_START, m, 4)) {
    l.span(at(m[1]), at(m[1]) + m[1].size(), "tok-sect");
    if (!m[3].empty()) l.span(at(m[3]), s.size(), "tok-com");
  } else if (!RE2::FullMatch(in, kBracket) && RE2::FullMatch(in, kPair, &m[0], &m[1], &m[2])) {
    l.span(at(m[1]), at(m[1]) + m[1].size(), "tok-key");
    std::string_view v(m[2].data(), m[2].size());
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      size_t close = s.find(v[0], at(m[2]) + 1);
      l.span(at(m[2]), close == std::string_view::npos ? s.size() : close + 1, "tok-str");
    } else if (RE2::FullMatch(m[2], kNumber)) {
      l.span(at(m[2]), at(m[2]) + v.size(), "tok-num");
    } else if (RE2::FullMatch(m[2], kBoolean)) {
      l.span(at(m[2]), at(m[2]) + v.size(), "tok-kw");
    }
  }
  l.finish();
  return l.out;
}

// ---- Diff ----

struct DiffState {
  // How many lines the current hunk still owes on the old and the new side; both 0 means outside a
  // hunk.
  uint64_t left = 0, right = 0;
};

std::string diffLine(std::string_view s, DiffState& d) {
  static const RE2 kHunk(R"re(@@ -[0-9]{1,9}(?:,([0-9]{1,9}))? \+[0-9]{1,9}(?:,([0-9]{1,9}))?)re",
                         latin1());
  static const char* const kHeaders[] = {"diff ",       "index ",        "--- ",
                                         "+++ ",        "new file mode", "deleted file mode",
                                         "similarity ", "rename from",   "rename to",
                                         "copy from",   "copy to",       "old mode",
                                         "new mode",    "Only in ",      "Binary files ",
                                         "*** "};
  const char c = s.empty() ? ' ' : s[0];
  std::string cls;
  if ((d.left || d.right) && (c == '+' || c == '-' || c == ' ' || c == '\\')) {
    if (c == '+') cls = "tok-add", d.right -= d.right > 0;
    if (c == '-') cls = "tok-del", d.left -= d.left > 0;
    if (c == '\\') cls = "tok-com";
    if (c == ' ') d.left -= d.left > 0, d.right -= d.right > 0;
  } else {
    d = {};
    re2::StringPiece in(s.data(), s.size());
    re2::StringPiece m[3];
    if (s.starts_with("@@ ")) {
      cls = "tok-hunk";
      if (kHunk.Match(in, 0, s.size(), RE2::ANCHOR_START, m, 3)) {
        d.left = m[1].empty() ? 1 : std::stoull(std::string(m[1].data(), m[1].size()));
        d.right = m[2].empty() ? 1 : std::stoull(std::string(m[2].data(), m[2].size()));
      }
    } else if (s.starts_with("***************")) {
      cls = "tok-hunk";
    } else {
      for (const char* h : kHeaders) {
        if (s.starts_with(h)) cls = "tok-head";
      }
      if (cls.empty() && (c == '+' || c == '>')) cls = "tok-add";
      if (cls.empty() && (c == '-' || c == '<')) cls = "tok-del";
      if (cls.empty() && c == '\\') cls = "tok-com";
    }
  }
  Line l{s, {}, 0};
  if (!cls.empty()) l.span(0, s.size(), cls);
  l.finish();
  return l.out;
}

// ---- Markdown: the same rules, with every closer searched afresh ----

struct MdState {
  // The character of the open code fence, or 0 outside one.
  char fence = 0;
  size_t fenceLen = 0;
};

size_t runOf(std::string_view s, size_t i) {
  size_t e = i;
  while (e < s.size() && s[e] == s[i]) ++e;
  return e;
}

// Marks code, emphasis and link targets from `i` on. Once a pair is found its inside is not
// examined again, so nothing nests.
void mdInline(Line& l, size_t i) {
  std::string_view s = l.s;
  const size_t n = s.size();
  using highlight_internal::isWord;
  // The first run of exactly `len` bytes `c` starting after `from` for which `ok` holds.
  auto closer = [&](size_t from, char c, size_t len, auto ok) -> size_t {
    for (size_t j = from; j < n; ++j) {
      // Looks at a run from its first byte only. Runs of another length are skipped whole, so in
      // *a**b* the opening star pairs with the last one.
      if (s[j] != c || (j > from && s[j - 1] == c)) continue;
      size_t e = runOf(s, j);
      if (e - j == len && ok(j, e)) return j;
    }
    return std::string_view::npos;
  };
  while (i < n) {
    char c = s[i];
    if (c == '\\') {
      // May step past the end after a trailing backslash, which just ends the loop.
      i += 2;
    } else if (c == '`' || c == '*' || c == '_') {
      size_t e = runOf(s, i);
      size_t len = e - i;
      size_t close = std::string_view::npos;
      if (c == '`' && len < 64) {
        close = closer(e, c, len, [](size_t, size_t) { return true; });
      } else if (c != '`' && len <= 3 && e < n && !blank(s[e]) &&
                 (c == '*' || i == 0 || !isWord(s[i - 1]))) {
        close = closer(e, c, len, [&](size_t j, size_t je) {
          return !blank(s[j - 1]) && (c == '*' || je == n || !isWord(s[je]));
        });
      }
      if (close == std::string_view::npos) {
        // Without a closer the whole run is passed as plain text, so its tail cannot be tried as a
        // shorter opener.
        i = e;
      } else {
        l.span(i, close + len, c == '`' ? "tok-code" : len == 1 ? "tok-em" : "tok-strong");
        i = close + len;
      }
    } else if (c == ']' && i + 1 < n && s[i + 1] == '(') {
      size_t close = s.find(')', i + 2);
      if (close == std::string_view::npos) {
        i += 2;
      } else {
        // Covers the target with both parentheses but not the bracket before them.
        l.span(i + 1, close + 1, "tok-str");
        i = close + 1;
      }
    } else {
      ++i;
    }
  }
}

std::string markdownLine(std::string_view s, MdState& st) {
  static const RE2 kHeading(R"re( {0,3}#{1,6}(?:[ \t\r].*)?)re", latin1());
  static const RE2 kRule(R"re( {0,3}(?:[-*_=][ \t\r]*){3,})re", latin1());
  static const RE2 kList(R"re([-*+] |[0-9]{1,9}[.)] )re", latin1());
  Line l{s, {}, 0};
  size_t k = 0;
  while (k < s.size() && k < 3 && s[k] == ' ') ++k;
  re2::StringPiece in(s.data(), s.size());
  auto whole = [&](const char* cls) {
    l.span(0, s.size(), cls);
    l.finish();
    return l.out;
  };
  if (st.fence != 0) {
    size_t e = k < s.size() && s[k] == st.fence ? runOf(s, k) : k;
    if (e - k >= st.fenceLen && s.substr(e).find_first_not_of(" \t\r") == std::string_view::npos) {
      st = {};
    }
    return whole("tok-code");
  }
  if (k < s.size() && (s[k] == '`' || s[k] == '~')) {
    size_t e = runOf(s, k);
    if (e - k >= 3 && (s[k] == '~' || s.substr(e).find('`') == std::string_view::npos)) {
      st.fence = s[k];
      st.fenceLen = std::min<size_t>(e - k, 1000);
      return whole("tok-code");
    }
  }
  if (RE2::FullMatch(in, kHeading)) return whole("tok-head");
  if (RE2::FullMatch(in, kRule)) {
    // One character repeated, blanks between.
    char c = s[k];
    if (s.substr(k).find_first_not_of(std::string(1, c) + " \t\r") == std::string_view::npos) {
      l.span(k, s.size(), c == '=' ? "tok-head" : "tok-kw");
      l.finish();
      return l.out;
    }
  }
  size_t q = k;
  while (q < s.size() && s[q] == '>') {
    ++q;
    while (q < s.size() && blank(s[q])) ++q;
  }
  l.span(k, q, "tok-com");
  re2::StringPiece marker;
  size_t m = q;
  if (kList.Match(in, q, s.size(), RE2::ANCHOR_START, &marker, 1)) {
    l.span(q, q + marker.size() - 1, "tok-kw");
    m = q + marker.size();
  }
  mdInline(l, m);
  l.finish();
  return l.out;
}

// ---- HTML and XML: the state of a tag carried across lines, each step an anchored pattern ----

struct MarkupState {
  enum { kText, kComment, kCdata, kTag, kValue, kRaw } mode = kText;
  // An = was seen and its value has not come yet; this survives blanks and line ends.
  bool afterEq = false;
  std::string rawNext;  // the element whose body is raw text once its tag closes
  std::string raw;      // the raw element whose end tag is awaited
  char quote = 0;
};

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  }
  return true;
}

std::string markupLine(std::string_view s, MarkupState& st, bool html) {
  static const RE2 kHtmlOpen(R"re(<([/!?]?)([A-Za-z][A-Za-z0-9_:.\-]*))re", latin1());
  static const RE2 kXmlOpen(R"re(<([/!?]?)([A-Za-z_][A-Za-z0-9_:.\-]*))re", latin1());
  static const RE2 kTagEnd(R"re(>|/>|\?>)re", latin1());
  static const RE2 kAttrName(R"re([^ \t\r>"'=/]+)re", latin1());
  static const RE2 kAttrValue(R"re([^ \t\r>"']+)re", latin1());
  Line l{s, {}, 0};
  re2::StringPiece in(s.data(), s.size());
  const size_t n = s.size();
  const size_t npos = std::string_view::npos;
  size_t i = 0;
  auto upTo = [&](std::string_view close, const char* cls) {
    size_t at = s.find(close, i);
    size_t end = at == npos ? n : at + close.size();
    l.span(i, end, cls);
    if (at != npos) st.mode = MarkupState::kText;
    i = end;
  };
  while (i < n) {
    re2::StringPiece m[3];
    switch (st.mode) {
      case MarkupState::kComment:
        upTo("-->", "tok-com");
        break;
      case MarkupState::kCdata:
        upTo("]]>", "tok-str");
        break;
      case MarkupState::kRaw: {
        size_t at = i;
        for (; (at = s.find("</", at)) != npos; at += 2) {
          if (equalsFolded(s.substr(at + 2, st.raw.size()), st.raw)) break;
        }
        if (at == npos) {
          i = n;
        } else {
          st.mode = MarkupState::kText;
          i = at;
        }
        break;
      }
      case MarkupState::kValue: {
        size_t at = s.find(st.quote, i);
        l.span(i, at == npos ? n : at + 1, "tok-str");
        i = at == npos ? n : at + 1;
        if (at != npos) st.mode = MarkupState::kTag, st.afterEq = false;
        break;
      }
      case MarkupState::kTag:
        while (i < n && blank(s[i])) ++i;
        if (i == n) break;
        if (kTagEnd.Match(in, i, n, RE2::ANCHOR_START, m, 1)) {
          l.span(i, i + m[0].size(), "tok-tag");
          st.mode = m[0] == ">" && !st.rawNext.empty() ? MarkupState::kRaw : MarkupState::kText;
          st.raw = st.mode == MarkupState::kRaw ? st.rawNext : "";
          st.rawNext.clear();
          st.afterEq = false;
          i += m[0].size();
        } else if (s[i] == '"' || s[i] == '\'') {
          st.mode = MarkupState::kValue;
          st.quote = s[i];
          size_t at = s.find(s[i], i + 1);
          l.span(i, at == npos ? n : at + 1, "tok-str");
          if (at != npos) st.mode = MarkupState::kTag, st.afterEq = false;
          i = at == npos ? n : at + 1;
        } else if (s[i] == '=') {
          st.afterEq = true;
          ++i;
        } else if ((st.afterEq ? kAttrValue : kAttrName).Match(in, i, n, RE2::ANCHOR_START, m, 1)) {
          l.span(i, i + m[0].size(), st.afterEq ? "tok-str" : "tok-attr");
          st.afterEq = false;
          i += m[0].size();
        } else {
          ++i;
        }
        break;
      default: {
        size_t lt = s.find('<', i);
        if (lt == npos) {
          i = n;
          break;
        }
        i = lt;
        if (s.substr(i).starts_with("<!--")) {
          st.mode = MarkupState::kComment;
          size_t save = i;
          i = save + 4;
          size_t at = s.find("-->", i);
          l.span(save, at == npos ? n : at + 3, "tok-com");
          if (at != npos) st.mode = MarkupState::kText;
          i = at == npos ? n : at + 3;
        } else if (s.substr(i).starts_with("<![CDATA[")) {
          st.mode = MarkupState::kCdata;
          size_t at = s.find("]]>", i + 9);
          l.span(i, at == npos ? n : at + 3, "tok-str");
          if (at != npos) st.mode = MarkupState::kText;
          i = at == npos ? n : at + 3;
        } else if ((html ? kHtmlOpen : kXmlOpen).Match(in, i, n, RE2::ANCHOR_START, m, 3)) {
          l.span(i, i + m[0].size(), "tok-tag");
          st.mode = MarkupState::kTag;
          st.afterEq = false;
          st.rawNext.clear();
          std::string name(m[2].data(), m[2].size());
          if (html && m[1] != "/" &&
              (equalsFolded(name, "script") || equalsFolded(name, "style"))) {
            st.rawNext = equalsFolded(name, "script") ? "script" : "style";
          }
          i += m[0].size();
        } else {
          ++i;
        }
      }
    }
  }
  l.finish();
  return l.out;
}

}  // namespace

// Gives no value for a language without a syntax or with a scanner that has no counterpart here.
// The states start fresh on each call, so calls do not affect one another.
std::optional<std::string> referenceScanned(std::string_view content, const hlLang& h) {
  if (h.syntax == nullptr) return std::nullopt;
  const auto scan = h.syntax->scan;
  if (scan != highlight_internal::scanCode && scan != highlight_internal::scanIni &&
      scan != highlight_internal::scanDiff && scan != highlight_internal::scanMarkdown &&
      scan != highlight_internal::scanHtml && scan != highlight_internal::scanXml) {
    return std::nullopt;
  }
  std::string out;
  Open o;
  DiffState diff;
  MdState md;
  MarkupState markup;
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    // The text after the last newline is a line too, even if empty, so the output has as many
    // newlines as the content.
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (scan == highlight_internal::scanCode) out += codeLine(line, h, o);
    if (scan == highlight_internal::scanIni) out += iniLine(line);
    if (scan == highlight_internal::scanDiff) out += diffLine(line, diff);
    if (scan == highlight_internal::scanMarkdown) out += markdownLine(line, md);
    if (scan == highlight_internal::scanHtml) out += markupLine(line, markup, true);
    if (scan == highlight_internal::scanXml) out += markupLine(line, markup, false);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace vorlane::test_support
