// The two middlewares every request passes: recovery from handler failures and the request
// deadline. Stateless; safe on any thread.
#pragma once

#include <chrono>

#include "http/router.h"

namespace vorlane::http {

// Contains anything thrown below it: logs the exception and a stack trace on standard error and,
// unless the request's Connection header is exactly "Upgrade", answers 500 when nothing was
// written yet. What was already written stands. The server keeps serving.
Middleware recoverer();

// Gives the request a deadline `limit` from now. Handlers are not interrupted; when one returns
// after the deadline without having written anything, the answer is 504.
Middleware timeout(std::chrono::steady_clock::duration limit);

}  // namespace vorlane::http
