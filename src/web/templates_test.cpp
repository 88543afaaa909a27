#include "web/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "http/entity_tag.h"

namespace vorlane {
namespace {

std::vector<embedded::File> filesOf(
    const std::vector<std::pair<std::string_view, std::string_view>>& v) {
  std::vector<embedded::File> out;
  for (auto [p, d] : v) out.push_back({p, d});
  return out;
}

std::string render(const WebUI& ui, std::string_view name, const PageData& d) {
  auto out = ui.execute(name, d);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out.value_or("");
}

TEST(TemplateSet, EmbeddedTemplatesAllParse) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value()) << ui.error().message;
  for (auto name : {"foot.html", "history.html", "layout.html", "new.html", "paste.html",
                    "settings.html", "unlock.html", "head", "topbar", "foot"}) {
    EXPECT_TRUE((*ui)->has(name)) << name;
  }
  EXPECT_FALSE((*ui)->has("app.css"));
}

TEST(TemplateSet, DefinesAndIncludesAreResolvedAtParseTime) {
  auto ui = WebUI::parse(
      filesOf({
          {"templates/frame.html", "ignored\n{{! define top }}\n<b>{{X}}</b>\n{{! end }}\nalso\n"},
          {"templates/page.html", "{{> top}}\nmiddle {{> top}}end\n"},
          {"static/app.css", "{{> nope}}"},
          {"templates/sub/deep.html", "{{#unclosed}}"},
      }),
      {});
  ASSERT_TRUE(ui.has_value()) << ui.error().message;
  PageData d;
  d.text("X", "<x>");
  EXPECT_EQ(render(**ui, "page.html", d), "<b>&lt;x&gt;</b>\nmiddle <b>&lt;x&gt;</b>\nend\n");
  EXPECT_EQ(render(**ui, "frame.html", d), "ignored\nalso\n");
  EXPECT_EQ(render(**ui, "top", d), "<b>&lt;x&gt;</b>\n");
  EXPECT_FALSE((*ui)->has("deep.html"));
}

TEST(TemplateSet, BrokenTemplatesAreErrorsNamingTheFile) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> files;
    const char* want;
  } cases[] = {
      {{{"templates/a.html", "{{#x}}open"}}, "template: a.html: "},
      {{{"templates/a.html", "{{/x}}"}}, "template: a.html: "},
      {{{"templates/a.html", "{{> missing}}"}}, "template: a.html: no template named \"missing\""},
      {{{"templates/a.html", "{{! define r }}{{> r}}{{! end }}{{> r}}"}},
       "template: a.html: includes nest too deep"},
      {{{"templates/a.html", "{{! define d }}x{{! end }}"},
        {"templates/b.html", "{{! define d }}y{{! end }}"}},
       "template: b.html: template \"d\" already defined in a.html"},
      {{{"templates/a.html", "{{! define d }}x"}}, "template: a.html: define \"d\" has no end"},
      {{{"templates/a.html", "{{! define a.html }}x{{! end }}"}},
       "template: a.html: name \"a.html\" used twice"},
  };
  for (const auto& c : cases) {
    auto ui = WebUI::parse(filesOf(c.files), {});
    ASSERT_FALSE(ui.has_value()) << c.want;
    EXPECT_TRUE(ui.error().message.starts_with(c.want)) << ui.error().message;
  }
}

TEST(TemplateSet, EmptyTextIsFalseInSections) {
  auto ui = WebUI::parse(
      filesOf({{"templates/t.html", "[{{#T}}yes {{T}}{{/T}}{{^T}}no{{/T}}|{{#B}}b{{/B}}]"}}), {});
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(render(**ui, "t.html", PageData().text("T", "")), "[no|]");
  EXPECT_EQ(render(**ui, "t.html", PageData().text("T", "0").flag("B", true)), "[yes 0|b]");
  EXPECT_EQ(render(**ui, "t.html", PageData()), "[no|]");
}

