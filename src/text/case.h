// ASCII case: lower-casing and case-insensitive comparison for protocol words (header names,
// media types, range units, language and mode names, slugs), and the one lower-casing that looks
// beyond ASCII for names compared with ASCII keys.
//
// Beast's iequals has the same meaning as equalsIgnoreAsciiCase but reads one byte past the end
// of its operands when their last bytes differ only in case, which matters for views into the
// middle of a buffer; hence our own. Pure inline functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::text {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z mapped to a-z; every other byte unchanged. Never fails.
inline std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether `a` and `b` have the same length and are equal once both are ASCII lower-cased.
constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// `s` lower-cased as Unicode's simple mapping does it, as far as a comparison with ASCII text
// can tell: ASCII letters, plus the only two other characters whose lower case is ASCII, U+0130
// LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i") and U+212A KELVIN SIGN (to "k"). Their UTF-8
// forms start with a lead byte, so wherever those bytes occur they are that character. Every
// other byte is kept, so any other character stays non-ASCII and matches no ASCII key either
// way. Any bytes are accepted. Never fails.
inline std::string lowerForAsciiMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorlane::text
