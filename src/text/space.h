// White space: in the Unicode sense (the White_Space property) for emptiness tests and trimming
// of text that clients send (paste content, language names, texts to guess), and in ASCII senses
// chosen by the caller for protocol and template syntax (spaces and tabs around header and
// cookie parts, blanks around mode lines).
//
// Used by the API handlers, the language guesser and highlighter, the HTTP header and form
// readers, the templates and the unlock cookie. Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace vorlane::text {

// Whether the code point has the Unicode White_Space property: ASCII \t \n \v \f \r and space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// Whether `s` holds nothing but white space (true for the empty text). Bytes that are not valid
// UTF-8 are not white space.
bool isBlank(std::string_view s);

// `s` without leading and trailing Unicode white space, decoded as UTF-8; a byte that does not
// start a well-formed sequence is not white space. Never fails.
std::string_view trimSpace(std::string_view s);

// `s` without the leading and trailing bytes for which `strip(c)` holds. `strip` takes a char.
template <class Strip>
constexpr std::string_view trimBytes(std::string_view s, Strip strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without leading and trailing spaces and tabs: HTTP's optional white space, and the blanks
// around cookie pairs and template tag names.
constexpr std::string_view trimSpacesAndTabs(std::string_view s) {
  return trimBytes(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace vorlane::text
