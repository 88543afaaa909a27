/*
 * Compares the encoders' output with literal expected texts, covering ordinary input, markup and
 * malformed UTF-8. The HTML tables are also tried one by one through escaped<>, so a byte added to
 * or lost from a variant shows up.
 */
#include "text/escape.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(HtmlEscape, EscapesEveryCharacterSpecialInTextOrQuotedAttributes) {
  // The "&amp;" in the input comes out as "&amp;amp;": markup that is already escaped is escaped
  // again, so callers must escape once.
  EXPECT_EQ(htmlEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("a\r\nb\tc"), "a&#13;\nb\tc");
  EXPECT_EQ(htmlEscape("plain ünïcode"), "plain ünïcode");
  EXPECT_EQ(htmlEscape(""), "");
}

// The tables differ in the quotes and the carriage return, so those bytes appear in rows that must
// keep them too.
TEST(HtmlEscape, EachTableEscapesExactlyItsBytes) {
  EXPECT_EQ(escaped<kHtmlTextEscapes>("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(escaped<kHtmlTextEscapes>("a &amp; b"), "a &amp;amp; b");
  EXPECT_EQ(escaped<kHtmlTextEscapes>("\"q\" 'a'"), "\"q\" 'a'");
  EXPECT_EQ(escaped<kHtmlTextEscapes>(""), "");
  EXPECT_EQ(escaped<kHtmlEscapes>("<\"'&>\r"), "&lt;&#34;&#39;&amp;&gt;\r");
  EXPECT_EQ(escaped<kCarriageReturnEscapes>("<b>\r\n&amp;\r"), "<b>&#13;\n&amp;&#13;");
}

TEST(JsString, HostileValuesCannotLeaveTheLiteralOrTheScript) {
  struct Case {
    // A std::string, so the row with a NUL can state its length, 13. That literal is split after
    // \x07, or the hex escape would take in the "de" of "del".
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"</script><script>alert(1)</script>",
       R"("\u003C/script\u003E\u003Cscript\u003Ealert(1)\u003C/script\u003E")"},
      {"\"'", R"("\u0022\u0027")"},
      {"<!--", R"("\u003C!--")"},
      {"a&b", R"("a\u0026b")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\rl3\tx", R"("l1\nl2\rl3\tx")"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       R"("nul\u0000bell\u0007del\u007F")"},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"ünï 😀", "\"ünï 😀\""},
      {"bad\xff\xc3", R"("bad\uFFFD\uFFFD")"},
      {"\xed\xa0\x80", R"("\uFFFD\uFFFD\uFFFD")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\uFFFD\uFFFD")"},            // nor an overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.in), c.want) << c.in;
}

TEST(UrlEscape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(urlEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(urlEscape("javascript:alert(1)"), "javascript%3Aalert%281%29");
  EXPECT_EQ(urlEscape("/evil.com?x=1&y=\"2\"#f"), "%2Fevil.com%3Fx%3D1%26y%3D%222%22%23f");
  // Encoding goes byte by byte, so "ü" becomes two escapes; a space is %20, not "+".
  EXPECT_EQ(urlEscape("a b+ü"), "a%20b%2B%C3%BC");
  EXPECT_EQ(urlEscape("<'>"), "%3C%27%3E");
}

}  // namespace
}  // namespace vorlane::text
