// Syntax highlighter of the paste page: turns a paste's text into an HTML fragment in which every
// character is escaped and the recognised tokens (comments, strings, numbers, keywords) are wrapped
// in <span class="tok-..."> elements. The page inserts the fragment without escaping it again, so
// the escaping done here is what keeps markup in a paste from reaching the browser as markup.
//
// Used by the paste page handler. Lines are highlighted one by one. The six original rule sets
// (go, python, javascript, json, bash, sql) share a single token pattern, their rules deciding only
// which line-comment markers count and which identifiers are keywords; every other rule set has a
// hand-written scanner (highlight_scan.h) that carries multi-line constructs from one line to the
// next in a small fixed-size state and never looks at a byte twice.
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

struct HlSyntax;  // a scanner and its configuration; see highlight_scan.h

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
  // The scanner of the rule set, or null for the shared token pattern.
  const HlSyntax* syntax = nullptr;
};

// The rule sets by language key, one for each registry entry (registry.h) that has one: the six
// of the shared pattern (go, python, javascript, json, bash, sql) and those with a scanner of
// their own (highlight_rules.h).
const std::map<std::string, hlLang, std::less<>>& hlLangs();

// Other names of the rule sets, each mapped to a key of hlLangs() (py -> python, c++ -> cpp, ...):
// the registry entries' aliases.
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
// nothing for the empty name, for "text" and for any name that is neither a key of hlLangs() nor
// an alias.
std::optional<ResolvedLang> resolveLang(std::string_view lang);

// The HTML of one line (which must hold no "\n"; a "\r" is an ordinary character) highlighted
// with the rules `h`, as the first line of a text (nothing open from a line before). Never fails;
// any bytes are accepted, invalid UTF-8 included, and copied through unchanged except & ' < > "
// which become &amp; &#39; &lt; &gt; &#34;.
std::string highlightLine(std::string_view line, const hlLang& h);

// The HTML fragment for `content` in the language named `lang` (possibly empty): one output line
// per "\n"-separated input line, joined by "\n", so the result has exactly as many "\n" as the
// content. Without a resolvable language the content is only escaped. The result holds no markup
// but <span class="tok-CLASS"> ... </span> (never nested, never across a "\n") and the five
// character references above, so it may be inserted into a page as it is. Never fails. CLASS is
// kw, str, num or com for keywords, strings, numbers and comments in every rule set, and for the
// extras of some: add, del, hunk (diff lines and hunk headers), head (Markdown headings and
// diff file headers), em, strong, code (Markdown emphasis and code), key, sect (keys of YAML,
// TOML, INI and CSS; section headers), tag, attr (HTML and XML tags and attributes, PHP tags,
// YAML anchors and tags). kHlClasses lists them all.
std::string highlightCode(std::string_view content, std::string_view lang);

// Every CLASS that highlightCode may write.
inline constexpr std::string_view kHlClasses[] = {"kw",   "str",  "num",  "com", "add",
                                                  "del",  "hunk", "head", "em",  "strong",
                                                  "code", "key",  "sect", "tag", "attr"};

}  // namespace vorlane
