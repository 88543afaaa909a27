#include "language/markdown_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "language/rendered_view.h"
#include "language/testing/markup_check.h"

namespace vorlane {
namespace {

using test_support::MarkupKind;
using test_support::readMarkup;

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Hostile and ordinary Markdown: what the HTML must hold and must not. Every output must also pass
// the strict reading (only the renderer's own elements and attributes, balanced, escaped).
TEST(RenderMarkdown, HostileAndOrdinaryInputs) {
  struct Case {
    std::string name, in;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"script block",
       "<script>alert(1)</script>\n",
       {"&lt;script&gt;alert(1)&lt;/script&gt;"},
       {"<script"}},
      {"img onerror",
       "<img src=x onerror=alert(1)>\n",
       {"&lt;img src=x onerror=alert(1)&gt;"},
       {"<img"}},
      {"inline html",
       "a <b onclick=\"x()\">b</b>",
       {"a &lt;b onclick=&#34;x()&#34;&gt;b&lt;/b&gt;"},
       {"<b "}},
      {"javascript link", "[x](javascript:alert(1))", {"<p>x</p>"}, {"<a"}},
      {"upper-case scheme", "[x](JAVASCRIPT:alert(1))", {"<p>x</p>"}, {"<a"}},
      {"entity-encoded scheme", "[x](&#106;avascript&#58;alert(1))", {"<p>x</p>"}, {"<a"}},
      {"named entity colon", "[x](javascript&colon;alert(1))", {"<p>x</p>"}, {"<a"}},
      {"control before scheme", "[x](<\x01javascript:alert(1)>)", {}, {"<a"}},
      {"data link", "[x](data:text/html;base64,PHNjcmlwdD4=)", {"<p>x</p>"}, {"<a"}},
      {"vbscript link", "[x](vbscript:msgbox(1))", {"<p>x</p>"}, {"<a"}},
      {"javascript autolink", "<javascript:alert(1)>", {"javascript:alert(1)"}, {"<a"}},
      {"data image", "![pic](data:image/png;base64,AAAA)", {"<p>pic</p>"}, {"<a", "<img"}},
      {"local image",
       "![logo](/raw/abc)",
       {"<a href=\"/raw/abc\" rel=\"noopener nofollow\">image: logo</a>"},
       {"<img"}},
      {"image in link",
       "[![i](/a.png)](https://e.org/)",
       {"<a href=\"https://e.org/\" rel=\"noopener nofollow\">i</a>"},
       {"<img"}},
      {"https link",
       "[ok](https://example.com/a?b=1&c=2 \"t\\\" onmouseover=\\\"y\")",
       {"<a href=\"https://example.com/a?b=1&amp;c=2\" rel=\"noopener nofollow\">ok</a>"},
       {"onmouseover"}},
      {"relative and mailto",
       "[r](../x) [m](mailto:a@b.c)",
       {"<a href=\"../x\" rel=\"noopener nofollow\">r</a>",
        "<a href=\"mailto:a@b.c\" rel=\"noopener nofollow\">m</a>"},
       {}},
      {"autolinks",
       "see www.example.com and https://x.org/p",
       {"<a href=\"http://www.example.com\" rel=\"noopener nofollow\">www.example.com</a>",
        "<a href=\"https://x.org/p\" rel=\"noopener nofollow\">https://x.org/p</a>"},
       {}},
      {"table",
       "| a | b | c |\n|:-|:-:|-:|\n| 1 | <i>2</i> | 3 |\n",
       {"<table>", "<thead>", "<th class=\"md-left\">a</th>", "<th class=\"md-center\">b</th>",
        "<tbody>", "<td class=\"md-center\">&lt;i&gt;2&lt;/i&gt;</td>",
        "<td class=\"md-right\">3</td>"},
       {"style="}},
      {"table in a quote in a list",
       "- > | a |\n  > |---|\n  > | `<x>` |\n",
       {"<li><blockquote>", "<table>", "<td><code>&lt;x&gt;</code></td>"},
       {}},
      {"strikethrough",
       "~~gone~~ and *em* **strong**",
       {"<del>gone</del>", "<em>em</em>", "<strong>strong</strong>"},
       {}},
      {"headings move down", "# T\n###### six\n", {"<h2>T</h2>", "<h6>six</h6>"}, {"<h1"}},
      {"fenced code highlighted",
       "```go\nfunc x() {}\n```\n",
       {"<pre class=\"md-code\"><code><span class=\"tok-kw\">func</span> x() {}</code></pre>"},
       {}},
      {"html in code fence",
       "```\n<script>\n```\n",
       {"<pre class=\"md-code\"><code>&lt;script&gt;</code></pre>"},
       {"<script"}},
      {"ordered start", "3. a\n4. b\n", {"<ol start=\"3\">", "<li>a</li>"}, {"<p>"}},
      {"invalid UTF-8 and NUL", std::string("a\xff\x00z", 4), {"a\xef\xbf\xbd"}, {"\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = renderMarkdown(c.in);
    ASSERT_TRUE(html.has_value());
    for (const auto& s : c.has) EXPECT_NE(html->find(s), std::string::npos) << s << "\n" << *html;
    for (const auto& s : c.hasNot) {
      EXPECT_EQ(html->find(s), std::string::npos) << s << "\n" << *html;
    }
    auto reading = readMarkup(*html, MarkupKind::kMarkdown);
    EXPECT_FALSE(reading.problem) << *reading.problem << "\n" << *html;
  }
}

TEST(MarkdownUrlAllowed, ReadsTheSchemeAsABrowserDoes) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://e.org", true},
      {"HTTP://e.org", true},
      {"mailto:a@b", true},
      {"/raw/x", true},
      {"x/y:z", true},
      {"?a=b:c", true},
      {"", true},
      {"javascript:x", false},
      {" JaVaScRiPt:x", false},
      {"java\tscript:x", false},
      {"java\nscript:x", false},
      {"\x01\x02javascript:x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
      {"file:///etc", false},
      {"javascript\\:x", false},
      {"https\x0b://e.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownUrlAllowed(c.url), c.allowed) << c.url;
}

// Nesting past the bound keeps the text and drops the elements, so the page never holds a
// thousand open elements; lists keep their items with them, so the markup stays balanced.
TEST(RenderMarkdown, DeepNestingIsFlattened) {
  struct Case {
    std::string name, in, tag;
  } cases[] = {
      {"quotes", repeat(">", 5000) + " deep\n", "<blockquote>"},
      {"lists", repeat("- ", 2000) + "deep\n", "<ul>"},
      {"emphasis", repeat("*", 3000) + "deep" + repeat("*", 3000), "<em>"},
      {"links in emphasis", repeat("*[", 2000) + "deep" + repeat("](/x)*", 2000), "<a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = renderMarkdown(c.in);
    ASSERT_TRUE(html.has_value());
    EXPECT_NE(html->find("deep"), std::string::npos);
    EXPECT_LE(count(*html, c.tag), static_cast<size_t>(kMaxMarkdownDepth));
    auto reading = readMarkup(*html, MarkupKind::kMarkdown);
    EXPECT_FALSE(reading.problem) << *reading.problem;
  }
}

TEST(RenderMarkdown, RefusesOverItsBounds) {
  EXPECT_EQ(renderMarkdown("12345", {.maxInputBytes = 4}).error(), RenderRefusal::kTooLarge);
  // A table's short rows are padded to the header's width: little input, much output.
  std::string wide =
      "|" + repeat("a|", 500) + "\n|" + repeat("-|", 500) + "\n" + repeat("x\n", 200);
  EXPECT_EQ(renderMarkdown(wide, {.maxOutputBytes = 100000}).error(),
            RenderRefusal::kTooMuchOutput);
  EXPECT_TRUE(renderMarkdown(wide).has_value());
  // Shapes whose parsing costs far more than their size: refused before the parser runs.
  struct Case {
    std::string name, in;
  } costly[] = {
      {"padded table",
       "|" + repeat("a|", 1000) + "\n|" + repeat("-|", 1000) + "\n" + repeat("x\n", 300)},
      {"padded table in a quoted list", "> - |" + repeat("a|", 1000) + "\n>   |" +
                                            repeat(":-|", 1000) + "\n" + repeat(">   x\n", 300)},
      {"tables one after another", repeat("|a|b|\n|-|-|\n" + repeat("|x|\n", 100) + "\n", 700)},
      {"a long word of @", repeat("a@", 200000)},
  };
  for (const Case& c : costly) {
    EXPECT_EQ(renderMarkdown(c.in).error(), RenderRefusal::kTooComplex) << c.name;
  }
  // Addresses in ordinary prose are within the bound, and linked.
  auto mail = renderMarkdown(repeat("write to someone@example.org today\n", 20000) +
                             repeat(repeat("a@", 10000) + " ", 10));
  ASSERT_TRUE(mail.has_value());
  EXPECT_NE(mail->find("href=\"mailto:someone@example.org\""), std::string::npos);
}

// The page's view of a Markdown paste: rendered by default, its source on asking, and a text over
// the renderer's bound (10 MB here) shown as source with a note instead of rendered.
TEST(ViewMarkup, MarkdownViews) {
  auto rendered = viewMarkup("# Hi\n", "Markdown", true);
  EXPECT_EQ(rendered.info.kind, RenderedKind::kMarkdown);
  EXPECT_TRUE(rendered.info.rendered);
  EXPECT_EQ(rendered.html, "<h2>Hi</h2>\n");

  auto source = viewMarkup("# Hi\n", "md", false);
  EXPECT_EQ(source.info.kind, RenderedKind::kMarkdown);
  EXPECT_FALSE(source.info.rendered);
  EXPECT_EQ(source.html.find("<h2>"), std::string::npos);
  EXPECT_TRUE(source.info.note.empty());

  std::string big = repeat("Some *text* with a [link](https://e.org/).\n\n", 250000);
  ASSERT_GT(big.size(), size_t{10} << 20);
  auto large = viewMarkup(big, "markdown", true);
  EXPECT_FALSE(large.info.rendered);
  EXPECT_NE(large.info.note.find("too large"), std::string::npos);
  EXPECT_EQ(std::count(large.html.begin(), large.html.end(), '\n'),
            std::count(big.begin(), big.end(), '\n'));

  // Other languages have a single view whatever is asked.
  auto go = viewMarkup("func x() {}", "go", true);
  EXPECT_EQ(go.info.kind, RenderedKind::kNone);
  EXPECT_FALSE(go.info.rendered);
}

}  // namespace
}  // namespace vorlane
