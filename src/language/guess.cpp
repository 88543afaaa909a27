#include "language/guess.h"

#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "json/decoder.h"
#include "language/classifier.h"
#include "language/registry.h"
#include "text/case.h"
#include "text/space.h"
#include "text/utf8.h"

namespace vorlane {
namespace {

struct RuleSource {
  std::string_view key;  // a registry key
  std::string_view pattern;
};

// The patterns are RE2 syntax: "\w", "\s" and "\b" are ASCII classes, "." does not match a line
// feed, "(?m)" and "(?i)" at the start set multi-line and case-insensitive matching.
constexpr RuleSource kRules[] = {
    {"dockerfile",
     R"re((?mi)^(FROM\s+\S+:\S*|RUN\s+\S+|COPY\s+\S+\s+\S+|ENTRYPOINT\s+|WORKDIR\s+/))re"},
    {"diff", R"re((?m)^(diff --git|--- a/|\+\+\+ b/|@@ -\d+))re"},
    {"php", R"re((?m)<\?php|\$\w+\s*=\s*[^=]|\becho\s+["'$])re"},
    {"html", R"re((?i)<(!DOCTYPE|html|head|body|div|span|script|p|a)\b)re"},
    {"xml", R"re((?m)^<\?xml\b|<\/?[a-zA-Z][\w.-]*:[\w.-]*[>\s])re"},
    {"css", R"re((?m)(^|\})\s*[^{}@]+\{[^}]*:[^}]*\}|@(media|import|font-face)\b)re"},
    {"typescript",
     R"re((?m)(:\s*(string|number|boolean|any)\b|\binterface \w+ \{|\btype \w+ =|\bimplements \w+))re"},
    {"toml",
     R"re((?m)^\[[\w."-]+\]\s*$|^\w[\w-]*\s*=\s*("[^"]*"|\d+|true|false|\[[^\]]*\])\s*$)re"},
    {"ini", R"re((?m)^\[[\w.-]+\]\s*$|^\w[\w.-]*\s*=\s*\S+\s*$)re"},
    {"ruby", R"re((?m)(\bdef \w+($|\s)|\brequire ['"]|\bputs \w+|@\w+\s*=\s*[^=]|\bend\b\s*$))re"},
    {"perl", R"re((?m)(\buse strict\b|\bmy \$\w+|->\{|sub \w+ \{))re"},
    {"lua", R"re((?m)(\bfunction\s+\w+\s*\(|\blocal \w+\s*=|\bthen\b|\belseif\b|\.\.\.))re"},
    {"go", R"re((?m)^\s*(package \w+|import \(|func (\w+|\() ))re"},
    {"python", R"re((?m)^\s*(def \w+|class \w+|import \w+|from \w+ import |@\w+))re"},
    {"javascript", R"re((?m)(\bconst \w+ = |require\(|import \w+ from |=> \{|\bconsole\.log\())re"},
    {"rust", R"re((?m)(\bfn \w+|let mut \b|\bimpl \b|use std::))re"},
    {"java", R"re((?m)(\bpublic (static |final |class )|\bSystem\.out\.print|import java\.))re"},
    {"c", R"re((?m)(#include\s*<\w+\.h>|printf\(|\bint main\())re"},
    {"cpp", R"re((?m)(#include\s*<(iostream|vector|string)>|std::|\bcout\s*<<))re"},
    {"sql", R"re((?i)\b(SELECT .+ FROM|INSERT INTO|CREATE TABLE|UPDATE \w+ SET)\b)re"},
    {"yaml", R"re((?m)^(\w[\w-]*:\s*(\||\S)|  \w[\w-]*: |---\s*$))re"},
    {"markdown", R"re((?m)^(#{1,6} \S|\|.*\||-\s\[\s?\]|```))re"},
    {"bash", R"re((?m)^(#!.*bash|#!.*sh|\w+\(\)\s*\{))re"},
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
      const LanguageEntry* lang = languageByKey(r.key);
      if (lang == nullptr || lang->classified != Classified::kRanked) badRule(r.key, "no language");
      auto re = std::make_unique<const RE2>(r.pattern, options);
      if (!re->ok()) badRule(r.key, re->error());
      std::string error;
      if (set.Add(r.pattern, &error) < 0) badRule(r.key, error);
      rules.push_back({lang->name, std::move(re)});
    }
    if (!set.Compile()) badRule("set", "out of memory");
  }
};

const HintTable& hintTable() {
  static const HintTable kTable;
  return kTable;
}

// The text as the patterns see it: each byte that starts no valid UTF-8 sequence becomes U+FFFD,
// one character that "." and negated classes match like any other (RE2 would otherwise let no
// pattern step over such a byte). Valid text, the usual case, is returned without a copy.
std::string_view asUtf8(std::string_view s, std::string& storage) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = text::utf8SequenceLength(s, i);
    if (len == 0) break;
    i += len;
  }
  if (i == s.size()) return s;
  storage.assign(s.substr(0, i));
  while (i < s.size()) {
    const size_t len = text::utf8SequenceLength(s, i);
    if (len == 0) {
      storage += text::kReplacementUtf8;
      ++i;
    } else {
      storage.append(s.substr(i, len));
      i += len;
    }
  }
  return storage;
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

}  // namespace guess_internal

const std::vector<hintRule>& hintRules() { return hintTable().rules; }

std::string normalizeLang(std::string_view lang) {
  const LanguageEntry* e = languageByName(lang);
  if (e != nullptr && e->classified != Classified::kNo) return std::string(e->guessAnswer());
  return text::asciiLowered(lang);
}

void loadGuesser() {
  hintRules();
  loadClassifier();
}

std::string guessLang(std::string_view s) {
  // Only white space: no language.
  const std::string_view text = text::trimSpace(s);
  if (text.empty()) return "";
  // A text that is exactly one JSON object or array is JSON, whatever else it might resemble.
  // Any depth counts: the check keeps its nesting on the heap, one byte per level.
  if ((text.front() == '{' || text.front() == '[') && json::isValid(text, json::kUnboundedDepth)) {
    return "json";
  }
  // What the text declares about itself (interpreter line, mode line, XML declaration).
  if (const std::string detected = detectLanguage("", text); !detected.empty()) {
    return normalizeLang(detected);
  }
  // Every hint rule that matches anywhere contributes its language once, in table order.
  const std::vector<std::string_view> candidates = guess_internal::candidates(text);
  if (candidates.empty()) return "text";
  // The classifier chooses among several candidates, and the first in table order stands when
  // it cannot.
  if (candidates.size() > 1) {
    if (const std::string ranked = rankLanguages(text, candidates); !ranked.empty()) {
      return normalizeLang(ranked);
    }
  }
  return normalizeLang(candidates.front());
}

}  // namespace vorlane
