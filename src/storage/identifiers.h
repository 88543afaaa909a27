// Identifiers: the generated slugs of pastes, can items and cans (drawn from storage/random.h),
// the rules for custom slugs that clients choose, and the reserved names.
//
// Used by the store (paste, item and can creation). No mutable state: the alphabet, the pattern
// and the reserved names are constants, so every function is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vorlane {

// The digits 2-9 and the lower-case letters without i, l and o.
inline constexpr std::string_view slugAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
static_assert(slugAlphabet.size() == 31);

// Names a custom slug may not take (compared after lower-casing), since they are page and API
// paths.
inline constexpr std::array<std::string_view, 16> reservedSlugs = {
    "api",         "raw", "can",   "cans",   "public", "history",  "static", "assets",
    "favicon.ico", "new", "login", "logout", "admin",  "settings", "mine",   "delete",
};

inline const Error errInvalidSlug = Error::invalid(
    "custom slug must be 1-64 chars: letters, digits, dash, underscore; must start with letter or "
    "digit");
inline const Error errReservedSlug = Error::invalid("that slug is reserved");
inline const Error errSlugTaken = Error::invalid("that slug is already taken");

// The custom-slug pattern, ^[a-zA-Z0-9][a-zA-Z0-9-_]{0,63}$ in RE2 syntax, compiled on first use
// and never freed. `$` matches only at the very end, so a trailing line break fails.
const re2::RE2& slugRE();

// Whether `name`, taken from a request path, could be the id or custom slug of a stored paste or
// can item: a generated id (6 characters of slugAlphabet) matches the custom-slug pattern, so the
// pattern alone decides. Reserved names are not refused here: "assets" is a possible generated
// id. A name that fails can be answered as missing without asking the database.
bool couldNamePaste(std::string_view name);
// Whether `id` could be a stored can's id: 8 characters of slugAlphabet.
bool couldNameCan(std::string_view id);
inline constexpr std::size_t kCanIdLength = 8;

// A fresh slug of `n` characters from `slugAlphabet`: each random byte modulo 31, so "2"-"9" are
// slightly likelier (9/256) than the letters (8/256). Never fails; nothing checks for collisions.
std::string genSlug(std::size_t n);

// Success when `slug` matches `slugRE()` and its lower-case form is not a reserved name.
// Failure: errInvalidSlug when the pattern fails (checked first), else errReservedSlug.
std::expected<void, Error> ValidateCustomSlug(std::string_view slug);

}  // namespace vorlane