TEST(TemplateSet, EscapesValuesForTextAndAttributes) {
  auto ui = WebUI::parse(
      filesOf({{"templates/t.html", "<a title=\"{{V}}\" x='{{V}}'>{{V}}</a>{{{V}}}"}}), {});
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(render(**ui, "t.html", PageData().text("V", "\"'<&>\r")),
            "<a title=\"&#34;&#39;&lt;&amp;&gt;&#13;\" x='&#34;&#39;&lt;&amp;&gt;&#13;'>"
            "&#34;&#39;&lt;&amp;&gt;&#13;</a>\"'<&>\r");
}

TEST(TemplateSet, UnknownNameIsAnErrorWithNothingProduced) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value());
  auto out = (*ui)->execute("nope.html", PageData());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "no template named \"nope.html\"");

  http::ResponseWriter w;
  w.header().set("Content-Length", "99");
  renderPage(w, **ui, "nope.html", PageData());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "template error: no template named \"nope.html\"\n");
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
}

TEST(RenderPage, AnswersHtmlFromTheGivenSet) {
  auto ui = NewWebUI(WebUIOptions{"https://git.test/repo?a=1&b=\"2\""});
  ASSERT_TRUE(ui.has_value());
  http::ResponseWriter w;
  w.header().set("Content-Type", "text/plain");
  renderPage(w, **ui, "settings.html", PageData().text("Page", "settings"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().values("Content-Type"),
            std::vector<std::string_view>{"text/html; charset=utf-8"});
  EXPECT_NE(w.body().find("<p>Settings are under construction.</p>"), std::string::npos);
  EXPECT_NE(
      w.body().find("<a href=\"https://git.test/repo?a=1&amp;b=&#34;2&#34;\" target=\"_blank\" "
                    "rel=\"noopener\">Git</a>"),
      std::string::npos);
}

// The frame every template page shares: head elements first, the top bar with the link of the
// current page marked, the footer script last.
TEST(PageFrame, HeadTopBarAndFootOnEveryPage) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value());
  struct Case {
    const char* tmpl;
    const char* page;
    bool newOn, historyOn;
  } cases[] = {
      {"new.html", "new", true, false},
      {"history.html", "history", false, true},
      {"settings.html", "settings", false, false},
      {"paste.html", "paste", false, false},
      {"unlock.html", "unlock", false, false},
  };
  // The link names the stylesheet by the hash its tag is made of.
  std::string cssVersion;
  for (const auto& f : embedded::files()) {
    if (f.path == "static/app.css") cssVersion = http::contentHash(f.data);
  }
  ASSERT_EQ(cssVersion.size(), 16u);
  const std::string head =
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"stylesheet\" href=\"/static/app.css?v=" +
      cssVersion +
      "\">\n"
      "<div class=\"topbar\">\n";
  for (const auto& c : cases) {
    std::string out = render(**ui, c.tmpl, PageData().text("Page", c.page));
    EXPECT_TRUE(out.starts_with(head)) << c.tmpl;
    EXPECT_EQ(out.find("<html"), std::string::npos) << c.tmpl;
    EXPECT_EQ(out.find("<title"), std::string::npos) << c.tmpl;
    EXPECT_NE(
        out.find(c.newOn ? "<a href=\"/new\" class=\"on\">New</a>" : "<a href=\"/new\">New</a>"),
        std::string::npos)
        << c.tmpl;
    EXPECT_NE(out.find(c.historyOn ? "<a href=\"/history\" class=\"on\">Public</a>"
                                   : "<a href=\"/history\">Public</a>"),
              std::string::npos)
        << c.tmpl;
    EXPECT_NE(out.find("<a class=\"logo\" href=\"/history\">Vorlane <em>/ beta</em></a>"),
              std::string::npos);
    EXPECT_NE(out.find("<a class=\"iconbtn gear\" href=\"/settings\" title=\"Settings\" "
                       "aria-label=\"Settings\"><svg viewBox=\"0 0 24 24\""),
              std::string::npos);
    EXPECT_TRUE(out.ends_with("  setInterval(tick, 1000);\n})();\n</script>\n")) << c.tmpl;
  }
}

}  // namespace
}  // namespace vorlane
