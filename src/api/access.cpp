#include "api/access.h"

namespace vorlane {

std::string_view presentedPassword(const http::Request& r) {
  std::string_view h = r.headers.value("X-Paste-Password");
  return h.empty() ? r.query.get("password") : h;
}

}  // namespace vorlane
