// Entity tags: making them from bytes and evaluating If-None-Match against them.
//
// Used by handlers that tag their answers, by the static file server and by the answer-encoding
// middleware, which turns a matching request into 304. A tag is a strong, quoted tag such as
// "c.abc123.1700000000"; an answer sent with a content coding is another representation and
// carries the same tag with "-gz" or "-br" added inside the quotes. A request matches only the
// tag of the representation it would be sent now (RFC 9110 13.1.2), so a cache that keeps one
// copy per Accept-Encoding (as "Vary: Accept-Encoding" asks) revalidates each copy with its own
// tag and the 304 names exactly the copy it validates. Pure functions; no shared state.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::http {

// Sixteen lower-case hex digits of a 64-bit hash of `bytes`: the same on every run of the same
// build, so tags made from it survive restarts. Not collision resistant against a chosen input;
// tags name versions of one resource, and a collision only serves a stale copy to the one who
// crafted it.
std::string contentHash(std::string_view bytes);

// `tag` (quoted) with `suffix` added before its closing quote; `tag` unchanged when `suffix` is
// empty or `tag` is not quoted.
std::string tagWithSuffix(std::string_view tag, std::string_view suffix);

// Whether an If-None-Match value (several header lines joined with ",") matches the answer's
// strong tag `tag`: "*" matches any tag; otherwise the list is read as entity tags compared
// weakly, as If-None-Match asks (a "W/" prefix is ignored, the opaque parts must be equal). An
// element that is not a well-formed entity tag ends the reading: what came before it still
// counts, nothing after it does.
bool ifNoneMatchMatches(std::string_view header, std::string_view tag);

}  // namespace vorlane::http
