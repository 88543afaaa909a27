// A slow, obvious rendering of what the highlighter (language/highlight.h) computes, to test the
// fast one against: each line is searched for its leftmost token with an unanchored search of a
// token pattern, the token classified, the search resumed after it, and every character escaped
// on its own. It shares no code with the fast path but the rule sets and the pattern.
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

// What highlightCode(content, lang) should return, with the tokens found by `tokenRe` (the
// highlighter's own pattern, or a variant of it to compare matching modes). Never fails.
std::string referenceHighlight(std::string_view content, std::string_view lang,
                               const re2::RE2& tokenRe);

}  // namespace vorlane::test_support
