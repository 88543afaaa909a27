// Reason phrases of HTTP status codes: the one table behind every status line the server writes
// and every redirect body that names its status.
//
// Used by the wire format (http/wire.h) and by redirects (http/reply.h). Pure; safe on any thread.
#pragma once

#include <string_view>

namespace vorlane::http {

// The reason phrase of `status` ("Not Found"), or the empty text for a code the table does not
// know; the status line then ends in "<code> " with nothing after the space.
std::string_view reasonPhrase(int status);

}  // namespace vorlane::http
