// libFuzzer target for custom-slug validation: the RE2 pattern and the reserved-name check are
// compared with a plain reading of the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/identifiers.h"

namespace {

// Plain ASCII ranges ignore the locale, and bytes from 0x80 up fail all three whether char is
// signed or not.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool plainPattern(std::string_view s) {
  // The empty test must come before s[0] is read. "a-" passes, "-a" does not.
  if (s.empty() || s.size() > 64 || !alnum(s[0])) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool plainReserved(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  // The input is already lowercased, so a listed name containing a capital could never match here.
  for (std::string_view name : vorlane::reservedSlugs) {
    if (lower == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view slug(reinterpret_cast<const char*>(data), size);
  auto got = vorlane::ValidateCustomSlug(slug);
  // Order matters: a slug that breaks the pattern must give errInvalidSlug, even if it is also
  // reserved.
  if (!plainPattern(slug)) {
    if (got || got.error() != vorlane::errInvalidSlug) std::abort();
  } else if (plainReserved(slug)) {
    if (got || got.error() != vorlane::errReservedSlug) std::abort();
  } else if (!got) {
    std::abort();
  }
  return 0;
}
