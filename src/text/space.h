// White space in the Unicode sense (the White_Space property), for emptiness tests of text that
// clients send. Pure functions; safe on any thread.
#pragma once

#include <string_view>

namespace vorlane::text {

// Whether the code point has the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// Whether `s` holds nothing but white space (true for the empty text). Bytes that are not valid
// UTF-8 are not white space.
bool isBlank(std::string_view s);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace vorlane::text
