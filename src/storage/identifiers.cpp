#include "storage/identifiers.h"

#include <re2/re2.h>

#include <algorithm>

#include "storage/random.h"
#include "text/case.h"

namespace vorlane {

const re2::RE2& slugRE() {
  static const re2::RE2* const kRe = new re2::RE2("^[a-zA-Z0-9][a-zA-Z0-9-_]{0,63}$");
  return *kRe;
}

std::string genSlug(std::size_t n) {
  std::string out(n, '\0');
  (void)cryptorandRead({reinterpret_cast<unsigned char*>(out.data()), n});
  // The cast keeps bytes above 127 from turning negative where char is signed. Byte 200 gives 200
  // % 31 = 14, the letter g.
  for (char& c : out) c = slugAlphabet[static_cast<unsigned char>(c) % slugAlphabet.size()];
  return out;
}

bool couldNamePaste(std::string_view name) { return re2::RE2::PartialMatch(name, slugRE()); }

bool couldNameCan(std::string_view id) {
  return id.size() == kCanIdLength && std::ranges::all_of(id, [](char c) {
           return slugAlphabet.find(c) != std::string_view::npos;
         });
}

std::expected<void, Error> ValidateCustomSlug(std::string_view slug) {
  // PartialMatch is enough because the pattern carries its own anchors.
  if (!re2::RE2::PartialMatch(slug, slugRE())) return std::unexpected(errInvalidSlug);
  // The pattern admits ASCII only, so ASCII lower-casing is complete.
  const std::string lower = text::asciiLowered(slug);
  if (std::ranges::find(reservedSlugs, lower) != reservedSlugs.end()) {
    return std::unexpected(errReservedSlug);
  }
  return {};
}

}  // namespace vorlane
