#include "language/highlight.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "language/highlight_scan.h"
#include "language/registry.h"
#include "text/case.h"
#include "text/escape.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr const char* kTokenPattern =
    R"re(("(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|`[^`]*`?|//[^\n]*|--[^\n]*|#[^\n]*|/\*.*?(?:\*/|$)|\b(?:[0-9]+\.?[0-9]*|0x[0-9a-fA-F]+)\b|[A-Za-z_][A-Za-z0-9_]*))re";

bool containsStr(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list) {
    if (item == s) return true;
  }
  return false;
}

// & < > " ' as references; a carriage return stays a character of the line (the page writes it
// as a reference when it places the fragment).
void appendEscaped(std::string& out, std::string_view s) {
  text::appendEscaped<text::kHtmlEscapes>(out, s);
}

// The bytes at which a match of the token pattern can begin: the first characters of its nine
// alternatives (quotes and backtick, "/", "-", "#", digits, identifier starts).
constexpr std::array<bool, 256> kTokenStart = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"'`/-#_")) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  return t;
}();

// The class of a matched token under the rules `h`, or empty for a token written without a span.
std::string_view classify(std::string_view tok, const hlLang& h) {
  char c = tok[0];
  if (tok.starts_with("//") || tok.starts_with("/*")) return "tok-com";
  if (tok.starts_with("#")) return containsStr(h.lineComps, "#") ? "tok-com" : "";
  if (tok.starts_with("--")) return containsStr(h.lineComps, "--") ? "tok-com" : "";
  if (c == '"' || c == '\'' || c == '`') return "tok-str";
  if (c >= '0' && c <= '9') return "tok-num";
  return h.keywords.contains(tok) ? "tok-kw" : "";
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the text that `[^\n]*` matches from `from`.
size_t lineRestEnd(std::string_view s, size_t from) {
  size_t nl = s.find('\n', from);
  return nl == std::string_view::npos ? s.size() : nl;
}

constexpr size_t kAskPattern = static_cast<size_t>(-1);

// The length of the token that the pattern matches at s[i] (0 for none) when the byte there
// alone decides which alternative can apply, or kAskPattern for digits, where "\b" and
// backtracking between the two number forms decide. Each branch reads its alternative the way
// RE2 does with the Latin-1 options: classes and "." are bytes, a negated class matches "\n",
// "." does not, and "$" is only the end of `s`.
size_t tokenAt(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char c = s[i];
  auto next = [&](size_t k) { return k < n ? s[k] : '\0'; };
  switch (c) {
    case '"':
    case '\'': {
      // "(?:[^"\\]|\\.)*"? : a backslash takes the next byte unless that is "\n" or missing,
      // in which case the string ends before the backslash.
      size_t k = i + 1;
      while (k < n) {
        if (s[k] == c) return k + 1 - i;
        if (s[k] == '\\') {
          if (k + 1 < n && s[k + 1] != '\n') {
            k += 2;
            continue;
          }
          break;
        }
        ++k;
      }
      return k - i;
    }
    case '`': {
      size_t close = s.find('`', i + 1);
      return close == std::string_view::npos ? n - i : close + 1 - i;
    }
    case '#':
      return lineRestEnd(s, i) - i;
    case '-':
      return next(i + 1) == '-' ? lineRestEnd(s, i) - i : 0;
    case '/':
      if (next(i + 1) == '/') return lineRestEnd(s, i) - i;
      if (next(i + 1) == '*') {
        // /\*.*?(?:\*/|$) : the first "*/" after the opener, else the end of the text; "." cannot
        // step over "\n", so a "\n" before either means no match.
        for (size_t k = i + 2;; ++k) {
          if (k == n) return n - i;
          if (s[k] == '*' && next(k + 1) == '/') return k + 2 - i;
          if (s[k] == '\n') return 0;
        }
      }
      return 0;
    default:
      if (c >= '0' && c <= '9') return kAskPattern;
      // [A-Za-z_][A-Za-z0-9_]* ; no other alternative starts with a letter or "_".
      size_t k = i + 1;
      while (k < n && isWordByte(s[k])) ++k;
      return k - i;
  }
}

/*
 * The hot loop. Each step must find the leftmost match of the token pattern in `rest` (the line
 * after the previous token), the earliest alternative winning at that position. An unanchored
 * RE2 search would answer that with a forward and a reverse DFA pass and their set-up cost for
 * every token. Instead we walk the bytes ourselves and, only at bytes that can begin a token
 * (kTokenStart), find the match anchored there. The first position where an anchored match
 * succeeds is by definition the leftmost match, and anchored leftmost-first matching picks the
 * same alternative, so the result is the same token; positions skipped over cannot begin a
 * match because no alternative matches the empty text.
 *
 * At most bytes the byte itself names the only alternative that can apply (a quote, "/", "-",
 * "#", a letter), and tokenAt measures that alternative's match directly: an RE2 call costs more
 * than the scan, and identifiers are most tokens. Only at digits is RE2 asked, for a match
 * anchored there; failed attempts (a digit inside "123abc") cost one short DFA run each.
 *
 * The text handed to RE2 is `rest` itself, as if it were searched on its own, so "\b" at its
 * first byte sees no word character before it and "$" is the end of the line. Tokens never end
 * between two word characters, so this agrees with looking at the whole line anyway.
 */
void appendLine(std::string& out, std::string_view line, const hlLang& h, const RE2& re) {
  const size_t n = line.size();
  size_t restStart = 0;  // start of `rest`: everything before it has been written
  size_t i = 0;          // next position that may begin a token
  while (true) {
    while (i < n && !kTokenStart[static_cast<uint8_t>(line[i])]) ++i;
    if (i == n) break;
    size_t len = tokenAt(line, i);
    if (len == kAskPattern) {
      re2::StringPiece rest(line.data() + restStart, n - restStart);
      re2::StringPiece tok;
      len = re.Match(rest, i - restStart, rest.size(), RE2::ANCHOR_START, &tok, 1) ? tok.size() : 0;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    appendEscaped(out, line.substr(restStart, i - restStart));
    std::string_view token = line.substr(i, len);
    std::string_view cls = classify(token, h);
    if (cls.empty()) {
      appendEscaped(out, token);
    } else {
      out.append("<span class=\"").append(cls).append("\">");
      appendEscaped(out, token);
      out.append("</span>");
    }
    i = restStart = i + token.size();
  }
  appendEscaped(out, line.substr(restStart));
}

}  // namespace

// The rule sets and the aliases are the registry's, built on first use and kept for good.
const std::map<std::string, hlLang, std::less<>>& hlLangs() {
  static const auto* langs = [] {
    auto* m = new std::map<std::string, hlLang, std::less<>>();
    for (const LanguageEntry& e : languages()) {
      if (e.rules != nullptr) m->emplace(e.key, e.rules());
    }
    return m;
  }();
  return *langs;
}

const std::map<std::string, std::string, std::less<>>& hlAliases() {
  static const auto* aliases = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    for (const LanguageEntry& e : languages()) {
      forEachWord(e.aliases, [&](std::string_view alias) { m->emplace(alias, e.key); });
    }
    return m;
  }();
  return *aliases;
}

