// Method-and-path routing with fixed segments, `{name}` parameters, a trailing `/*` catch-all and
// mounted sub-routers.
//
// Matching rules, as clients see them:
//  - a parameter matches one non-empty segment; `/*` matches the rest of the path, possibly empty;
//  - at each segment fixed text is tried before a parameter, and a parameter before a catch-all;
//    when the best route for the path lacks the request's method, the next matching route is
//    tried, so a fixed route never hides a parameter route for other methods;
//  - a route for GET also serves HEAD, on its thread and with its body policy, unless a route
//    for HEAD matches first: the handler runs as for GET (Request::isHead tells it, so it can
//    skip what a read changes) and the server sends the head of its answer alone;
//  - when routes match the path but none has the method, the answer is 405 with one Allow line
//    per method of each matching route (a method may repeat; a GET route names GET and HEAD);
//    a method outside the ten known ones gets 405 with no Allow at all, whatever the path;
//  - when no route matches, the not-found handler answers; a mounted router shares its parent's.
//
// Built once at start, then read-only: `resolve` may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace vorlane::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Code that runs around the rest of the chain; it calls `next` to go on.
using Middleware = std::function<void(ResponseWriter&, Request&, const Handler& next)>;

// How the server reads the body of a request before its handler runs.
struct BodyPolicy {
  enum class Mode {
    kBuffered,  // read whole into Request::body, up to `limit` bytes
    kStream,    // handed to the handler through Request::bodyStream, up to `limit` bytes; held
                // in a temporary file beyond 256 KiB, so it never sits in memory whole
  };
  Mode mode = Mode::kBuffered;
  int64_t limit = 64 * 1024;
  // Runs on the I/O thread once the header is in and before a byte of the body is read, for a
  // refusal that must not wait for the body (a rate limit on uploads). It must be cheap and never
  // block. Writing an answer refuses the request: the body is not read, the answer goes out and
  // the connection closes. Empty: nothing to check.
  Handler admit;
};

// Where a route's handler runs. A handler on the I/O thread saves the hand-off to a worker and
// back (two thread wake-ups, most of a cheap read's cost), but holds every other connection of
// that thread while it runs: it must be short and never block on a write, a password derivation
// or a body. It sees Request::onIoThread and, when a request turns out to need more, calls
// ResponseWriter::handOff() before doing anything, and the request runs again on a worker.
enum class RunOn { kWorker, kIoThread };

// The ten methods a route may name.
bool isKnownMethod(std::string_view method);

class Router {
 public:
  // The outcome of routing one request, decided from the method and path alone, before the body
  // is read.
  struct Resolution {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    // The route's handler (kFound) or the not-found handler (kNotFound); null for 405.
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    BodyPolicy body;
    RunOn runOn = RunOn::kWorker;
    std::vector<std::string> allow;  // kMethodNotAllowed: one entry per Allow line
    // kFound: the pattern of the route as the whole tree sees it, mount prefixes included
    // ("/api/pastes/{id}"); empty otherwise. Owned by the router, so it lives as long as it.
    std::string_view route;
  };

  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `h` for `method` on `pattern` ("" as the method: every known method). Patterns
  // begin with "/"; "{name}" segments are parameters; a final "*" segment is a catch-all whose
  // text is the parameter "*".
  void handle(std::string_view method, std::string_view pattern, Handler h, BodyPolicy body = {},
              RunOn runOn = RunOn::kWorker);
  // Serves `prefix` and everything below it by `sub`, which sees the path with `prefix` removed
  // ("/" for the prefix itself).
  void mount(std::string_view prefix, std::shared_ptr<Router> sub);
  // Sets the answer for unmatched paths, here and in every mounted router.
  void notFound(Handler h);

  // Picks the handler for `method` and `routePath` (the path to match: the raw path when its
  // escaping differs from the standard one, else the decoded path).
  Resolution resolve(std::string_view method, std::string_view routePath) const;

  // Adds a middleware around everything this router serves (404 and 405 answers included);
  // the first added is the outermost.
  void use(Middleware m);
  // Serves a request resolved by `resolve`: the middlewares, then the chosen handler (or the 405
  // answer). `r.params` must already hold the resolution's parameters.
  void serve(ResponseWriter& w, Request& r, const Resolution& res) const;

  // The 405 answer: empty body, one Allow line per entry.
  static void writeMethodNotAllowed(ResponseWriter& w, const std::vector<std::string>& allow);

 private:
  struct Segment {
    enum class Kind { kFixed = 0, kParam = 1, kCatchAll = 2 };
    Kind kind;
    std::string text;  // fixed text, or the parameter's name
  };
  struct Route {
    std::string method;  // empty: any known method
    std::vector<Segment> segments;
    std::string pattern;  // as registered, below this router's own mount prefix
    Handler handler;
    BodyPolicy body;
    RunOn runOn = RunOn::kWorker;
    std::shared_ptr<Router> sub;  // set for mount points
    size_t order = 0;             // registration order, the last tie-break
  };

  static std::vector<Segment> parsePattern(std::string_view pattern);
  static bool match(const Route& route, const std::vector<std::string_view>& segs,
                    std::vector<std::pair<std::string, std::string>>* params, std::string* subPath);
  void insert(Route r);
  // Sets the prefix under which this router is mounted and renames its routes (and those of
  // routers mounted in it) to match.
  void setPrefix(std::string prefix);
  void runChain(size_t i, ResponseWriter& w, Request& r, const Handler& last) const;

  std::vector<Route> routes_;  // kept in matching priority order
  std::shared_ptr<Handler> notFound_;
  std::vector<std::shared_ptr<Router>> mounted_;
  std::vector<Middleware> middlewares_;
  std::string prefix_;  // where this router is mounted in the whole tree; empty at the root
  // The full patterns of routes_, by `order`; a deque, so views into it stay valid as it grows.
  std::deque<std::string> fullPatterns_;
};

}  // namespace vorlane::http
