// A slow, obvious rendering of what the highlighter (language/highlight.h) computes, to test the
// fast one against: each line is searched for its leftmost token with an unanchored search of a
// token pattern, the token classified, the search resumed after it, and every character escaped
// on its own. It shares no code with the fast path but the rule sets and the pattern. Languages
// with a scanner of their own go to that scanner's reference (reference_scan.h).
//
// Used by the highlighter's unit tests and its fuzz target only; never linked into the server.
// No state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vorlane::test_support {

// `s` with & ' < > " as &amp; &#39; &lt; &gt; &#34;, one character at a time.
std::string referenceEscape(std::string_view s);

// Whether referenceHighlight covers the language named `lang`: the languages of the shared pattern
// and of the code scanner (reference_scan.h), and any name that resolves to none.
bool hasReference(std::string_view lang);

// What highlightCode(content, lang) should return, with the tokens found by `tokenRe` (the
// highlighter's own pattern, or a variant of it to compare matching modes; languages with a
// scanner of their own ignore it). Aborts for a language without a reference (hasReference).
std::string referenceHighlight(std::string_view content, std::string_view lang,
                               const re2::RE2& tokenRe);

}  // namespace vorlane::test_support