const RE2& hlTokenRe() {
  // Latin-1 makes RE2 match bytes: every literal and class of the pattern is ASCII and the
  // negated classes and "." accept every other byte, so on valid UTF-8 the tokens are exactly
  // those of UTF-8 matching, while a byte that is not valid UTF-8 counts as one ordinary
  // character instead of ending a string or comment where it stands.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_longest_match(false);
    opts.set_log_errors(false);
    auto* r = new RE2(kTokenPattern, opts);
    if (!r->ok()) std::abort();  // a constant pattern; reached only if it is edited badly
    return r;
  }();
  return *re;
}

namespace {

// This thread's own compilation of the token pattern. RE2 objects are thread-safe, but every
// match takes a reader lock on the object's DFA cache; with one shared object that lock's cache
// line bounces between cores on every token, and measured here eight threads highlighted no
// faster than one. A copy per thread (compiled once, on the thread's first page) scales.
const RE2& threadTokenRe() {
  thread_local const RE2 kRe(hlTokenRe().pattern(), hlTokenRe().options());
  return kRe;
}

}  // namespace

std::optional<ResolvedLang> resolveLang(std::string_view lang) {
  std::string name = text::lowerForAsciiMatch(text::trimSpace(lang));
  if (name.empty() || name == "text") return std::nullopt;
  std::string_view key = name;
  if (auto a = hlAliases().find(key); a != hlAliases().end()) key = a->second;
  auto it = hlLangs().find(key);
  if (it == hlLangs().end()) return std::nullopt;
  return ResolvedLang{it->first, &it->second};
}

std::string highlightLine(std::string_view line, const hlLang& h) {
  std::string out;
  out.reserve(line.size() + line.size() / 2 + 32);
  if (h.syntax != nullptr) {
    highlight_internal::LineState st;
    highlight_internal::LineWriter w(out, line);
    h.syntax->scan(w, h, st);
  } else {
    appendLine(out, line, h, threadTokenRe());
  }
  return out;
}

std::string highlightCode(std::string_view content, std::string_view lang) {
  std::string out;
  auto resolved = resolveLang(lang);
  if (!resolved) {
    out.reserve(content.size() + content.size() / 16 + 16);
    appendEscaped(out, content);
    return out;
  }
  // Spans add about thirty bytes per classified token; half the input again covers typical code
  // without a reallocation. Larger markup is made in blocks of a few MiB, joined once at the end
  // with each block freed as it is copied: a single string growing by doubling held up to three
  // times its final size while it moved (the 72 MB markup of 5 MiB of one-token lines peaked near
  // 180 MB), the blocks about the final size and one block. Blocks of at least 4 MiB are mapped
  // apart from the heap by the process's allocator settings, so freeing one returns it.
  constexpr size_t kBlock = size_t{4} << 20;
  std::vector<std::string> blocks;
  std::string cur;
  cur.reserve(std::min(content.size() + content.size() / 2 + 32, kBlock + kBlock / 4));
  const RE2& re = threadTokenRe();
  const hlLang& h = *resolved->rules;
  highlight_internal::LineState state;  // what a scanner's line leaves open for the next
  size_t start = 0;
  while (true) {
    const void* nl = start < content.size()
                         ? std::memchr(content.data() + start, '\n', content.size() - start)
                         : nullptr;
    size_t end = nl ? static_cast<const char*>(nl) - content.data() : content.size();
    if (h.syntax != nullptr) {
      highlight_internal::LineWriter w(cur, content.substr(start, end - start));
      h.syntax->scan(w, h, state);
    } else {
      appendLine(cur, content.substr(start, end - start), h, re);
    }
    if (!nl) break;
    cur += '\n';
    start = end + 1;
    if (cur.size() >= kBlock) {
      blocks.push_back(std::move(cur));
      cur = std::string();
      cur.reserve(kBlock + kBlock / 4);
    }
  }
  if (blocks.empty()) return cur;
  size_t total = cur.size();
  for (const auto& b : blocks) total += b.size();
  out.reserve(total);
  for (auto& b : blocks) {
    out += b;
    std::string().swap(b);
  }
  out += cur;
  return out;
}

}  // namespace vorlane
