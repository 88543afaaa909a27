// Slow renderings of what some scanners of language/highlight_scan.h compute, to test them
// against. For C-like and scripting languages and SQL dialects (scanCode), at each position the
// opener forms of the language are tried in order as anchored RE2 patterns built from its
// CodeRules, and closers are found with plain searches. HTML and XML take each step inside a tag
// as an anchored pattern. INI and diff lines are read with whole-line patterns, Markdown's blocks
// too, and its inline closers are searched afresh for every opener (the fast scanner remembers
// failed searches). Every piece is escaped one character at a time. They share the rule tables with
// the fast scanners, not their code.
//
// Used by the highlighter's unit tests and its fuzz target only. The patterns are compiled on
// first use per rule set, under a lock; otherwise no state, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "language/highlight.h"

namespace vorlane::test_support {

// What highlightCode(content, lang) should return for a language `h` whose rules run through
// scanCode, scanIni, scanDiff, scanMarkdown, scanHtml or scanXml, or nothing for a rule set of
// another scanner or of the shared pattern.
std::optional<std::string> referenceScanned(std::string_view content, const hlLang& h);

}  // namespace vorlane::test_support
