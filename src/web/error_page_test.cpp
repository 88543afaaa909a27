#include "web/error_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"

namespace vorlane {
namespace {

// "text/htmlx" shows that the whole type is compared and not a prefix. The row with ",," and a tab
// shows that empty ranges are passed over and blanks trimmed.
TEST(ErrorPage, AcceptsHtmlOnlyWhenNamedWithWeight) {
  struct Case {
    std::optional<std::string> accept;
    bool html;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"*/*", false},
      {"text/*", false},
      {"application/json", false},
      {"text/plain, */*;q=0.8", false},
      {"text/html", true},
      {"TEXT/HTML", true},
      {"text/html;q=0", false},
      {"text/html; q=0.000", false},
      {"text/html;q=0.1", true},
      {"text/html;level=1", true},
      {"text/htmlx", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"application/json,,\t text/html ;q=1", true},
      {"bad;;=,text/html", true},
  };
  // An absent field prints as "-", which tells its failure from that of the empty string.
  for (const auto& c : cases) EXPECT_EQ(acceptsHtml(c.accept), c.html) << c.accept.value_or("-");
}

TEST(ErrorPage, BrowsersGetThePageWithTheStatusAndOthersTheHandlersAnswer) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui) << ui.error().message;
  struct Case {
    int status;
    std::string message;
    std::string heading;  // empty: the answer is left alone
  } cases[] = {
      {404, "404 page not found", "Nothing here"},
      {404, "paste expired", "This paste has expired"},
      {404, "can expired", "This can has expired"},
      {401, "password required", "A password is needed"},
      {403, "forbidden", "This page cannot be shown"},
      {410, "gone", "This was taken down"},
      {409, "conflict", ""},
      {400, "bad request", ""},
      {429, "too many requests", ""},
      {500, "db error", ""},
  };
  for (const auto& c : cases) {
    for (const char* accept : {"text/html", "*/*"}) {
      auto h = withErrorPages(**ui, [&](http::ResponseWriter& w, http::Request&) {
        http::writePlainError(w, c.status, c.message);
      });
      http::Request r;
      r.method = "GET";
      r.path = "/x";
      r.headers.add("Accept", accept);
      http::ResponseWriter w;
      h(w, r);
      const auto& hd = w.sentHeaders();
      EXPECT_EQ(w.status(), c.status);
      if (c.heading.empty() || std::string_view(accept) == "*/*") {
        EXPECT_EQ(w.body(), c.message + "\n") << c.status << accept;
        EXPECT_EQ(hd.value("Content-Type"), "text/plain; charset=utf-8");
        // The plain form of an answer that has a page says that Accept chose it.
        EXPECT_EQ(hd.value("Vary"), c.heading.empty() ? "" : "Accept") << c.status << accept;
        continue;
      }
      EXPECT_EQ(hd.value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(hd.value("Content-Security-Policy"), (*ui)->contentSecurityPolicy());
      EXPECT_EQ(hd.value("Vary"), "Accept");
      EXPECT_EQ(hd.value("Cache-Control"), "no-cache");
      EXPECT_NE(w.body().find("<h1>" + c.heading + "</h1>"), std::string::npos) << w.body();
      EXPECT_NE(w.body().find("href=\"/new\""), std::string::npos);
      EXPECT_NE(w.body().find("href=\"/history\""), std::string::npos);
    }
  }
}

TEST(ErrorPage, DataNamesTheStatusAndStaysOutOfSearchEngines) {
  PageData d = errorPageData(404, "paste expired\n");
  EXPECT_EQ(std::get<std::string>(*d.find("PageTitle")), "Not Found · Vorlane");
  EXPECT_TRUE(std::get<bool>(*d.find("NoIndex")));
  // The number is kept as text in the PageData, hence the string.
  EXPECT_EQ(std::get<std::string>(*d.find("Status")), "404");
}

// Each reason a deleted row keeps has its own heading, for pastes and cans alike; the take-down's
// is set by the operator's commands.
TEST(ErrorPage, HeadingSaysWhyTheLinkIsDead) {
  const struct {
    std::optional<GoneReason> gone;
    bool can;
    std::string heading;
  } cases[] = {
      {GoneReason::kExpired, false, "This paste has expired"},
      {GoneReason::kBurned, false, "This paste was burned after reading"},
      {GoneReason::kDeleted, true, "This can was deleted"},
      {GoneReason::kTakenDown, false, "This paste was taken down"},
      {GoneReason::kTakenDown, true, "This can was taken down"},
      {std::nullopt, false, "Nothing here"},
  };
  for (const auto& c : cases) {
    PageData d = errorPageData(404, "404 page not found\n", c.gone, c.can);
    EXPECT_EQ(std::get<std::string>(*d.find("Heading")), c.heading);
  }
  // Other statuses keep their own words whatever a row says.
  PageData d = errorPageData(401, "password required\n", GoneReason::kDeleted);
  EXPECT_EQ(std::get<std::string>(*d.find("Heading")), "A password is needed");
}

TEST(ErrorPage, AcceptJoinsTheHandlersVaryValuesOnce) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui);
  struct Case {
    std::vector<std::string> vary;  // the handler's Vary lines
    std::string want;
  } cases[] = {
      {{}, "Accept"},
      {{"Origin"}, "Origin, Accept"},
      {{"Origin, Accept-Encoding", "Cookie"}, "Origin, Accept-Encoding, Cookie, Accept"},
      {{"origin, accept"}, "origin, accept"},
      {{"*"}, "*"},
  };
  for (const auto& c : cases) {
    for (const char* accept : {"text/html", "*/*"}) {
      auto h = withErrorPages(**ui, [&](http::ResponseWriter& w, http::Request&) {
        for (const auto& v : c.vary) w.header().add("Vary", v);
        http::writePlainError(w, 404, "404 page not found");
      });
      http::Request r;
      r.method = "GET";
      r.headers.add("Accept", accept);
      http::ResponseWriter w;
      h(w, r);
      EXPECT_EQ(w.sentHeaders().values("Vary"), std::vector<std::string_view>{c.want})
          << c.want << " " << accept;
    }
  }
}

// Status and Accept both qualify for replacement here, so the content type alone is what keeps the
// handler's body.
TEST(ErrorPage, AnHtmlAnswerIsKept) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui);
  auto h = withErrorPages(**ui, [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(404);
    w.write("<p>own</p>");
  });
  http::Request r;
  r.headers.add("Accept", "text/html");
  http::ResponseWriter w;
  h(w, r);
  EXPECT_EQ(w.body(), "<p>own</p>");
}

}  // namespace
}  // namespace vorlane
