// The plain-text error answer of pages, raw views and static files.
//
// Used by page handlers and the static file server. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "http/response.h"

namespace vorlane::http {

// Answers `status` with the body `msg` and one line feed: drops any Content-Length set earlier,
// sets Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff". When the
// status was already fixed, only the message line is appended.
void writePlainError(ResponseWriter& w, int status, std::string_view msg);

}  // namespace vorlane::http
