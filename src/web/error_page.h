// Error answers of the page routes as pages a browser shows: a missing, expired or refused paste
// or can, or an unknown page path, answered with its usual status but as a styled page with a
// way back, to clients whose Accept names text/html. Every other client (curl's "*/*", scripts,
// the terminal) gets the handler's own answer untouched.
//
// Used by the route table around the page routes. The wrapped handler and the template set are
// immutable and shared; each call works on its own request and answer, so any number of threads
// may run it at once.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "http/request.h"
#include "http/router.h"
#include "storage/store.h"
#include "web/templates.h"

namespace vorlane {

// Whether an Accept field value (its lines joined by commas; none: absent) names text/html with
// a non-zero weight. Wildcards ("*/*", "text/*") do not count: they are what non-browser clients
// send, and a browser always names text/html when it navigates.
bool acceptsHtml(const std::optional<std::string>& accept);

// The data of "error.html" for an error answer of `status` whose plain message was `message`
// (the text or JSON error the handler wrote): a heading and an explanation chosen by the two and,
// for a 404 of a paste or can whose deleted row is still kept, by why it went (`gone`). `can`: the
// address names a can whatever the message says.
PageData errorPageData(int status, std::string_view message,
                       std::optional<GoneReason> gone = std::nullopt, bool can = false);

// Why the paste (or, with `can`, the can) named `id` went; none when nothing says (a store
// failure included: the page then says what a missing link's says).
using GoneLookup = std::function<std::optional<GoneReason>(std::string_view id, bool can)>;

// `h`, with its 401, 403 and 404 answers that are not already HTML replaced, for clients
// that accept HTML, by "error.html" of `ui` with the same status, the set's policy and
// "Cache-Control: no-cache" (a cache asks again each time, so it hands neither the page to a
// client that wants the plain answer nor the plain answer, which stays as it was, to a browser;
// no-store would also keep the page out of the browser's back-forward cache), in the coding the
// client prefers. Both forms of such an answer carry "Accept" in Vary (joined with the handler's
// own Vary values into one line). `ui` must outlive the handler. A 404 of a route with an "id"
// that is not an expiry's asks `gone` (when set) why that paste or can went, only for a client
// that gets the page: one indexed read, on a path the lookup limit already bounds per client.
http::Handler withErrorPages(const WebUI& ui, http::Handler h, GoneLookup gone = {});

}  // namespace vorlane
