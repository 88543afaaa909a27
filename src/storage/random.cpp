#include "storage/random.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vorlane {

std::expected<void, Error> fillRandom(std::span<unsigned char> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // Flags 0: blocks only until the kernel pool is first initialised, then never.
    ssize_t n = getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::internal(fmt::format("getrandom: {}", std::strerror(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, Error> cryptorandRead(std::span<unsigned char> b) {
  if (auto r = fillRandom(b); !r) fatal("random source failed: " + r.error().message);
  return b.size();
}

}  // namespace vorlane
