#include "api/access.h"

#include "storage/password.h"

namespace vorlane {

std::string_view presentedPassword(const http::Request& r) {
  std::string_view h = r.headers.value("X-Paste-Password");
  return h.empty() ? r.query.get("password") : h;
}

bool acceptsPassword(const std::optional<std::string>& passwordHash, std::string_view presented) {
  if (!passwordHash) return true;
  return !presented.empty() && checkPassword(*passwordHash, presented);
}

}  // namespace vorlane
