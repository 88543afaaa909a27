/*
 * Drives the two middlewares through a router with handlers that throw, write or sleep, then
 * checks both the response left in the writer and the exact text handed to the reporter. The
 * deadline tests use real sleeps longer than the limit, so they need no fake clock.
 */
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
  r.target = "/x?password=hunter2";
  if (connection) r.headers.set("Connection", connection);
  // The route is looked up by a literal path, so the query in `r.target` matters only for what the
  // reports show.
  auto res = router.resolve("GET", "/x");
  auto w = std::make_unique<ResponseWriter>();
  router.serve(*w, r, res);
  return w;
}

// Collects what the middlewares report.
struct Reports {
  std::vector<std::string> lines;
  Reporter reporter() {
    // Captures `this`, so the Reports object must stay in place and outlive the router's use of
    // the reporter. The view is copied into a string because the message may be a temporary. There
    // is no lock, as the tests serve on one thread.
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

TEST(Middleware, RecoveryAnswers500UnlessSomethingWasWritten) {
  Router router;
  Reports reports;
  router.use(recoverer(reports.reporter()));
  int calls = 0;
  // The call number picks the scenario: 1 throws with nothing written, 2 throws after a 201 and
  // some body, 3 throws on an upgrade request, 4 returns normally.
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
  // The handler threw with nothing written, yet no 500 follows, because the Connection header is
  // exactly "Upgrade".
  EXPECT_FALSE(upgrade->wroteHeader());
  auto after = serveOne(router);
  EXPECT_EQ(after->status(), 200);
  EXPECT_EQ(after->body(), "fine");
  // One report per failure, naming the exception and the request (never its query), with the
  // trace below.
  ASSERT_EQ(reports.lines.size(), 3u);
  for (const std::string& line : reports.lines) {
    EXPECT_TRUE(line.starts_with("\x1b[1;31mpanic: boom\x1b[0m\nGET /x\n")) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
  }

  // The client's text is cut short and cannot break the report into lines of its own.
  router.handle("GET", "/y", [](ResponseWriter&, Request&) { throw std::runtime_error("x"); });
  Request r;
  r.method = "GET";
  // There is no "?" here, so the whole target counts as path and the length noted in the report
  // equals `r.target.size()`, 1030 bytes.
  r.target = "/y\n2026/01/01 00:00:00 forged " + std::string(1000, 'a');
  r.id = 7;
  ResponseWriter w;
  router.serve(w, r, router.resolve("GET", "/y"));
  const std::string& report = reports.lines.back();
  std::string_view named = std::string_view(report).substr(report.find("\nGET ") + 1);
  // Cutting at the next line break makes the checks below fail if the target's own line break got
  // through unescaped.
  named = named.substr(0, named.find('\n'));
  EXPECT_TRUE(named.starts_with("GET /y%0A2026/01/01 00:00:00 forged aaa")) << named;
  EXPECT_TRUE(
      named.ends_with("aaa\u2026 (" + std::to_string(r.target.size()) + " bytes) (request 7)"))
      << named;
  EXPECT_LT(named.size(), 320u);
}

TEST(Middleware, DeadlineTurnsASilentSlowHandlerInto504) {
  Router router;
  Reports reports;
  router.use(timeout(std::chrono::milliseconds(20), reports.reporter()));
  bool write = false;
  router.handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    // Sleeping 40 ms against a 20 ms limit puts every call past the deadline, so `write` alone
    // decides between a 504 and a kept answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (write) w.write("late but written");
  });
  EXPECT_EQ(serveOne(router)->status(), 504);
  write = true;
  auto w = serveOne(router);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "late but written");
  // Comparing the whole vector also rules out extra reports. No id was set on these requests, so
  // none is named.
  EXPECT_EQ(reports.lines,
            (std::vector<std::string>{"deadline passed: GET /x: answered 504",
                                      "superfluous status write: 504 after the answer to GET /x"}));

  // A megabyte of path is logged as its first 256 bytes and its length.
  Request big;
  big.method = "GET";
  // The path is 2 + 1048576 = 1048578 bytes, the length expected below, which leaves the query
  // out. Of the 256 bytes kept, "/x" takes two and 254 are "p".
  big.target = "/x" + std::string(1 << 20, 'p') + "?token=secret";
  ResponseWriter bw;
  router.serve(bw, big, router.resolve("GET", "/x"));
  EXPECT_EQ(reports.lines.back(), "superfluous status write: 504 after the answer to GET /x" +
                                      std::string(254, 'p') + "\u2026 (1048578 bytes)");
}

TEST(Middleware, ReportsWriteTheIdAsTheServiceFormatsIt) {
  Router router;
  Reports reports;
  // With a limit of zero the deadline is the moment the request enters the middleware, so any
  // handler that returns without writing gets the 504.
  router.use(timeout(std::chrono::milliseconds(0), reports.reporter(),
                     [](uint64_t id) { return "ab-" + std::to_string(id); }));
  router.handle("GET", "/x", [](ResponseWriter&, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Request r;
  r.method = "GET";
  r.target = "/x";
  // The id must not be zero, since a zero id is left out of the report and the formatter would not
  // be called.
  r.id = 26;
  ResponseWriter w;
  router.serve(w, r, router.resolve("GET", "/x"));
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{"deadline passed: GET /x (request ab-26): answered 504"});
}

}  // namespace
}  // namespace vorlane::http
