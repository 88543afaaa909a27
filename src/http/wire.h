// The response head as it goes on the wire: status line, header fields and the framing of one
// buffered answer (Connection, Date, Content-Length), decided from the answer and from what the
// connection knows about the request.
//
// Used by the server's sessions (http/server.cpp), once per answer on the connection's I/O thread.
// Pure functions, except that `httpDate` caches its text per thread; safe on any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace vorlane::http {

// What the connection knows about the request an answer belongs to.
struct Framing {
  int version = 11;          // the request's HTTP version: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;     // the connection stays open after this answer
  bool headRequest = false;  // the request's method is HEAD
};

// Whether an answer with `status` has a body and a Content-Length at all: not for 1xx, 204, 304.
constexpr bool statusHasBody(int status) {
  return status != 204 && status != 304 && !(status >= 100 && status < 200);
}

// Whether the body's bytes follow the head: never for HEAD or a bodyless status, and there is
// nothing to send for an empty body.
constexpr bool bodyOnWire(int status, const Framing& framing, size_t bodySize) {
  return !framing.headRequest && statusHasBody(status) && bodySize > 0;
}

// Appends the head of an answer with `status`, the handler's `fields` and a body of `bodySize`
// bytes to `out`, blank line included:
//  - "HTTP/1.1 <status> <reason phrase>";
//  - `fields` sorted by name, lines of one name in the order added, each value with CR, LF and
//    NUL turned into spaces so that no value starts a field of its own; the handler's
//    Content-Length, Connection and Transfer-Encoding lines are not copied (the server frames);
//  - "Connection: close" when the connection closes after the answer, "Connection: keep-alive"
//    when an HTTP/1.0 connection stays open (HTTP/1.0 closes unless told otherwise);
//  - "Date: `date`" unless `fields` hold a Date;
//  - "Content-Length: <bodySize>" unless the status is bodyless; an empty answer to HEAD whose
//    handler set a Content-Length announces that value (the length its GET would have).
// Never fails. `date` must be an HTTP date (see `httpDate`).
void appendResponseHead(std::string& out, int status, const Headers& fields, size_t bodySize,
                        const Framing& framing, std::string_view date);

// `t` as an HTTP date: "Sun, 20 Dec 2026 06:19:17 GMT".
std::string formatHttpDate(std::time_t t);

// The current second as an HTTP date, formatted at most once a second per thread. The reference
// is valid until the calling thread's next call.
const std::string& httpDate();

}  // namespace vorlane::http
