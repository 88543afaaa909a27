// The two middlewares every request passes: recovery from handler failures and the request
// deadline. The HTTP layer keeps no log of its own: what they have to report goes to a reporter
// the service supplies. Stateless apart from the reporter; safe on any thread when the reporter
// is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace vorlane::http {

// Receives one report (possibly several lines) per event; called on handler threads, maybe on
// many at once.
using Reporter = std::function<void(std::string_view message)>;

// Writes a request id (Request::id) as the service's other logs do, so a report can be matched
// with the request's access-log line. Empty: the decimal number.
using RequestIdFormatter = std::function<std::string(uint64_t id)>;

// Reports name the request by its method and path (never the query, which may hold secrets) and
// its id.

// Contains anything thrown below it: reports the exception and a stack trace to `report` and,
// unless the request's Connection header is exactly "Upgrade", answers 500 when nothing was
// written yet. What was already written stands. The server keeps serving.
Middleware recoverer(Reporter report, RequestIdFormatter formatId = {});

// Gives the request a deadline `limit` from now. Handlers are not interrupted; when one returns
// after the deadline without having written anything, the answer is 504, reported to `report`.
// One that had written already keeps its answer, and the 504 it could not get is reported.
Middleware timeout(std::chrono::steady_clock::duration limit, Reporter report,
                   RequestIdFormatter formatId = {});

}  // namespace vorlane::http
