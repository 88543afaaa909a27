// What every delete endpoint (pastes and cans, soft and at once) reads from its request: the
// deletion token, from the X-Deletion-Token header or the `token` query parameter. The header
// keeps the token out of the request line, which proxies and their logs record.
//
// Pure functions of the request; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace vorlane {

// The token the request presents: the header's value when it is given and not empty, else the
// query's first `token`. Given in both places with different values, or in several header
// fields that differ, it is refused (400 "token given twice with different values"): no guess
// at which was meant. With no token at all: 400 "token required". A refusal is answered on `w`
// and none is returned. The view points into `r`.
std::optional<std::string_view> presentedDeletionToken(http::ResponseWriter& w,
                                                       const http::Request& r);

}  // namespace vorlane
