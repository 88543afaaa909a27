// How the connection treats a request's body, decided once the header is in and the route is
// known: serve at once, refuse unread, buffer, stream to the handler or read and drop; the byte
// limit; whether to say "100 Continue" first. Also the time a body (or an answer) is allowed, and
// whether a body arrives in a content coding that routes cannot read.
//
// Used by the server's sessions (http/server.cpp) on the connection's I/O thread. Pure; safe on
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/headers.h"
#include "http/router.h"

namespace vorlane::http {

// What the parser knows about the body when the header is complete.
struct BodyFacts {
  bool complete = false;  // the message has no body (the parser is already done)
  std::optional<uint64_t> contentLength;
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string_view expect;  // the Expect field, empty when absent
};

struct BodyPlan {
  enum class Read {
    kNone,     // no body: serve now
    kRefuse,   // the announced length exceeds the limit: serve without reading a byte of it;
               // the connection closes after the answer and lingers over the unread bytes
    kBuffer,   // read it whole into Request::body, then serve; while it arrives it is spooled
               // like a streamed one, so an unfinished body costs little memory
    kStream,   // spool it whole (memory, then a temporary file), then serve; the handler pulls it
               // through Request::bodyStream
    kDiscard,  // read and drop it, then serve (the request found no route)
  };
  Read read = Read::kNone;
  // Body bytes the parser accepts (chunked bodies are counted as they arrive): the route's limit,
  // or the server's discard limit for a request without a route.
  uint64_t limit = 0;
  // Write "HTTP/1.1 100 Continue" before reading: an HTTP/1.1 client asked to be told.
  bool sendContinue = false;
  // A body over the limit is the handler's to refuse (Request::bodyTooLarge); false without a
  // route, whose 404 or 405 answer does not depend on the body.
  bool reportTooLarge = false;
};

// The plan for a request that `routed` to a handler with body policy `policy` (ignored when not
// routed: such a body is dropped, up to `discardLimit` bytes). Never fails; a negative limit in
// `policy` counts as 0.
BodyPlan planBody(const BodyFacts& facts, bool routed, const BodyPolicy& policy,
                  size_t discardLimit);

// How long after its start a transfer that has moved `bytes` so far may run: `grace` plus
// `bytes` / `minRate` seconds (no such bound when `minRate` is 0), and never beyond `whole`
// (none when zero or negative). None when neither bounds it. `bytes` counts at most 2^40.
std::optional<std::chrono::microseconds> transferAllowance(
    std::chrono::milliseconds grace, uint64_t minRate, uint64_t bytes,
    std::chrono::milliseconds whole = std::chrono::milliseconds(0));

// Whether `headers` say the body is in a content coding other than identity: any element of any
// Content-Encoding line (a comma list, empty elements ignored) that is not "identity" in any
// case. Routes read bodies as sent, so such a body would be stored as its coded bytes.
bool codedBody(const Headers& headers);

}  // namespace vorlane::http
