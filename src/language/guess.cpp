#include "language/guess.h"

#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "language/classifier.h"

namespace vorlane {
namespace {

struct RuleSource {
  std::string_view lang;
  std::string_view pattern;
};

// The patterns are RE2 syntax: "\w", "\s" and "\b" are ASCII classes, "." does not match a line
// feed, "(?m)" and "(?i)" at the start set multi-line and case-insensitive matching.
constexpr RuleSource kRules[] = {
    {"Dockerfile",
     R"re((?mi)^(FROM\s+\S+:\S*|RUN\s+\S+|COPY\s+\S+\s+\S+|ENTRYPOINT\s+|WORKDIR\s+/))re"},
    {"Diff", R"re((?m)^(diff --git|--- a/|\+\+\+ b/|@@ -\d+))re"},
    {"PHP", R"re((?m)<\?php|\$\w+\s*=\s*[^=]|\becho\s+["'$])re"},
    {"HTML", R"re((?i)<(!DOCTYPE|html|head|body|div|span|script|p|a)\b)re"},
    {"XML", R"re((?m)^<\?xml\b|<\/?[a-zA-Z][\w.-]*:[\w.-]*[>\s])re"},
    {"CSS", R"re((?m)(^|\})\s*[^{}@]+\{[^}]*:[^}]*\}|@(media|import|font-face)\b)re"},
    {"TypeScript",
     R"re((?m)(:\s*(string|number|boolean|any)\b|\binterface \w+ \{|\btype \w+ =|\bimplements \w+))re"},
    {"TOML",
     R"re((?m)^\[[\w."-]+\]\s*$|^\w[\w-]*\s*=\s*("[^"]*"|\d+|true|false|\[[^\]]*\])\s*$)re"},
    {"INI", R"re((?m)^\[[\w.-]+\]\s*$|^\w[\w.-]*\s*=\s*\S+\s*$)re"},
    {"Ruby", R"re((?m)(\bdef \w+($|\s)|\brequire ['"]|\bputs \w+|@\w+\s*=\s*[^=]|\bend\b\s*$))re"},
    {"Perl", R"re((?m)(\buse strict\b|\bmy \$\w+|->\{|sub \w+ \{))re"},
    {"Lua", R"re((?m)(\bfunction\s+\w+\s*\(|\blocal \w+\s*=|\bthen\b|\belseif\b|\.\.\.))re"},
    {"Go", R"re((?m)^\s*(package \w+|import \(|func (\w+|\() ))re"},
    {"Python", R"re((?m)^\s*(def \w+|class \w+|import \w+|from \w+ import |@\w+))re"},
    {"JavaScript", R"re((?m)(\bconst \w+ = |require\(|import \w+ from |=> \{|\bconsole\.log\())re"},
    {"Rust", R"re((?m)(\bfn \w+|let mut \b|\bimpl \b|use std::))re"},
    {"Java", R"re((?m)(\bpublic (static |final |class )|\bSystem\.out\.print|import java\.))re"},
    {"C", R"re((?m)(#include\s*<\w+\.h>|printf\(|\bint main\())re"},
    {"C++", R"re((?m)(#include\s*<(iostream|vector|string)>|std::|\bcout\s*<<))re"},
    {"SQL", R"re((?i)\b(SELECT .+ FROM|INSERT INTO|CREATE TABLE|UPDATE \w+ SET)\b)re"},
    {"YAML", R"re((?m)^(\w[\w-]*:\s*(\||\S)|  \w[\w-]*: |---\s*$))re"},
    {"Markdown", R"re((?m)^(#{1,6} \S|\|.*\||-\s\[\s?\]|```))re"},
    {"Shell", R"re((?m)^(#!.*bash|#!.*sh|\w+\(\)\s*\{))re"},
};

RE2::Options ruleOptions() {
  // RE2's defaults, spelled out because the table's meaning depends on them: UTF-8 input, Perl
  // classes with ASCII meaning, "." stops at "\n" (dot_nl off), and negated classes and "\s" may
  // still match "\n" (never_nl off), which the CSS rule needs to span lines.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_dot_nl(false);
  options.set_never_nl(false);
  options.set_case_sensitive(true);
  options.set_log_errors(false);
  return options;
}

