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

Access openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                      std::string_view recordId, const http::Request& r) {
  if (!passwordHash) return {Opened::kOpen};
  std::string_view presented = presentedPassword(r);
  if (presented.empty()) return {Opened::kRefused};
  if (auto wait = passwordWait(l, recordId, r)) return {Opened::kLimited, *wait};
  if (checkPassword(*passwordHash, presented)) return {Opened::kOpen};
  chargeWrongPassword(l, recordId, r);
  return {Opened::kRefused};
}

}  // namespace vorlane
