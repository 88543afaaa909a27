// Parsing of header values of the form `type/subtype; name=value; ...` (Content-Type) and
// `token; name=value; ...` (Content-Disposition), with quoted strings and RFC 2231 extended and
// continued parameters.
//
// Used by the multipart reader and by anything that needs a media type's parameters. Pure
// functions over values; no shared state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlane::http {

struct MediaType {
  // "type/subtype" or a single token (a disposition type), lower-cased.
  std::string type;
  // Parameter names lower-cased and unique, sorted by name. Quoted values are unescaped; RFC 2231
  // parameters (`name*`, `name*0`, `name*1*`, ...) are decoded and joined under their base name,
  // taking the place of a plain parameter of that name.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), if present.
  std::optional<std::string_view> param(std::string_view name) const;
};

// Parses `value`. Names of types and parameters are case-insensitive; spaces and tabs are allowed
// around ";" and "=", and empty parameter slots (";;", a trailing ";") are skipped. In a quoted
// string a backslash escapes only a separator character ("\"", "\\", ";", "/", ...) and is kept
// literally before anything else, since browsers send file names such as C:\a.txt unescaped.
// RFC 2231 values in a charset other than UTF-8 or US-ASCII, or with broken percent escapes, are
// dropped.
//
// Fails (Error::invalid) on an empty or malformed type, a malformed parameter, an unterminated
// quoted string, a CR or LF anywhere, or a parameter name given twice.
std::expected<MediaType, Error> parseMediaType(std::string_view value);

}  // namespace vorlane::http