[[noreturn]] void badRule(std::string_view lang, const std::string& error) {
  std::fprintf(stderr, "hint rule %.*s does not compile: %s\n", static_cast<int>(lang.size()),
               lang.data(), error.c_str());
  std::abort();
}

// The rules one by one, and the same patterns as one RE2::Set, which finds every matching rule
// in a single pass of one DFA over the text (about ten times faster than 23 passes). The set's
// DFA may give up on a hostile text that makes it exhaust its memory budget; the rules one by
// one are then the answer, and they are also the reference the tests compare the set against.
struct HintTable {
  std::vector<hintRule> rules;
  RE2::Set set{ruleOptions(), RE2::UNANCHORED};

  HintTable() {
    const RE2::Options options = ruleOptions();
    rules.reserve(std::size(kRules));
    for (const RuleSource& r : kRules) {
      auto re = std::make_unique<const RE2>(r.pattern, options);
      if (!re->ok()) badRule(r.lang, re->error());
      std::string error;
      if (set.Add(r.pattern, &error) < 0) badRule(r.lang, error);
      rules.push_back({r.lang, std::move(re)});
    }
    if (!set.Compile()) badRule("set", "out of memory");
  }
};

const HintTable& hintTable() {
  static const HintTable table;
  return table;
}

// Length of the valid UTF-8 sequence at s[i] (1..4), or 0 when none starts there.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(i + k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

uint32_t decodeAt(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    case 3:
      return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
  }
}

bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text as the patterns see it: each byte that starts no valid UTF-8 sequence becomes U+FFFD,
// one character that "." and negated classes match like any other (RE2 would otherwise let no
// pattern step over such a byte). Valid text, the usual case, is returned without a copy.
std::string_view asUtf8(std::string_view s, std::string& storage) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8Length(s, i);
    if (len == 0) break;
    i += len;
  }
  if (i == s.size()) return s;
  storage.assign(s.substr(0, i));
  while (i < s.size()) {
    const size_t len = utf8Length(s, i);
    if (len == 0) {
      storage += "\xEF\xBF\xBD";
      ++i;
    } else {
      storage.append(s.substr(i, len));
      i += len;
    }
  }
  return storage;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans the string whose opening quote is at s[i]; returns the index after the closing quote, or
// npos when the string is malformed or unterminated.
size_t scanString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (++i >= s.size()) return std::string_view::npos;
      const char e = s[i];
      if (e == 'u') {
        if (s.size() - i < 5) return std::string_view::npos;
        for (size_t k = 1; k <= 4; ++k) {
          if (!isHex(s[i + k])) return std::string_view::npos;
        }
        i += 4;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return std::string_view::npos;
      }
    }
  }
  return std::string_view::npos;
}

// number = [ "-" ] ( "0" / [1-9] *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
size_t scanNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !isDigit(s[i])) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    if (++i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i;
}

}  // namespace

