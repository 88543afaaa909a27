// Small answers that the HTTP layer knows how to write: plain-text errors and redirects.
// Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace vorlane::http {

// Status `status`, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// any Content-Length set before removed, and `msg` followed by one line feed as the body.
void writePlainError(ResponseWriter& w, int status, std::string_view msg);

// Redirects to `url` with `status`. A relative `url` is resolved against the request's path and
// the result's path is cleaned (dot segments and repeated slashes removed, a trailing slash
// kept). GET and HEAD answers without a Content-Type get a short HTML body linking the target
// and naming the status by its reason phrase.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Lexical path cleaning: the shortest path equivalent to `p` ("/a/./b/../c//" -> "/a/c"); "."
// for an empty relative result, "/" for an empty rooted one.
std::string cleanPath(std::string_view p);

}  // namespace vorlane::http
