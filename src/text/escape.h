// Encoders that make a text safe for one place in a page or an address: HTML element text and
// quoted attribute values, JavaScript string literals, and percent-encoded URL components.
//
// Used by the page renderer and the static file listing. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::text {

// HTML-escapes `s` for element text and for attribute values in double or single quotes:
// & < > " ' become character references, and so does a carriage return, which the HTML parser
// would otherwise turn into a line feed. Every other byte passes through unchanged.
std::string htmlEscape(std::string_view s);
// Appends htmlEscape(s) to `out`.
void appendHtmlEscaped(std::string& out, std::string_view s);

// A complete JavaScript string literal, double quotes included, whose value is `s`. Besides the
// backslash and control characters, < > & ' " and U+2028, U+2029 are written as \uXXXX escapes,
// so the literal can stand inside a script element (no "</script>" or "<!--" can form) and,
// once HTML-escaped, inside an event-handler attribute. Bytes that are not valid UTF-8 become
// U+FFFD.
std::string jsString(std::string_view s);

// Percent-encodes every byte of `s` except the unreserved characters A-Z a-z 0-9 - . _ ~, so the
// result can serve as one path segment or one query value and never contains a character that
// HTML treats specially.
std::string urlEscape(std::string_view s);

}  // namespace vorlane::text
