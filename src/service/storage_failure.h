// How handlers answer a store call that failed, and the log line every such failure leaves.
//
// An engine that cannot serve (Error::Kind::kUnavailable: a full disk, a read-only or corrupt
// file, an I/O error, a lock held past the busy timeout) is not the client's doing and may pass:
// it is answered 503 with Retry-After on every path. Any other store failure keeps the answer its
// path has always given ("db error", or a lookup read as not found). Either way one line names
// the route, the status and the engine's text; never the request's body, query or headers, so
// passwords and tokens stay out of the log. Nothing is logged on success.
//
// Used by the API and page handler groups. Stateless; logLine writes each line atomically.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace vorlane {

// Seconds a client is asked to wait after a 503 for an unavailable database. The engine has
// already waited its 5-second busy timeout, so a lock is likely free again by then; a full disk
// or a read-only file needs an operator, and clients retrying every few seconds cost little.
inline constexpr int kStorageRetryAfterSecs = 5;

// Logs a failed store call on `route` ("GET /api/pastes/{id}", a fixed name, never request text)
// answered with `status`: "storage failure: <route>: answered <status>: <error text>".
void logStoreFailure(std::string_view route, int status, const Error& e);

// Answers a failed store call in JSON and logs it: 503 {"error":"storage unavailable"} with
// Retry-After when the engine is unavailable, else `status` with {"error": msg}.
void writeStoreErr(http::ResponseWriter& w, std::string_view route, const Error& e, int status,
                   std::string_view msg);

// The same for the plain-text answers of the raw path and the pages.
void writePlainStoreErr(http::ResponseWriter& w, std::string_view route, const Error& e, int status,
                        std::string_view msg);

}  // namespace vorlane
