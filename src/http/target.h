// Splitting a request target into path and query, percent-decoding the path, and choosing the
// path that routing matches.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::http {

struct ParsedTarget {
  std::string rawPath;   // as received, escapes kept
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", undecoded
  // What routes match: the raw path when its escaping differs from the standard encoding of the
  // decoded path (so "%2F" inside a segment stays a character, not a separator), else `path`.
  std::string routePath;
};

// Parses an origin-form ("/a?b"), absolute-form ("http://h/a") or, for CONNECT, authority-form
// target. None for a target that is none of these, holds control characters, or has a malformed
// escape in its path.
std::optional<ParsedTarget> parseTarget(std::string_view method, std::string_view target);

// Percent-decodes a path ("+" stays "+"); none on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);

// The standard encoding of a decoded path: bytes other than letters, digits and
// "-_.~$&+,/:;=@" become "%XX" with upper-case hex digits.
std::string escapePath(std::string_view s);

}  // namespace vorlane::http
