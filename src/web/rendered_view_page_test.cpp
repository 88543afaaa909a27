// The paste page's two views of Markdown and coloured pastes, through the page handler against a
// real store: the rendered view by default, the source on ?view=source, the toggle between them,
// each view cached on its own, and nothing of the author's markup or escape codes on the page.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "service/creation_checks.h"
#include "service/handler_test_support.h"
#include "web/page_handlers.h"
#include "web/templates.h"

namespace vorlane {
namespace {

class RenderedViewPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui_ = NewWebUI(WebUIOptions{}).value().release(); }
  static void TearDownTestSuite() { delete ui_; }
  void SetUp() override {
    ASSERT_TRUE(bench_.store);
    pages_ = std::make_unique<PageHandlers>(PageServices{bench_.services(), *ui_, markup_});
  }

  std::string create(std::string content, std::optional<std::string> language) {
    Paste p;
    p.Content = std::move(content);
    p.Language = std::move(language);
    auto made = checkAndStorePaste(*bench_.store, p, bench_.clock.unixSeconds());
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? made->ID : "";
  }

  std::string page(const std::string& id, std::string query = "") {
    testing::Call c;
    c.path = "/" + id;
    c.query = std::move(query);
    c.params = {{"id", id}};
    c.remote = "127.0.0.1:5000";
    PageHandlers& pages = *pages_;
    auto a = testing::HandlerBench::answer(
        [&](http::ResponseWriter& w, http::Request& r) { pages.handlePasteView(w, r); },
        std::move(c));
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  static bool has(std::string_view body, std::string_view s) {
    return body.find(s) != std::string_view::npos;
  }

  static WebUI* ui_;
  testing::HandlerBench bench_;
  MarkupCache markup_{1 << 20};
  std::unique_ptr<PageHandlers> pages_;
};
WebUI* RenderedViewPage::ui_ = nullptr;

TEST_F(RenderedViewPage, MarkdownRenderedByDefaultSourceOnAsking) {
  const std::string id = create(
      "# Notes\n\n<script>alert(1)</script>\n\n[x](javascript:alert(1)) **b**\n", "markdown");
  for (int round = 0; round < 2; ++round) {  // made, then from the cache
    SCOPED_TRACE(round);
    for (std::string q : {"", "view=rendered"}) {
      std::string body = page(id, q);
      EXPECT_TRUE(has(body, "<div class=\"codebody md\" id=\"codebody\"><h2>Notes</h2>"));
      EXPECT_TRUE(has(body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
      EXPECT_TRUE(has(body, "<strong>b</strong>"));
      EXPECT_FALSE(has(body, "<script>alert"));
      EXPECT_FALSE(has(body, "href=\"javascript"));
      EXPECT_TRUE(has(body, "<a href=\"?view=rendered\" aria-current=\"page\">rendered</a>"));
      EXPECT_TRUE(has(body, "<a href=\"?view=source\">source</a>"));
    }
    std::string source = page(id, "view=source");
    EXPECT_TRUE(has(source, "<pre class=\"codebody\" id=\"codebody\">"));
    EXPECT_FALSE(has(source, "<h2>Notes</h2>"));
    EXPECT_TRUE(has(source, "<a href=\"?view=rendered\">rendered</a>"));
    EXPECT_TRUE(has(source, "<a href=\"?view=source\" aria-current=\"page\">source</a>"));
  }
  EXPECT_EQ(markup_.entries(), 2u);  // one per view
}

TEST_F(RenderedViewPage, AnsiColourAndPlainTextNeverTheEscapeCodes) {
  const std::string id = create("\x1b[1;31merror\x1b[0m <x>\n\x1b]0;title\x07ok\n", std::nullopt);
  std::string colour = page(id);
  EXPECT_TRUE(has(colour, "<span class=\"a-f1 a-bold\">error</span> &lt;x&gt;\nok"));
  EXPECT_TRUE(has(colour, "aria-current=\"page\">colour</a>"));
  std::string plain = page(id, "view=source");
  EXPECT_TRUE(has(plain, "error &lt;x&gt;\nok"));
  EXPECT_TRUE(has(plain, "aria-current=\"page\">plain text</a>"));
  for (const std::string& body : {colour, plain}) {
    // The copied text keeps the stored bytes; nothing else on the page holds an escape.
    const size_t attr = body.find("id=\"raw-content\"");
    EXPECT_EQ(body.substr(0, attr).find('\x1b'), std::string::npos);
  }
}

TEST_F(RenderedViewPage, OtherPastesHaveOneView) {
  for (auto [content, lang] : {std::pair<std::string, std::optional<std::string>>{"# x\n", "go"},
                               {"plain text\n", std::nullopt},
                               {"\x1b[31mred\n", "bash"}}) {
    std::string body = page(create(content, lang));
    EXPECT_FALSE(has(body, "id=\"view-toggle\"")) << content;
    EXPECT_TRUE(has(body, "<pre class=\"codebody\" id=\"codebody\">")) << content;
  }
}

}  // namespace
}  // namespace vorlane
