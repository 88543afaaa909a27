// libFuzzer target for request-target parsing and route matching.
//
// Input: byte 0 picks the method (the ten known ones, a lower-case one, an unknown one), the rest
// is the request target. The target goes through parseTarget, whose parts must agree with each
// other; its route path is resolved by a router shaped like the service's plus routes that
// overlap on purpose. The outcome must equal that of a slow, plain reading of the matching rules
// (every route tried against the whole path, the best by segment kinds, fall-through on a
// missing method, one Allow entry per matching route), and a found route's pattern filled with
// the returned parameters must give back the path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "http/target.h"

namespace {

using vorlane::http::Request;
using vorlane::http::ResponseWriter;
using vorlane::http::Router;

[[noreturn]] void fail() { std::abort(); }
void check(bool ok) {
  if (!ok) fail();
}

constexpr std::string_view kMethods[] = {"GET",     "POST",  "DELETE",  "PUT",   "HEAD", "PATCH",
                                         "OPTIONS", "TRACE", "CONNECT", "QUERY", "get",  "BREW"};

struct RouteRow {
  const char* method;
  const char* pattern;
};

// The mounted router's routes, then the root's. Names are "api:" or "root:" plus the index.
constexpr RouteRow kApi[] = {
    {"POST", "/pastes"},
    {"GET", "/pastes/{id}"},
    {"DELETE", "/pastes/{id}"},
    {"DELETE", "/pastes/{id}/redeem"},
    {"GET", "/public"},
    {"POST", "/guess-language"},
    {"POST", "/pastes/can"},
    {"GET", "/cans/{id}"},
    {"GET", "/cans/{id}/items/{item}"},
    {"GET", "/{x}/{y}/*"},
};
constexpr RouteRow kRoot[] = {
    {"GET", "/can/{id}"},     {"GET", "/raw/{id}"}, {"GET", "/"},        {"GET", "/new"},
    {"GET", "/history"},      {"GET", "/settings"}, {"", "/static/*"},   {"GET", "/unlock/{id}"},
    {"POST", "/unlock/{id}"}, {"GET", "/{id}"},     {"POST", "/{id}"},   {"PUT", "/a/{x}/c"},
    {"GET", "/a/b/{y}"},      {"DELETE", "/a/*"},   {"GET", "/{p}/{q}"}, {"PATCH", "/{p}/b/*"},
};
constexpr std::string_view kMount = "/api";

std::string lastCalled;

Router::Resolution::Kind kFound = Router::Resolution::Kind::kFound;
Router::Resolution::Kind kNotFound = Router::Resolution::Kind::kNotFound;
Router::Resolution::Kind k405 = Router::Resolution::Kind::kMethodNotAllowed;

const Router& realRouter() {
  static std::shared_ptr<Router> root = [] {
    auto named = [](std::string name) {
      return [name](ResponseWriter&, Request&) { lastCalled = name; };
    };
    auto api = std::make_shared<Router>();
    for (size_t i = 0; i < std::size(kApi); ++i) {
      api->handle(kApi[i].method, kApi[i].pattern, named("api:" + std::to_string(i)));
    }
    auto r = std::make_shared<Router>();
    r->mount(kMount, api);
    for (size_t i = 0; i < std::size(kRoot); ++i) {
      r->handle(kRoot[i].method, kRoot[i].pattern, named("root:" + std::to_string(i)));
    }
    r->notFound(named("notfound"));
    return r;
  }();
  return *root;
}

// ---- the plain reading ----

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// 0 fixed, 1 parameter, 2 catch-all.
int kindOf(const std::string& seg) {
  if (seg == "*") return 2;
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}' ? 1 : 0;
}

struct Candidate {
  std::vector<int> kinds;
  size_t order;
  std::string method;  // empty: any
  std::string name;    // empty for the mount point
  std::vector<std::pair<std::string, std::string>> params;
  std::string rest;  // for the mount point: the path below it
};

// Whether `pattern` matches `segs`; fills params. `prefixOnly`: the pattern need only match the
// leading segments (a mount point), and `rest` receives the remainder as a path.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
             bool prefixOnly, Candidate& c) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    int kind = kindOf(pattern[i]);
    if (kind == 2) {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
      if (i >= segs.size()) return false;
      c.params.emplace_back("*", rest);
      return true;
    }
    if (i >= segs.size()) return false;
    if (kind == 0 && segs[i] != pattern[i]) return false;
    if (kind == 1) {
      if (segs[i].empty()) return false;
      c.params.emplace_back(pattern[i].substr(1, pattern[i].size() - 2), segs[i]);
    }
  }
  if (prefixOnly) {
    c.rest = "/";
    for (size_t j = pattern.size(); j < segs.size(); ++j) {
      c.rest += (j > pattern.size() ? "/" : "") + segs[j];
    }
    return true;
  }
  return segs.size() == pattern.size();
}

