#include "service/storage_failure.h"

#include <fmt/format.h>

#include "base/log.h"
#include "http/reply.h"
#include "service/json_answer.h"
#include "text/log_text.h"

namespace vorlane {
namespace {

constexpr std::string_view kUnavailableMessage = "storage unavailable";

// The status actually answered, after logging the failure with it.
int answerStatus(http::ResponseWriter& w, std::string_view route, const Error& e, int status) {
  if (e.kind == Error::Kind::kUnavailable) {
    status = statusFor(e.kind);
    w.header().set("Retry-After", fmt::format("{}", kStorageRetryAfterSecs));
  }
  logStoreFailure(route, status, e);
  return status;
}

}  // namespace

void logStoreFailure(std::string_view route, int status, const Error& e) {
  // The engine's message may quote what the client sent (a value in a constraint's text).
  logf("storage failure: {}: answered {}: {}", route, status, text::forLog(e.message, 512));
}

void writeStoreErr(http::ResponseWriter& w, std::string_view route, const Error& e, int status,
                   std::string_view msg) {
  const int answered = answerStatus(w, route, e, status);
  writeErr(w, answered, e.kind == Error::Kind::kUnavailable ? kUnavailableMessage : msg);
}

void writePlainStoreErr(http::ResponseWriter& w, std::string_view route, const Error& e, int status,
                        std::string_view msg) {
  const int answered = answerStatus(w, route, e, status);
  http::writePlainError(w, answered,
                        e.kind == Error::Kind::kUnavailable ? kUnavailableMessage : msg);
}

}  // namespace vorlane
