#include "web/templates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "http/entity_tag.h"

namespace vorlane {
namespace {

// Keeps the order of the pairs. The duplicate-define case relies on two files being passed and
// expects the error to name b.html, the later one.
std::vector<embedded::File> filesOf(
    const std::vector<std::pair<std::string_view, std::string_view>>& v) {
  std::vector<embedded::File> out;
  for (auto [p, d] : v) out.push_back({p, d});
  return out;
}

// A failed rendering marks the test as failed with the engine's message but does not stop it,
// because ASSERT macros cannot be used in a function that returns a value. The caller then goes on
// with an empty text.
std::string render(const WebUI& ui, std::string_view name, const PageData& d) {
  auto out = ui.execute(name, d);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out.value_or("");
}

TEST(TemplateSet, EmbeddedTemplatesAllParse) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value()) << ui.error().message;
  for (auto name :
       {"foot.html", "history.html", "layout.html", "new.html", "paste.html", "settings.html",
        "unlock.html", "mine.html", "delete.html", "head", "topbar", "foot", "kept"}) {
    EXPECT_TRUE((*ui)->has(name)) << name;
  }
  EXPECT_FALSE((*ui)->has("app.css"));
}

TEST(TemplateSet, DefinesAndIncludesAreResolvedAtParseTime) {
  // The last two files would break the parse if they were read as templates: one includes an
  // unknown name, the other leaves a section open. Success therefore shows that files outside
  // templates/ and in its subfolders are passed over.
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
  // The first include stands alone on its line, so that line's own break disappears and only the
  // one at the end of "top" remains. The second is in the middle of a line, where the break from
  // "top" still comes out, just before "end".
  EXPECT_EQ(render(**ui, "page.html", d), "<b>&lt;x&gt;</b>\nmiddle <b>&lt;x&gt;</b>\nend\n");
  // A define block leaves nothing behind in its file, neither its body nor the lines of its two
  // tags.
  EXPECT_EQ(render(**ui, "frame.html", d), "ignored\nalso\n");
  EXPECT_EQ(render(**ui, "top", d), "<b>&lt;x&gt;</b>\n");
  EXPECT_FALSE((*ui)->has("deep.html"));
}

// Goes through the ways a parse can fail: unbalanced sections, unknown, recursive or repeated
// names, a define without an end, and scripts whose hash could not be fixed in advance or whose
// end is not found.
TEST(TemplateSet, BrokenTemplatesAreErrorsNamingTheFile) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> files;
    // Only the start of the message. The first two cases leave the engine's own wording open,
    // while the others pin the reason too.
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
      {{{"templates/a.html", "<script>var id = {{ID}};</script>"}},
       "template: a.html: an inline script holds a template tag"},
      {{{"templates/a.html", "<script src=x></script>"}},
       "template: a.html: an inline script must open with a bare <script>"},
      {{{"templates/a.html", "<script>x"}}, "template: a.html: unclosed <script>"},
  };
  for (const auto& c : cases) {
    auto ui = WebUI::parse(filesOf(c.files), {});
    // error() may be read only when there is no value, so a case that parses ends the whole test
    // here.
    ASSERT_FALSE(ui.has_value()) << c.want;
    EXPECT_TRUE(ui.error().message.starts_with(c.want)) << ui.error().message;
  }
}

TEST(TemplateSet, EmptyTextIsFalseInSections) {
  auto ui = WebUI::parse(
      filesOf({{"templates/t.html", "[{{#T}}yes {{T}}{{/T}}{{^T}}no{{/T}}|{{#B}}b{{/B}}]"}}), {});
  ASSERT_TRUE(ui.has_value());
  // An empty text takes the inverted branch, exactly like the key that is missing altogether in
  // the last check.
  EXPECT_EQ(render(**ui, "t.html", PageData().text("T", "")), "[no|]");
  // Truth depends on the text being non-empty, not on its meaning, so "0" shows the section.
  EXPECT_EQ(render(**ui, "t.html", PageData().text("T", "0").flag("B", true)), "[yes 0|b]");
  EXPECT_EQ(render(**ui, "t.html", PageData()), "[no|]");
}

