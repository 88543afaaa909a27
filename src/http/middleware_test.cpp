#include "http/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace vorlane::http {
namespace {

// Serves one request through a router that has only the two middlewares and `h` on "/x".
std::unique_ptr<ResponseWriter> serveOne(Router& router, const char* connection = nullptr) {
  Request r;
  r.method = "GET";
  r.target = "/x";
  if (connection) r.headers.set("Connection", connection);
  auto res = router.resolve("GET", "/x");
  auto w = std::make_unique<ResponseWriter>();
  router.serve(*w, r, res);
  return w;
}

TEST(Middleware, RecoveryAnswers500UnlessSomethingWasWritten) {
  Router router;
  router.use(recoverer());
  int calls = 0;
  router.handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    ++calls;
    if (calls == 2) {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(201);
      w.write("partial");
    }
    if (calls <= 3) throw std::runtime_error("boom");
    w.write("fine");
  });
  auto first = serveOne(router);
  EXPECT_EQ(first->status(), 500);
  EXPECT_EQ(first->body(), "");
  auto second = serveOne(router);  // the status line had gone out: it stands
  EXPECT_EQ(second->status(), 201);
  EXPECT_EQ(second->body(), "partial");
  auto upgrade = serveOne(router, "Upgrade");
  EXPECT_FALSE(upgrade->wroteHeader());
  auto after = serveOne(router);
  EXPECT_EQ(after->status(), 200);
  EXPECT_EQ(after->body(), "fine");
}

TEST(Middleware, DeadlineTurnsASilentSlowHandlerInto504) {
  Router router;
  router.use(timeout(std::chrono::milliseconds(20)));
  bool write = false;
  router.handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (write) w.write("late but written");
  });
  EXPECT_EQ(serveOne(router)->status(), 504);
  write = true;
  auto w = serveOne(router);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "late but written");
}

}  // namespace
}  // namespace vorlane::http
