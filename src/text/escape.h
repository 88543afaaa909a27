// Encoders that make a text safe for one place in a page or an address: HTML element text and
// attribute values, JavaScript string literals, and percent-encoded URL parts.
//
// HTML escaping is one loop over a table that says, per byte, what replaces it; the tables below
// are the variants the callers need (the highlighter, the templates, the can page, redirects,
// listings). Percent-encoding is likewise one loop over a set of bytes kept as they are. Both
// loops are inline because the highlighter and the request-target check run them on every byte
// of a page or a request.
//
// Used by the page renderer, the highlighter, the HTTP redirects, target checks and static file
// listing, and the unlock cookie. Constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace vorlane::text {

// What each byte becomes; an empty entry keeps the byte as it is.
using ByteEscapes = std::array<std::string_view, 256>;

// & < > as &amp; &lt; &gt;: for text between tags only, since quotes stay as they are.
inline constexpr ByteEscapes kHtmlTextEscapes = [] {
  ByteEscapes t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}();

// Besides, " and ' as &#34; &#39;: for element text and attribute values in either quotes.
inline constexpr ByteEscapes kHtmlEscapes = [] {
  ByteEscapes t = kHtmlTextEscapes;
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  return t;
}();

// Besides, a carriage return as &#13;, which the HTML parser would otherwise read as a line feed:
// for values that must reach the page's text exactly as they were.
inline constexpr ByteEscapes kHtmlExactEscapes = [] {
  ByteEscapes t = kHtmlEscapes;
  t['\r'] = "&#13;";
  return t;
}();

// A carriage return as &#13; and nothing else: for markup that is escaped already.
inline constexpr ByteEscapes kCarriageReturnEscapes = [] {
  ByteEscapes t{};
  t['\r'] = "&#13;";
  return t;
}();

// Appends `s` to `out` with each byte replaced as `kTable` says. Runs of kept bytes are appended
// in one piece. The table is a template argument so that each variant compiles to the loop it
// would be if written out by hand, with the table's address a constant. Never fails.
template <const ByteEscapes& kTable>
inline void appendEscaped(std::string& out, std::string_view s) {
  if (s.empty()) return;
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const std::string_view ref = kTable[static_cast<unsigned char>(*p)];
    if (ref.empty()) continue;
    out.append(run, p - run);
    out.append(ref);
    run = p + 1;
  }
  out.append(run, end - run);
}

// `s` with each byte replaced as `kTable` says. Never fails.
template <const ByteEscapes& kTable>
inline std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  appendEscaped<kTable>(out, s);
  return out;
}

// escaped<kHtmlExactEscapes>(s): & < > " ' and the carriage return as character references,
// safe for element text and for attribute values in double or single quotes.
std::string htmlEscape(std::string_view s);

// A complete JavaScript string literal, double quotes included, whose value is `s`. Besides the
// backslash and control characters, < > & ' " and U+2028, U+2029 are written as \uXXXX escapes,
// so the literal can stand inside a script element (no "</script>" or "<!--" can form) and,
// once HTML-escaped, inside an event-handler attribute. Bytes that are not valid UTF-8 become
// U+FFFD.
std::string jsString(std::string_view s);

// The bytes that percent-encoding keeps as they are: true at a kept byte.
using ByteSet = std::array<bool, 256>;

// The bytes for which `keep(unsigned char)` holds, as a ByteSet; for building constant sets.
template <class Keep>
constexpr ByteSet byteSet(Keep keep) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set[c] = keep(static_cast<unsigned char>(c));
  return set;
}

// The unreserved characters of URLs: A-Z a-z 0-9 - . _ ~.
inline constexpr ByteSet kUrlUnreserved = byteSet([](unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
});

// Appends `s` to `out` with every byte not in `kKeep` written as %XX (upper-case hex); the set
// is a template argument for the same reason as appendEscaped's table. Never fails.
template <const ByteSet& kKeep>
inline void appendPercentEncoded(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (kKeep[c]) {
      out.push_back(static_cast<char>(c));
    } else {
      const char enc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
      out.append(enc, 3);
    }
  }
}

// `s` with every byte not in `kKeep` written as %XX (upper-case hex). Never fails.
template <const ByteSet& kKeep>
inline std::string percentEncoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendPercentEncoded<kKeep>(out, s);
  return out;
}

// percentEncoded<kUrlUnreserved>(s): one path segment or one query value, which never contains a
// character that HTML treats specially.
std::string urlEscape(std::string_view s);

}  // namespace vorlane::text