struct Outcome {
  Router::Resolution::Kind kind;
  std::string name;  // kFound, kNotFound
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> allow;
};

bool known(std::string_view m) {
  return std::find(std::begin(kMethods), std::begin(kMethods) + 10, m) != std::begin(kMethods) + 10;
}

Outcome plainResolve(const RouteRow* table, size_t n, const std::string& prefix, bool withMount,
                     std::string_view method, std::string path) {
  if (!known(method)) return {k405, "", {}, {}};
  if (path.empty()) path = "/";
  if (path.front() != '/') return {kNotFound, "notfound", {}, {}};
  std::vector<std::string> segs = split(path);
  std::vector<Candidate> cands;
  size_t order = 0;
  if (withMount) {
    Candidate c;
    std::vector<std::string> pat = split(kMount);
    for (const auto& s : pat) c.kinds.push_back(kindOf(s));
    c.kinds.push_back(2);
    c.order = order++;
    if (matches(pat, segs, true, c)) cands.push_back(std::move(c));
  }
  for (size_t i = 0; i < n; ++i) {
    Candidate c;
    std::vector<std::string> pat = split(table[i].pattern);
    for (const auto& s : pat) c.kinds.push_back(kindOf(s));
    c.order = order++;
    c.method = table[i].method;
    c.name = prefix + std::to_string(i);
    if (matches(pat, segs, false, c)) cands.push_back(std::move(c));
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.kinds != b.kinds ? a.kinds < b.kinds : a.order < b.order;
  });
  Outcome out{kNotFound, "notfound", {}, {}};
  for (auto& c : cands) {
    if (c.name.empty()) {
      Outcome inner = plainResolve(kApi, std::size(kApi), "api:", false, method, c.rest);
      inner.params.insert(inner.params.begin(), c.params.begin(), c.params.end());
      return inner;
    }
    if (c.method.empty() || c.method == method) return {kFound, c.name, std::move(c.params), {}};
    out.kind = k405;
    out.allow.push_back(c.method);
  }
  if (out.kind == k405) out.name.clear();
  return out;
}

// The found route's pattern with its parameters put back.
std::string fill(std::string_view name,
                 const std::vector<std::pair<std::string, std::string>>& ps) {
  bool api = name.starts_with("api:");
  size_t i = std::stoul(std::string(name.substr(api ? 4 : 5)));
  std::string pattern = std::string(api ? kMount : "") + (api ? kApi[i] : kRoot[i]).pattern;
  std::map<std::string, std::string> byName(ps.begin(), ps.end());
  std::string out;
  for (const auto& seg : split(pattern)) {
    out += "/";
    int kind = kindOf(seg);
    if (kind == 0)
      out += seg;
    else if (kind == 1)
      out += byName.at(seg.substr(1, seg.size() - 2));
    else
      out += byName.at("*");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed = vorlane::http::parseTarget(method, target);
  if (!parsed) return 0;
  // The parts agree: the path is the raw path decoded, the query follows the first "?", and the
  // route path is the decoded path unless re-encoding it would not give the raw path back.
  auto decoded = vorlane::http::unescapePath(parsed->rawPath);
  check(decoded && *decoded == parsed->path);
  if (target.starts_with("/")) {
    size_t q = target.find('?');
    check(parsed->rawPath == target.substr(0, q));
    check(parsed->rawQuery == (q == std::string_view::npos ? "" : target.substr(q + 1)));
  }
  if (!(method == "CONNECT" && !target.starts_with("/"))) {
    std::string want =
        vorlane::http::escapePath(parsed->path) == parsed->rawPath ? parsed->path : parsed->rawPath;
    check(parsed->routePath == (want.empty() ? "/" : want));
  }

  const Router& router = realRouter();
  auto res = router.resolve(method, parsed->routePath);
  Outcome want = plainResolve(kRoot, std::size(kRoot), "root:", true, method, parsed->routePath);
  check(res.kind == want.kind);
  if (res.kind == k405) {
    check(res.allow == want.allow);
    return 0;
  }
  check(res.handler != nullptr);
  ResponseWriter w;
  Request r;
  (*res.handler)(w, r);
  check(lastCalled == want.name);
  if (res.kind == kFound) {
    check(res.params == want.params);
    for (const auto& [k, v] : res.params) check(k == "*" || !v.empty());
    check(fill(want.name, res.params) == parsed->routePath);
  }
  return 0;
}
