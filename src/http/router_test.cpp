#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorlane::http {
namespace {

// A router shaped like the service's, whose handlers record their name.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [this](std::string name) {
      // name is captured by value because the handler outlives this call.
      return [this, name](ResponseWriter&, Request&) { last_ = name; };
    };
    auto api = std::make_shared<Router>();
    api->handle("POST", "/pastes", named("create"));
    api->handle("GET", "/pastes/{id}", named("get"));
    api->handle("DELETE", "/pastes/{id}", named("delete"));
    api->handle("DELETE", "/pastes/{id}/redeem", named("redeem"));
    api->handle("POST", "/pastes/can", named("createCan"));
    api->handle("GET", "/cans/{id}/items/{item}", named("canItem"));
    root_.mount("/api", api);
    root_.handle("GET", "/raw/{id}", named("raw"));
    root_.handle("GET", "/", named("root"));
    root_.handle("GET", "/new", named("new"));
    root_.handle("GET", "/settings", named("settings"));
    root_.handle("", "/static/*", named("static"));
    root_.handle("GET", "/{id}", named("view"));
    root_.handle("POST", "/{id}", named("view"));
    // Comes after the mount, so "/api/nothing" giving "notfound" shows that api shares the handler
    // object.
    root_.notFound(named("notfound"));
  }

  // Resolves and runs; returns the handler name, "405" or "405:" + sorted Allow list.
  std::string route(std::string_view method, std::string_view path) {
    auto res = root_.resolve(method, path);
    if (res.kind == Router::Resolution::Kind::kMethodNotAllowed) {
      auto allow = res.allow;
      // Sorting frees the expected strings from the scan order; repeats stay, as in
      // "405:GET:GET:POST".
      std::sort(allow.begin(), allow.end());
      std::string out = "405";
      for (const auto& a : allow) out += ":" + a;
      return out;
    }
    ResponseWriter w;
    Request r;
    r.params = res.params;
    (*res.handler)(w, r);
    params_ = res.params;
    return last_;
  }

  Router root_;
  std::string last_;
  std::vector<std::pair<std::string, std::string>> params_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/", "root"},
      {"POST", "/", "405:GET:HEAD"},
      {"GET", "/new", "new"},
      {"POST", "/new", "view"},
      {"HEAD", "/new", "new"},
      {"HEAD", "/settings", "settings"},
      {"HEAD", "/", "root"},
      {"HEAD", "/abc", "view"},
      {"OPTIONS", "/new", "405:GET:GET:HEAD:HEAD:POST"},
      {"GET", "/abc", "view"},
      {"PUT", "/abc", "405:GET:HEAD:POST"},
      {"GET", "/history/", "notfound"},
      {"GET", "/raw/", "notfound"},
      {"GET", "/raw/a/b", "notfound"},
      {"GET", "/raw/abc", "raw"},
      {"HEAD", "/raw/abc", "raw"},
      {"OPTIONS", "/raw/abc", "405:GET:HEAD"},
      {"HEAD", "/raw/a/b", "notfound"},
      {"GET", "/raw", "view"},
      {"GET", "/a/b", "notfound"},
      {"FOO", "/", "405"},
      {"FOO", "/nothing/here", "405"},
      {"GET", "/static/", "static"},
      {"DELETE", "/static/app.css", "static"},
      {"HEAD", "/static/app.css", "static"},
      {"GET", "/api", "notfound"},
      {"GET", "/api/", "notfound"},
      {"GET", "/api/nothing", "notfound"},
      {"PUT", "/api/pastes", "405:POST"},
      {"HEAD", "/api/pastes", "405:POST"},
      {"POST", "/api/pastes", "create"},
      {"GET", "/api/pastes/can", "get"},
      {"POST", "/api/pastes/can", "createCan"},
      {"PUT", "/api/pastes/can", "405:DELETE:GET:HEAD:POST"},
      {"HEAD", "/api/pastes/can", "get"},
      {"DELETE", "/api/pastes/x/redeem", "redeem"},
      {"GET", "/api/pastes/x/redeem", "405:DELETE"},
      {"HEAD", "/api/pastes/x/redeem", "405:DELETE"},
      {"GET", "/api/cans/c/items/i", "canItem"},
      {"HEAD", "/api/cans/c/items/i", "canItem"},
      {"GET", "/api/cans/c/items/", "notfound"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route(c.method, c.path), c.want) << c.method << " " << c.path;
}

// HEAD is served where GET is, with the GET route's thread and body policy; a route registered
// for HEAD itself is taken when it comes first.
TEST(RouterHead, TakesTheGetRoutesThreadAndPolicy) {
  Router r;
  BodyPolicy small{BodyPolicy::Mode::kBuffered, 10, {}};
  r.handle(
      "GET", "/quick", [](ResponseWriter&, Request&) {}, small, RunOn::kIoThread);
  auto res = r.resolve("HEAD", "/quick");
  ASSERT_EQ(res.kind, Router::Resolution::Kind::kFound);
  EXPECT_EQ(res.runOn, RunOn::kIoThread);
  EXPECT_EQ(res.body.limit, 10);

  std::string served;
  r.handle("HEAD", "/own", [&](ResponseWriter&, Request&) { served = "head"; });
  r.handle("GET", "/own", [&](ResponseWriter&, Request&) { served = "get"; });
  ResponseWriter w;
  Request q;
  (*r.resolve("HEAD", "/own").handler)(w, q);
  EXPECT_EQ(served, "head");
}

TEST_F(RouterTest, ParametersAreTheSegmentsAsMatched) {
  // The router splits on "/" and decodes nothing, so "i%2F2" stays one segment.
  EXPECT_EQ(route("GET", "/api/cans/c1/items/i%2F2"), "canItem");
  // Stops the test here if the count is off, as the indexing below could run past the end.
  ASSERT_EQ(params_.size(), 2u);
  EXPECT_EQ(params_[0], (std::pair<std::string, std::string>("id", "c1")));
  EXPECT_EQ(params_[1], (std::pair<std::string, std::string>("item", "i%2F2")));
  EXPECT_EQ(route("GET", "/static/a/b.css"), "static");
  ASSERT_EQ(params_.size(), 1u);
  EXPECT_EQ(params_[0].second, "a/b.css");
}

// The route name is what metrics count by: the pattern as the whole tree sees it, whether the
// sub-router's routes were added before or after it was mounted, and at any depth.
TEST_F(RouterTest, ResolutionNamesTheFullPattern) {
  EXPECT_EQ(root_.resolve("GET", "/api/pastes/x").route, "/api/pastes/{id}");
  EXPECT_EQ(root_.resolve("GET", "/raw/x").route, "/raw/{id}");
  EXPECT_EQ(root_.resolve("HEAD", "/raw/x").route, "/raw/{id}");  // served by the GET route
  EXPECT_EQ(root_.resolve("GET", "/static/a.css").route, "/static/*");
  EXPECT_EQ(root_.resolve("GET", "/api/nothing/here").route, "");  // not found
  EXPECT_EQ(root_.resolve("PUT", "/api/pastes").route, "");        // 405

  Router top;
  auto mid = std::make_shared<Router>();
  auto leaf = std::make_shared<Router>();
  mid->mount("/b", leaf);
  top.mount("/a", mid);
  leaf->handle("GET", "/c/{x}", [](ResponseWriter&, Request&) {});
  EXPECT_EQ(top.resolve("GET", "/a/b/c/1").route, "/a/b/c/{x}");
}

}  // namespace
}  // namespace vorlane::http
