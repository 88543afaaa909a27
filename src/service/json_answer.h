// The writers through which every JSON answer of the API goes.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/response.h"
#include "json/writer.h"

namespace vorlane {

// Writes one JSON answer: Content-Type "application/json", the status, then `v` encoded compactly
// with one trailing newline, in one write.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);
// The body writeJSON writes for `v`, for an answer kept and written again (writeJSONBody).
std::string jsonBody(const json::Value& v);
// Writes a 200 JSON answer of `body`, made by jsonBody, shared rather than copied.
void writeJSONBody(http::ResponseWriter& w, std::shared_ptr<const std::string> body);

// Writes {"error": msg} with `status` through writeJSON.
void writeErr(http::ResponseWriter& w, int status, std::string_view msg);

// The status of an answer that refuses a request by the kind of its error: 400 for invalid input,
// 413 for input over a limit, 503 when the database engine cannot serve
// (service/storage_failure.h), 500 for the database and everything else that is not the caller's
// fault.
constexpr int statusFor(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kInvalid:
      return 400;
    case Error::Kind::kTooLarge:
      return 413;
    case Error::Kind::kUnavailable:
      return 503;
    case Error::Kind::kDatabase:
    case Error::Kind::kInternal:
      break;
  }
  return 500;
}

// An optional text column as JSON: the text, or null when the column is NULL.
json::Value nullStrPtr(const std::optional<std::string>& s);

}  // namespace vorlane