namespace guess_internal {

std::vector<std::string_view> candidates(std::string_view text) {
  const HintTable& table = hintTable();
  std::string storage;
  const std::string_view subject = asUtf8(text, storage);
  std::vector<int> matched;
  RE2::Set::ErrorInfo error;
  if (!table.set.Match(subject, &matched, &error) && error.kind != RE2::Set::kNoError) {
    return candidatesByEachRule(text);
  }
  std::sort(matched.begin(), matched.end());  // the set reports in no particular order
  std::vector<std::string_view> out;
  out.reserve(matched.size());
  for (int i : matched) out.push_back(table.rules[static_cast<size_t>(i)].lang);
  return out;
}

std::vector<std::string_view> candidatesByEachRule(std::string_view text) {
  std::string storage;
  const std::string_view subject = asUtf8(text, storage);
  std::vector<std::string_view> out;
  for (const hintRule& rule : hintRules()) {
    if (RE2::PartialMatch(subject, *rule.re)) out.push_back(rule.lang);
  }
  return out;
}

bool isJsonText(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = s.size();
  std::string open;  // '[' or '{' per level still open
  size_t i = 0;
  const auto skip = [&] {
    while (i < n && isJsonSpace(s[i])) ++i;
  };
  enum class State { kValue, kKey, kAfterValue } state = State::kValue;
  while (true) {
    skip();
    switch (state) {
      case State::kValue: {
        if (i >= n) return false;
        const char c = s[i];
        if (c == '{' || c == '[') {
          ++i;
          skip();
          if (i < n && s[i] == (c == '{' ? '}' : ']')) {
            ++i;
            state = State::kAfterValue;
          } else {
            open.push_back(c);
            state = c == '{' ? State::kKey : State::kValue;
          }
          break;
        }
        size_t end = npos;
        if (c == '"') {
          end = scanString(s, i);
        } else if (c == '-' || isDigit(c)) {
          end = scanNumber(s, i);
        } else {
          for (std::string_view lit : {"true", "false", "null"}) {
            if (s.substr(i, lit.size()) == lit) end = i + lit.size();
          }
        }
        if (end == npos) return false;
        i = end;
        state = State::kAfterValue;
        break;
      }
      case State::kKey: {
        if (i >= n || s[i] != '"') return false;
        i = scanString(s, i);
        if (i == npos) return false;
        skip();
        if (i >= n || s[i] != ':') return false;
        ++i;
        state = State::kValue;
        break;
      }
      case State::kAfterValue: {
        if (open.empty()) return i == n;
        if (i >= n) return false;
        const char close = open.back() == '{' ? '}' : ']';
        if (s[i] == ',') {
          ++i;
          state = open.back() == '{' ? State::kKey : State::kValue;
        } else if (s[i] == close) {
          ++i;
          open.pop_back();
        } else {
          return false;
        }
        break;
      }
    }
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t len = utf8Length(s, start);
    if (len == 0 || !isWhiteSpace(decodeAt(s, start, len))) break;
    start += len;
  }
  s.remove_prefix(start);
  // Backwards: the last character starts at the last byte that is not a continuation byte.
  while (!s.empty()) {
    size_t lead = s.size() - 1;
    while (lead > 0 && s.size() - lead < 4 &&
           (static_cast<unsigned char>(s[lead]) & 0xc0) == 0x80) {
      --lead;
    }
    const size_t len = utf8Length(s, lead);
    if (len != s.size() - lead || !isWhiteSpace(decodeAt(s, lead, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace guess_internal

const std::vector<hintRule>& hintRules() { return hintTable().rules; }

std::string normalizeLang(std::string_view lang) {
  for (const auto& [name, key] : canonical) {
    if (name == lang) return std::string(key);
  }
  std::string key(lang);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void loadGuesser() {
  hintRules();
  loadClassifier();
}

std::string guessLang(std::string_view s) {
  // 1-2. The text is s without surrounding white space; none left means no language.
  const std::string_view text = guess_internal::trimSpace(s);
  if (text.empty()) return "";
  // 3. A text that is exactly one JSON value is JSON, whatever else it might resemble.
  if ((text.front() == '{' || text.front() == '[') && guess_internal::isJsonText(text)) {
    return "json";
  }
  // 4. What the text declares about itself (interpreter line, mode line, XML declaration).
  if (const std::string detected = detectLanguage("", text); !detected.empty()) {
    return normalizeLang(detected);
  }
  // 5. Every rule that matches anywhere contributes its language once, in table order.
  const std::vector<std::string_view> candidates = guess_internal::candidates(text);
  // 6. No rule matched: plain text.
  if (candidates.empty()) return "text";
  // 7. The classifier chooses among the candidates; a single candidate needs no choice.
  if (candidates.size() > 1) {
    if (const std::string ranked = rankLanguages(text, candidates); !ranked.empty()) {
      return normalizeLang(ranked);
    }
  }
  // 8. Otherwise the first candidate in table order.
  return normalizeLang(candidates.front());
}

}  // namespace vorlane