TEST(TemplateSet, EscapesValuesForTextAndAttributes) {
  auto ui = WebUI::parse(
      filesOf({{"templates/t.html", "<a title=\"{{V}}\" x='{{V}}'>{{V}}</a>{{{V}}}"}}), {});
  ASSERT_TRUE(ui.has_value());
  // The same six characters pass through a double-quoted attribute, a single-quoted one, element
  // text and the verbatim tag. The carriage return is written as &#13; because an HTML parser
  // would turn a raw one into a line feed.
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
  // A length left over from an earlier plan for the answer. If it survived the switch to the error
  // text, it would announce 99 bytes for a body of another size.
  w.header().set("Content-Length", "99");
  renderPage(w, **ui, "nope.html", PageData());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "template error: no template named \"nope.html\"\n");
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
}

TEST(RenderPage, AnswersHtmlFromTheGivenSet) {
  // The address holds an ampersand and quotes, to show that the option is escaped on its way into
  // the link's href.
  auto ui = NewWebUI(WebUIOptions{"https://git.test/repo?a=1&b=\"2\""});
  ASSERT_TRUE(ui.has_value());
  http::ResponseWriter w;
  // Set beforehand so that the check on values() below can tell replacing from adding: a second
  // Content-Type would make the list two long.
  w.header().set("Content-Type", "text/plain");
  renderPage(w, **ui, "settings.html", PageData().text("Page", "settings"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().values("Content-Type"),
            std::vector<std::string_view>{"text/html; charset=utf-8"});
  EXPECT_NE(w.body().find("<h1>Settings</h1>"), std::string::npos);
  EXPECT_NE(
      w.body().find("<a href=\"https://git.test/repo?a=1&amp;b=&#34;2&#34;\" target=\"_blank\" "
                    "rel=\"noopener\">Git</a>"),
      std::string::npos);
}

// The top bar links to the source code only when its address is configured, and to the public
// list only while there is one.
TEST(RenderPage, TopBarLinksFollowTheOptions) {
  struct Case {
    WebUIOptions options;
    bool git, listing;
  } cases[] = {
      {WebUIOptions{}, false, true},
      {WebUIOptions{.gitURL = "https://git.test/r", .publicListing = false}, true, false},
  };
  for (const Case& c : cases) {
    auto ui = NewWebUI(c.options);
    ASSERT_TRUE(ui.has_value());
    http::ResponseWriter w;
    renderPage(w, **ui, "settings.html", PageData().text("Page", "settings"));
    const std::string_view body = w.body();
    EXPECT_EQ(body.find(">Git</a>") != std::string::npos, c.git) << c.options.gitURL;
    EXPECT_EQ(body.find("href=\"/history\"") != std::string::npos, c.listing);
    EXPECT_EQ(body.find("class=\"logo\" href=\"/new\"") != std::string::npos, !c.listing);
  }
}

// A hash the way a browser computes it for a script's text, independent of the code under test.
std::string browserHash(std::string_view body) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  // 32 bytes become 44 base64 characters and a terminating zero, which the string conversion below
  // relies on, so 64 bytes are enough.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every inline script of every rendered page, whatever its data, is admitted by the one policy of
// the set, and the policy admits nothing else: no inline handler, no other origin, no framing.
TEST(ContentSecurityPolicy, AdmitsExactlyTheScriptsOfTheRenderedPages) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value());
  const std::string& csp = (*ui)->contentSecurityPolicy();
  for (std::string_view part : {"default-src 'none'", "frame-ancestors 'none'", "object-src 'none'",
                                "base-uri 'none'", "style-src 'self'", "form-action 'self'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  size_t admitted = 0;
  for (size_t at = csp.find("'sha256-"); at != std::string::npos; at = csp.find("'sha256-", at + 1))
    ++admitted;
  std::set<std::string> seen;
  PageData hostile;
  hostile.text("ID", "</script><script>alert(1)</script>")
      .text("Title", "\"'")
      .flag("JustCreated", true);
  for (const char* page : {"new.html", "history.html", "settings.html", "paste.html", "unlock.html",
                           "mine.html", "delete.html", "burn.html"}) {
    for (const PageData& d : {PageData(), hostile}) {
      std::string out = render(**ui, page, d);
      EXPECT_EQ(out.find(" onclick="), std::string::npos) << page;
      for (size_t at = out.find("<script>"); at != std::string::npos;
           at = out.find("<script>", at + 1)) {
        size_t begin = at + 8, end = out.find("</script>", begin);
        ASSERT_NE(end, std::string::npos) << page;
        std::string h = browserHash(std::string_view(out).substr(begin, end - begin));
        EXPECT_NE(csp.find(h), std::string::npos) << page;
        seen.insert(h);
      }
    }
  }
  EXPECT_EQ(seen.size(), admitted);
}

TEST(RenderPage, CarriesThePolicyOfItsSet) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value());
  http::ResponseWriter w;
  renderPage(w, **ui, "settings.html", PageData().text("Page", "settings"));
  EXPECT_EQ(w.sentHeaders().value("Content-Security-Policy"), (*ui)->contentSecurityPolicy());
  // With no script in the set, the directive must say 'none' outright rather than be left without
  // sources.
  auto none = WebUI::parse(filesOf({{"templates/a.html", "<p>no script</p>"}}), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_NE((*none)->contentSecurityPolicy().find("script-src 'none'"), std::string::npos);
}

