// A slow rendering of what the scanner of C-like and scripting languages and SQL dialects
// (language/highlight_scan.h, scanCode) computes, to test it against: at each position the opener
// forms of the language are tried in order as anchored RE2 patterns built from its CodeRules,
// closers are found with plain searches, and every piece is escaped one character at a time. It
// shares the rule tables with the fast scanner, not its code.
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
// scanCode, or nothing for a rule set of another scanner or of the shared pattern.
std::optional<std::string> referenceScanned(std::string_view content, const hlLang& h);

}  // namespace vorlane::test_support
