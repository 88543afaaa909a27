#include "http/router.h"

#include <algorithm>
#include <array>

namespace vorlane::http {
namespace {

constexpr std::array<std::string_view, 10> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "QUERY", "TRACE"};

// Needs a path starting with "/". The views point into path, and empty segments are kept: "/"
// gives one empty segment, "/raw/" gives "raw" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

bool isKnownMethod(std::string_view method) {
  return std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end();
}

Router::Router()
    : notFound_(
          std::make_shared<Handler>([](ResponseWriter& w, Request&) { w.writeHeader(404); })) {}

std::vector<Router::Segment> Router::parsePattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (std::string_view s : splitPath(pattern)) {
    if (s == "*") {
      out.push_back({Segment::Kind::kCatchAll, "*"});
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      out.push_back({Segment::Kind::kParam, std::string(s.substr(1, s.size() - 2))});
    } else {
      out.push_back({Segment::Kind::kFixed, std::string(s)});
    }
  }
  return out;
}

void Router::insert(Route r) {
  // Read before the insertion, so it is also the index of the name pushed next; both containers
  // must grow together.
  r.order = routes_.size();
  fullPatterns_.push_back(prefix_ + r.pattern);
  // Priority: segment by segment, fixed before parameter before catch-all; a mount point is a
  // fixed prefix followed by an implicit catch-all. Equal shapes keep registration order.
  auto key = [](const Route& x) {
    std::vector<int> k;
    for (const auto& s : x.segments) k.push_back(static_cast<int>(s.kind));
    if (x.sub) k.push_back(static_cast<int>(Segment::Kind::kCatchAll));
    return k;
  };
  auto kr = key(r);
  auto pos =
      std::upper_bound(routes_.begin(), routes_.end(), kr,
                       [&](const std::vector<int>& k, const Route& x) { return k < key(x); });
  routes_.insert(pos, std::move(r));
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h, BodyPolicy body,
                    RunOn runOn) {
  Route r;
  r.method = std::string(method);
  r.segments = parsePattern(pattern);
  r.pattern = std::string(pattern);
  r.handler = std::move(h);
  r.body = body;
  r.runOn = runOn;
  insert(std::move(r));
}

void Router::mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  sub->notFound_ = notFound_;
  Route r;
  r.segments = parsePattern(prefix);
  r.pattern = std::string(prefix);
  // Renames the routes sub already has; those added later take the prefix in insert.
  sub->setPrefix(prefix_ + r.pattern);
  r.sub = sub;
  mounted_.push_back(sub);
  insert(std::move(r));
}

void Router::setPrefix(std::string prefix) {
  prefix_ = std::move(prefix);
  for (const Route& route : routes_) {
    // routes_ is sorted by priority, so the name is found by order, not by position.
    fullPatterns_[route.order] = prefix_ + route.pattern;
    if (route.sub) route.sub->setPrefix(fullPatterns_[route.order]);
  }
}

void Router::notFound(Handler h) {
  *notFound_ = std::move(h);
  for (auto& m : mounted_) m->notFound_ = notFound_;
}

// params may be partly filled when this returns false, so the caller passes a fresh vector for
// each route.
bool Router::match(const Route& route, const std::vector<std::string_view>& segs,
                   std::vector<std::pair<std::string, std::string>>* params, std::string* subPath) {
  const auto& pat = route.segments;
  size_t n = pat.size();
  for (size_t i = 0; i < n; ++i) {
    const Segment& p = pat[i];
    if (p.kind == Segment::Kind::kCatchAll) {
      if (segs.size() < i + 1) return false;
      if (params) {
        // The rest of the path, slashes included.
        const char* begin = segs[i].data();
        const char* end = segs.back().data() + segs.back().size();
        // Works because the segments are views into one string: from "a" to the end of "b.css" is
        // "a/b.css".
        params->emplace_back("*", std::string(begin, end));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (p.kind == Segment::Kind::kFixed) {
      if (segs[i] != p.text) return false;
    } else {
      if (segs[i].empty()) return false;
      if (params) params->emplace_back(p.text, std::string(segs[i]));
    }
  }
  if (route.sub) {
    // With a mount at "/api", both "/api" and "/api/" become "/", and "/api/pastes" becomes
    // "/pastes".
    if (segs.size() == n) {
      if (subPath) *subPath = "/";
      return true;
    }
    if (subPath) {
      const char* begin = segs[n].data();
      const char* end = segs.back().data() + segs.back().size();
      *subPath = "/" + std::string(begin, end);
    }
    return true;
  }
  return segs.size() == n;
}

Router::Resolution Router::resolve(std::string_view method, std::string_view routePath) const {
  Resolution res;
  if (!isKnownMethod(method)) {
    res.kind = Resolution::Kind::kMethodNotAllowed;
    return res;
  }
  if (routePath.empty()) routePath = "/";
  if (routePath.front() != '/') {
    res.handler = notFound_.get();
    return res;
  }
  std::vector<std::string_view> segs = splitPath(routePath);
  std::vector<std::string> allow;
  bool anyMatch = false;
  for (const Route& route : routes_) {
    std::string subPath;
    std::vector<std::pair<std::string, std::string>> params;
    if (!match(route, segs, &params, &subPath)) continue;
    anyMatch = true;
    if (route.sub) {
      Resolution inner = route.sub->resolve(method, subPath);
      for (auto& p : params) inner.params.insert(inner.params.begin(), std::move(p));
      return inner;
    }
    if (route.method.empty() || route.method == method ||
        (method == "HEAD" && route.method == "GET")) {
      res.kind = Resolution::Kind::kFound;
      res.handler = &route.handler;
      res.params = std::move(params);
      res.body = route.body;
      res.runOn = route.runOn;
      res.route = fullPatterns_[route.order];
      return res;
    }
    allow.push_back(route.method);
    if (route.method == "GET") allow.emplace_back("HEAD");
  }
  if (anyMatch) {
    res.kind = Resolution::Kind::kMethodNotAllowed;
    res.allow = std::move(allow);
    return res;
  }
  res.handler = notFound_.get();
  return res;
}

void Router::use(Middleware m) { middlewares_.push_back(std::move(m)); }

// Calls middleware i with a next that resumes at i + 1; past the end, last runs. The step and last
// live on the stack, so next is usable only until the middleware returns, and one that does not
// call it ends the chain there.
void Router::runChain(size_t i, ResponseWriter& w, Request& r, const Handler& last) const {
  if (i == middlewares_.size()) {
    last(w, r);
    return;
  }
  // One pointer captured, so the std::function keeps it inline: no allocation per request.
  struct Step {
    const Router* router;
    size_t next;
    const Handler* last;
  } step{this, i + 1, &last};
  Handler next = [s = &step](ResponseWriter& w2, Request& r2) {
    s->router->runChain(s->next, w2, r2, *s->last);
  };
  middlewares_[i](w, r, next);
}

void Router::serve(ResponseWriter& w, Request& r, const Resolution& res) const {
  Handler last = [&res](ResponseWriter& w2, Request& r2) {
    if (res.kind == Resolution::Kind::kMethodNotAllowed) {
      writeMethodNotAllowed(w2, res.allow);
    } else {
      (*res.handler)(w2, r2);
    }
  };
  runChain(0, w, r, last);
}

void Router::writeMethodNotAllowed(ResponseWriter& w, const std::vector<std::string>& allow) {
  // Added before writeHeader, which snapshots the headers; later ones would not be sent.
  for (const auto& m : allow) w.header().add("Allow", m);
  w.writeHeader(405);
}

}  // namespace vorlane::http