// The frame every template page shares: head elements first, the top bar with the link of the
// current page marked, the footer script last.
TEST(PageFrame, HeadTopBarAndFootOnEveryPage) {
  auto ui = NewWebUI();
  ASSERT_TRUE(ui.has_value());
  struct Case {
    const char* tmpl;
    const char* page;
    bool newOn, historyOn, mineOn;
  } cases[] = {
      {"new.html", "new", true, false, false},
      {"history.html", "history", false, true, false},
      {"settings.html", "settings", false, false, false},
      {"paste.html", "paste", false, false, false},
      {"unlock.html", "unlock", false, false, false},
      {"mine.html", "mine", false, false, true},
      {"delete.html", "delete", false, false, false},
  };
  // The link names the stylesheet by the hash its tag is made of.
  std::string cssVersion;
  for (const auto& f : embedded::files()) {
    if (f.path == "static/app.css") cssVersion = http::contentHash(f.data);
  }
  ASSERT_EQ(cssVersion.size(), 16u);
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>T · Vorlane</title>\n"
      "<meta name=\"description\" content=\"D &amp; more\">\n"
      "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/static/app.css?v=" +
      cssVersion + "\">\n<script>\n";
  auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    PageData d;
    d.text("Page", c.page).text("PageTitle", "T · Vorlane").text("PageDescription", "D & more");
    std::string out = render(**ui, c.tmpl, d);
    EXPECT_TRUE(out.starts_with(head)) << c.tmpl;
    EXPECT_EQ(count(out, "<main"), 1u) << c.tmpl;
    EXPECT_EQ(count(out, "<h1"), 1u) << c.tmpl;
    EXPECT_EQ(out.find("noindex"), std::string::npos) << c.tmpl;
    EXPECT_NE(out.find("</head>\n<body>\n"), std::string::npos) << c.tmpl;
    EXPECT_NE(out.find("<header class=\"topbar\">"), std::string::npos) << c.tmpl;
    // Without data of its own a page is still titled, and the robots line follows NoIndex.
    std::string bare = render(**ui, c.tmpl, PageData().text("Page", c.page).flag("NoIndex", true));
    EXPECT_NE(bare.find("<title>Vorlane</title>"), std::string::npos) << c.tmpl;
    EXPECT_EQ(bare.find("name=\"description\""), std::string::npos) << c.tmpl;
    EXPECT_NE(bare.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos) << c.tmpl;
    EXPECT_NE(out.find(c.newOn ? "<a href=\"/new\" class=\"on\" aria-current=\"page\">New</a>"
                               : "<a href=\"/new\">New</a>"),
              std::string::npos)
        << c.tmpl;
    EXPECT_NE(
        out.find(c.historyOn ? "<a href=\"/history\" class=\"on\" aria-current=\"page\">Public</a>"
                             : "<a href=\"/history\">Public</a>"),
        std::string::npos)
        << c.tmpl;
    EXPECT_NE(
        out.find(c.mineOn ? "<a href=\"/mine\" class=\"on\" aria-current=\"page\">My pastes</a>"
                          : "<a href=\"/mine\">My pastes</a>"),
        std::string::npos)
        << c.tmpl;
    EXPECT_NE(out.find("<a class=\"logo\" href=\"/history\">Vorlane <em>/ beta</em></a>"),
              std::string::npos);
    EXPECT_NE(out.find("<a class=\"iconbtn gear\" href=\"/settings\" title=\"Settings\" "
                       "aria-label=\"Settings\"><svg viewBox=\"0 0 24 24\""),
              std::string::npos);
    EXPECT_TRUE(out.ends_with("  setInterval(tick, 1000);\n})();\n</script>\n</body>\n</html>\n"))
        << c.tmpl;
  }
}

}  // namespace
}  // namespace vorlane
