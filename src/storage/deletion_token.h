// Deletion tokens: the secret a paste's creator gets once and later presents to delete the paste.
//
// The store keeps only `deletionTokenDigest(token)`, never the token, so a leaked database does
// not hand out the right to delete. Rows written before digests were introduced may hold the
// plain token; `deletionTokenEqual` accepts both forms.
//
// Used by the store (creation) and the two deletion endpoints. No state; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane {

// Prefix that marks a stored digest; a plain token never contains ':'.
inline constexpr std::string_view kDeletionTokenDigestPrefix = "sha256:";

// 24 random bytes in unpadded URL-safe base64: 32 characters of A-Z a-z 0-9 - _. Never fails.
std::string genDeletionToken();

// The form to store for `token`: "sha256:" followed by the 64 lower-case hex digits of its
// SHA-256 digest. Failure (Error::kInternal): libcrypto could not allocate; store nothing.
std::expected<std::string, Error> deletionTokenDigest(std::string_view token);

// Whether the presented token `given` matches the stored value `stored` (a NULL column is passed
// as empty). Never matches when either is empty.
// - `stored` with the digest prefix: `given` is hashed and the digests compared in constant
//   time; a malformed digest never matches.
// - otherwise `stored` is a plain token: the lengths must be equal (a different length fails at
//   once), then every byte is compared without an early exit.
// The time taken depends only on the lengths, never on where the values differ.
bool deletionTokenEqual(std::string_view stored, std::string_view given);

}  // namespace vorlane
