#include "service/access.h"

#include "http/reply.h"
#include "service/json_answer.h"
#include "service/unlock_cookie.h"
#include "storage/password.h"

namespace vorlane {

std::string_view presentedPassword(const http::Request& r) {
  std::string_view h = r.headers.value("X-Paste-Password");
  return h.empty() ? r.query.get("password") : h;
}

std::string_view headerPassword(const http::Request& r) {
  return r.headers.value("X-Paste-Password");
}

Access checkAccess(const std::optional<std::string>& passwordHash, std::string_view presented) {
  if (!passwordHash) return Access::kOpen;
  if (presented.empty()) return Access::kDenied;
  auto ok = verifyPassword(*passwordHash, presented);
  if (!ok) return Access::kBusy;
  return *ok ? Access::kOpen : Access::kDenied;
}

void writePasswordBusy(http::ResponseWriter& w) {
  w.header().set("Retry-After", std::to_string(kPasswordBusyRetryAfterSecs));
  writeErr(w, 503, kPasswordBusy);
}

void writePlainPasswordBusy(http::ResponseWriter& w) {
  w.header().set("Retry-After", std::to_string(kPasswordBusyRetryAfterSecs));
  http::writePlainError(w, 503, kPasswordBusy);
}

Opening openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                       std::string_view recordId, const http::Request& r) {
  return openWithLimits(l, passwordHash, recordId, r, presentedPassword(r));
}

Opening openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                       std::string_view recordId, const http::Request& r,
                       std::string_view presented) {
  if (!passwordHash) return {Opened::kOpen};
  if (presented.empty()) return {Opened::kRefused};
  if (auto wait = passwordWait(l, recordId, r)) return {Opened::kLimited, *wait};
  switch (checkAccess(passwordHash, presented)) {
    case Access::kOpen:
      return {Opened::kOpen};
    case Access::kBusy:
      return {Opened::kBusy};
    case Access::kDenied:
      break;
  }
  chargeWrongPassword(l, recordId, r);
  return {Opened::kRefused};
}

Opening openReadWithLimits(limiter& l, const PasteRow& row, const http::Request& r,
                           std::string_view presented, int64_t now) {
  if (!row.PasswordHash) return {Opened::kOpen};
  if (hasUnlockCookie(r.headers, row.ID, now)) return {Opened::kOpen};
  if (row.CanID && hasUnlockCookie(r.headers, *row.CanID, now)) return {Opened::kOpen};
  const std::string_view record = row.CanID ? std::string_view(*row.CanID) : row.ID;
  return openWithLimits(l, row.PasswordHash, record, r, presented);
}

bool writeUnopened(http::ResponseWriter& w, const Opening& o, UnopenedAs as) {
  const bool plain = as == UnopenedAs::kPlain;
  switch (o.verdict) {
    case Opened::kOpen:
      return false;
    case Opened::kLimited:
      writeRateLimited(w, o.retryAfter);
      break;
    case Opened::kRefused:
      if (plain) {
        http::writePlainError(w, 401, "password required");
      } else {
        writeErr(w, 401, "password required");
      }
      break;
    case Opened::kBusy:
      if (plain) {
        writePlainPasswordBusy(w);
      } else {
        writePasswordBusy(w);
      }
      break;
  }
  return true;
}

}  // namespace vorlane
