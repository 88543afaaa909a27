#include "http/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Collects what the middlewares report.
struct Reports {
  std::vector<std::string> lines;
  Reporter reporter() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

TEST(Middleware, RecoveryAnswers500UnlessSomethingWasWritten) {
  Router router;
  Reports reports;
  router.use(recoverer(reports.reporter()));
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
  // One report per failure, naming the exception and the request, with the trace below.
  ASSERT_EQ(reports.lines.size(), 3u);
  for (const std::string& line : reports.lines) {
    EXPECT_TRUE(line.starts_with("\x1b[1;31mpanic: boom\x1b[0m\nGET /x\n")) << line;
  }
}

TEST(Middleware, DeadlineTurnsASilentSlowHandlerInto504) {
  Router router;
  Reports reports;
  router.use(timeout(std::chrono::milliseconds(20), reports.reporter()));
  bool write = false;
  router.handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (write) w.write("late but written");
  });
  EXPECT_EQ(serveOne(router)->status(), 504);
  EXPECT_TRUE(reports.lines.empty());
  write = true;
  auto w = serveOne(router);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "late but written");
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{"superfluous status write: 504 after the answer to GET /x"});
}

}  // namespace
}  // namespace vorlane::http
