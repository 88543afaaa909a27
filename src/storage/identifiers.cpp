#include "storage/identifiers.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vorlane {

const re2::RE2& slugRE() {
  static const re2::RE2* const re = new re2::RE2("^[a-zA-Z0-9][a-zA-Z0-9-_]{0,63}$");
  return *re;
}

std::expected<std::size_t, Error> cryptorandRead(std::span<unsigned char> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // Flags 0: blocks only until the kernel pool is first initialised, then never.
    ssize_t n = getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(fmt::format("random source failed: getrandom: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string genSlug(std::size_t n) {
  std::string out(n, '\0');
  (void)cryptorandRead({reinterpret_cast<unsigned char*>(out.data()), n});
  for (char& c : out) c = slugAlphabet[static_cast<unsigned char>(c) % slugAlphabet.size()];
  return out;
}

std::expected<void, Error> ValidateCustomSlug(std::string_view slug) {
  if (!re2::RE2::PartialMatch(slug, slugRE())) return std::unexpected(errInvalidSlug);
  // The pattern admits ASCII only, so ASCII lower-casing is complete.
  std::string lower(slug);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::ranges::find(reservedSlugs, lower) != reservedSlugs.end()) {
    return std::unexpected(errReservedSlug);
  }
  return {};
}

}  // namespace vorlane
