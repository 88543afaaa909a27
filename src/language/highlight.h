// Syntax highlighter of the paste page: turns a paste's text into an HTML fragment in which every
// character is escaped and the recognised tokens (comments, strings, numbers, keywords) are wrapped
// in <span class="tok-..."> elements. The page inserts the fragment without escaping it again, so
// the escaping done here is what keeps markup in a paste from reaching the browser as markup.
//
// Used by the paste page handler. Lines are highlighted one by one with a single token pattern
// shared by all languages; a language's rules only decide which line-comment markers count and
// which identifiers are keywords.
//
// Synchronisation: the tables and the compiled pattern are built on first use (thread-safe static
// initialisation; call any accessor at start-up to build them before serving) and are read-only
// afterwards. No function keeps state between calls, so all may run on any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace vorlane {

// Hash for sets of words that are probed with string_views without building a std::string.
struct HlWordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The rules of one language.
struct hlLang {
  // Matched exactly and case-sensitively against identifier tokens.
  std::unordered_set<std::string, HlWordHash, std::equal_to<>> keywords;
  // Line-comment markers that count as comments ("#", "--"; "//" always does).
  std::vector<std::string> lineComps;
  // Opening and closing block-comment marker, both empty where the language has none. Kept as a
  // fact about the language; tokenising does not consult it ("/*" is a comment everywhere).
  std::pair<std::string, std::string> blockCom;
};

// The six rule sets by language key: go, python, javascript, json, bash, sql.
const std::map<std::string, hlLang, std::less<>>& hlLangs();

// The sixteen aliases, each mapped to a key of hlLangs() (py -> python, ts -> javascript, ...).
const std::map<std::string, std::string, std::less<>>& hlAliases();

// The token pattern shared by all languages: one capturing group of nine alternatives (strings,
// line comments "//", "--" and "#", block comments, numbers, identifiers), leftmost-first, so the
// earliest alternative wins at a position. None matches the empty text.
const re2::RE2& hlTokenRe();

struct ResolvedLang {
  std::string_view key;  // a key of hlLangs(); lives as long as the program
  const hlLang* rules;   // never null
};

// Resolves a paste's language name: white space trimmed, lower-cased, aliases followed. Returns
// nothing for the empty name, for "text", "markdown", "yaml", "yml" and for any name that is
// neither a key of hlLangs() nor an alias.
std::optional<ResolvedLang> resolveLang(std::string_view lang);

// The HTML of one line (which must hold no "\n"; a "\r" is an ordinary character) highlighted
// with the rules `h`. Never fails; any bytes are accepted, invalid UTF-8 included, and copied
// through unchanged except & ' < > " which become &amp; &#39; &lt; &gt; &#34;.
std::string highlightLine(std::string_view line, const hlLang& h);

// The HTML fragment for `content` in the language named `lang` (possibly empty): one output line
// per "\n"-separated input line, joined by "\n", so the result has exactly as many "\n" as the
// content. Without a resolvable language the content is only escaped. The result holds no markup
// but <span class="tok-kw|tok-str|tok-num|tok-com"> ... </span> (never nested) and the five
// character references above, so it may be inserted into a page as it is. Never fails.
std::string highlightCode(std::string_view content, std::string_view lang);

}  // namespace vorlane
