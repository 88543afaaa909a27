// Unpadded base64 (RFC 4648 sections 4 and 5, without "="), for password-hash fields and
// deletion tokens.
//
// Used by the password and token modules. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane::text {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrl,       // A-Z a-z 0-9 - _
};

// Encodes the bytes of `data` without padding: ceil(4 * size / 3) characters. Never fails.
std::string base64EncodeUnpadded(std::string_view data, Base64Alphabet alphabet);

// Decodes unpadded base64 strictly, so that every byte string has exactly one accepted text.
// Success: the bytes (empty for empty input).
// Failure (Error::kInvalid): a character outside `alphabet` (including "=", whitespace and line
// breaks), a length of 1 modulo 4, or unused low bits of the last character that are not zero.
std::expected<std::string, Error> base64DecodeUnpadded(std::string_view text,
                                                       Base64Alphabet alphabet);

}  // namespace vorlane::text
