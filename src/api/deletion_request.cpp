#include "api/deletion_request.h"

#include "service/json_answer.h"

namespace vorlane {

std::optional<std::string_view> presentedDeletionToken(http::ResponseWriter& w,
                                                       const http::Request& r) {
  std::string_view header;
  for (std::string_view v : r.headers.values("X-Deletion-Token")) {
    if (v.empty()) continue;
    if (!header.empty() && v != header) {
      writeErr(w, 400, "token given twice with different values");
      return std::nullopt;
    }
    header = v;
  }
  const std::string_view query = r.query.get("token");
  if (!header.empty() && !query.empty() && header != query) {
    writeErr(w, 400, "token given twice with different values");
    return std::nullopt;
  }
  const std::string_view token = header.empty() ? query : header;
  if (token.empty()) {
    writeErr(w, 400, "token required");
    return std::nullopt;
  }
  return token;
}

}  // namespace vorlane
