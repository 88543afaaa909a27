// The hand-written scanners behind the rule sets that the shared token pattern cannot express:
// C-like and scripting languages with their own comment and string forms (one scanner, configured
// by CodeRules), SQL dialects, markup (HTML, XML), stylesheets, data and configuration formats
// (YAML, TOML, INI), Dockerfiles, diffs and Markdown.
//
// Used by highlight.cpp only, which runs a rule set's scanner over each line in turn. Every
// scanner reads its line once from left to right and never goes back, so a line costs time linear
// in its length whatever it holds. Constructs that span lines (block comments, multi-line
// strings, heredocs, HTML comments, YAML block scalars, fenced code) are carried from one line to
// the next in a LineState of fixed size: a delimiter of up to kMaxTag bytes, counters and flags,
// never the text already seen.
//
// Synchronisation: the rule tables are built once with the language tables of highlight.cpp and
// only read afterwards; a LineState belongs to one highlightCode call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "language/highlight.h"
#include "text/escape.h"

namespace vorlane::highlight_internal {

inline constexpr size_t kMaxTag = 32;

// What a scanner remembers at the end of a line for the next one; zero-initialised means nothing
// is open. Each scanner gives the fields its own meaning.
struct LineState {
  uint8_t mode = 0;
  uint8_t sub = 0;
  uint8_t flag = 0;
  uint8_t tagLen = 0;
  uint16_t depth = 0;
  uint32_t left = 0;   // diff: old-side lines left in the hunk
  uint32_t right = 0;  // diff: new-side lines left in the hunk
  std::array<char, kMaxTag> tag{};

  std::string_view tagView() const { return {tag.data(), tagLen}; }
  void setTag(std::string_view t) {
    tagLen = static_cast<uint8_t>(t.size());
    for (size_t k = 0; k < t.size(); ++k) tag[k] = t[k];
  }
};

// Writes one line: spans for the tokens a scanner reports, in order, and the escaped text between
// them. Tokens must come left to right without overlapping; an empty token writes nothing.
class LineWriter {
 public:
  LineWriter(std::string& out, std::string_view line) : out_(out), line_(line) {}

  std::string_view line() const { return line_; }

  // The bytes [from, to) as one span of class `cls`.
  void span(size_t from, size_t to, std::string_view cls) {
    if (to <= from) return;
    plainUpTo(from);
    out_.append("<span class=\"").append(cls).append("\">");
    text::appendEscaped<text::kHtmlEscapes>(out_, line_.substr(from, to - from));
    out_.append("</span>");
    done_ = to;
  }

  // The rest of the line as plain text; call once at the end.
  void finish() { plainUpTo(line_.size()); }

 private:
  void plainUpTo(size_t pos) {
    if (pos > done_)
      text::appendEscaped<text::kHtmlEscapes>(out_, line_.substr(done_, pos - done_));
    done_ = pos;
  }

  std::string& out_;
  std::string_view line_;
  size_t done_ = 0;
};

// The comment and string forms of a C-like or scripting language, for scanCode.
struct CodeRules {
  std::vector<std::string> lineComments;                           // "//", "#", "--"
  std::vector<std::pair<std::string, std::string>> blockComments;  // "/*" "*/"
  bool nestedBlocks = false;                                       // block comments nest (Rust)
  std::string docOpen;           // at a line's start, opens a documentation block ("=begin")
  std::string docClose;          // at a line's start, closes it ("=end", "=cut")
  bool docAnyCommand = false;    // any "=word" at a line's start opens the block (Perl)
  std::string quotes = "\"'";    // characters that open strings
  std::string multiLineQuotes;   // those of them whose strings continue past the line's end
  bool backslashEscapes = true;  // a backslash in a string takes the next byte
  bool tripleQuotes = false;     // """ ... """ text blocks, across lines
  bool directives = false;       // "#word" first on a line is a keyword (preprocessor, regions)
  bool heredocs = false;         // <<ID <<~ID <<-ID <<"ID" <<'ID' (unquoted ID in upper case)
  bool phpHeredocs = false;      // <<<ID <<<"ID" <<<'ID', and the <?php ?> tags
  bool luaLong = false;          // [[ ]] strings and --[[ ]] comments, with "=" levels
  bool cppRaw = false;           // R"delim( ... )delim" with the u8/u/U/L prefixes
  bool rustStrings = false;      // r#"..."# raw strings; 'a is a lifetime, not a character
  bool csStrings = false;        // @"..." verbatim strings ("" is a quote), $"..." and $@"..."
  bool dollarQuotes = false;     // $tag$ ... $tag$ (PostgreSQL)
  bool dollarIdent = false;      // "$" may begin and continue an identifier ($name)
  bool perlVars = false;         // $# $' $" $` $\ are variables, not a comment or a quote
  bool foldCase = false;         // keywords match in any case; the set holds them in lower case

  // What scanCode does at each byte: pass it, read an identifier or a number, or try the forms
  // that can begin there. Filled by finish(); no marker of any form begins with a word byte.
  enum Kind : uint8_t { kPlain, kWordStart, kDigit, kSpecial };
  std::array<uint8_t, 256> kind{};
  // Bit L of keywordLengths[c]: some keyword of L bytes (L < 32) begins with c (lower case when
  // foldCase). Most identifiers are no keyword, and this tells so without hashing them.
  std::array<uint32_t, 256> keywordLengths{};
  // Fills kind and keywordLengths for the language's keywords.
  void finish(const std::unordered_set<std::string, HlWordHash, std::equal_to<>>& keywords);
};

// A rule set's scanner: highlights w.line() given what the previous line left open in `st`, and
// leaves in `st` what this line leaves open.
using ScanFn = void (*)(LineWriter& w, const hlLang& h, LineState& st);

}  // namespace vorlane::highlight_internal

namespace vorlane {

struct HlSyntax {
  highlight_internal::ScanFn scan;
  highlight_internal::CodeRules code;  // read by scanCode only
};

}  // namespace vorlane

namespace vorlane::highlight_internal {

void scanCode(LineWriter& w, const hlLang& h, LineState& st);
void scanCss(LineWriter& w, const hlLang& h, LineState& st);
void scanHtml(LineWriter& w, const hlLang& h, LineState& st);
void scanXml(LineWriter& w, const hlLang& h, LineState& st);
void scanMarkdown(LineWriter& w, const hlLang& h, LineState& st);
void scanYaml(LineWriter& w, const hlLang& h, LineState& st);
void scanToml(LineWriter& w, const hlLang& h, LineState& st);
void scanIni(LineWriter& w, const hlLang& h, LineState& st);
void scanDiff(LineWriter& w, const hlLang& h, LineState& st);
void scanDockerfile(LineWriter& w, const hlLang& h, LineState& st);

// Shared character tests.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isWord(char c) { return isAlpha(c) || isDigit(c) || c == '_'; }
constexpr bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The end of the number starting at s[i] (a digit): digits, letters and "_" (so 0x1F, 10px, 1e9,
// 42u64 are one token), a point followed by a digit, and a sign right after an exponent "e".
size_t numberEnd(std::string_view s, size_t i);

// The first position at or after `from` that is not a space, tab or carriage return.
size_t skipBlanks(std::string_view s, size_t from);

}  // namespace vorlane::highlight_internal
