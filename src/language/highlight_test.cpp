#include "language/highlight.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"
#include "language/testing/reference_highlight.h"

namespace vorlane {
namespace {

std::string span(std::string_view cls, std::string_view html) {
  return "<span class=\"tok-" + std::string(cls) + "\">" + std::string(html) + "</span>";
}
std::string kw(std::string_view h) { return span("kw", h); }
std::string str(std::string_view h) { return span("str", h); }
std::string num(std::string_view h) { return span("num", h); }
std::string com(std::string_view h) { return span("com", h); }

TEST(ResolveLang, TrimsLowerCasesAndFollowsAliases) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"Python ", "python"},
      {"TS", "typescript"},
      {"typescript", "typescript"},
      {"C++", "cpp"},
      {"rs", "rust"},
      {"\tGoLang\r\n", "go"},
      {"JAVA", "java"},
      {"json", "json"},
      {"zsh", "bash"},
      {"sql", "sql"},
      {"\u00a0py\u3000", "python"},       // Unicode white space is trimmed too
      {"javascr\u0130pt", "javascript"},  // U+0130 lower-cases to ASCII "i"
      {"yaml", "yaml"},
      {"markdown", "markdown"},
      {"text", nullptr},
      {" Yml ", "yaml"},
      {"", nullptr},
      {" \t ", nullptr},
      {"ruby", "ruby"},
      {"C#", "csharp"},
      {"cobol", nullptr},
      {"csharp", "csharp"},
      {"p y", nullptr},
      {"py\xc2", nullptr},  // a truncated character is not white space
      {"gо", nullptr},      // Cyrillic о
  };
  for (const auto& c : cases) {
    auto got = resolveLang(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << "'" << c.in << "' resolved to " << got->key;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->key, c.want) << c.in;
      EXPECT_EQ(got->rules, &hlLangs().at(c.want)) << c.in;
    }
  }
}

TEST(ResolveLang, EveryAliasNamesARuleSet) {
  // The six rule sets of the shared token pattern, and only they, have no scanner of their own.
  for (const auto& [key, lang] : hlLangs()) {
    bool shared = key == "go" || key == "python" || key == "javascript" || key == "json" ||
                  key == "bash" || key == "sql";
    EXPECT_EQ(lang.syntax == nullptr, shared) << key;
  }
  for (const auto& [alias, key] : hlAliases()) EXPECT_TRUE(hlLangs().contains(key)) << alias;
}

// Every language the guesser can name resolves to a rule set, except "text".
TEST(ResolveLang, EveryGuessableLanguageHasRules) {
  std::vector<std::string> names;
  for (std::string_view lang : kClassifierLanguages) names.push_back(normalizeLang(lang));
  for (const hintRule& rule : hintRules()) names.push_back(normalizeLang(rule.lang));
  for (const auto& name : names) EXPECT_TRUE(resolveLang(name)) << name;
  EXPECT_FALSE(resolveLang(guessLang("just some words")));
}

TEST(HighlightCode, Tokens) {
  struct Case {
    const char* lang;
    std::string in;
    std::string want;
  } cases[] = {
      {"go", "x := a < b", "x := a &lt; b"},
      {"go", "func main() { return nil }",
       kw("func") + " main() { " + kw("return") + " " + kw("nil") + " }"},
      {"go", "format _for For x1", "format _for For x1"},  // keywords match whole words only
      // "--" is a token of its own that swallows the line, unclassified where it is no marker.
      {"go", "i-- // decrement", "i-- // decrement"},
      {"go", "# note", "# note"},
      {"javascript", "a #b \"c\" 1", "a #b &#34;c&#34; 1"},
      {"json", "-- x \"y\"", "-- x &#34;y&#34;"},
      {"python", "# note", com("# note")},
      {"python", "a // b", "a " + com("// b")},
      {"python", "False false None", kw("False") + " false " + kw("None")},
      {"json", "// x", com("// x")},  // "//" and "/*" are comments in every rule set
      {"json", "/* x */ 1", com("/* x */") + " " + num("1")},
      {"bash", "echo \"hi\" # done", kw("echo") + " " + str("&#34;hi&#34;") + " " + com("# done")},
      {"sql", "SELECT x FROM t -- note",
       kw("SELECT") + " x " + kw("FROM") + " t " + com("-- note")},
      {"sql", "select x from t", "select x from t"},
      {"json", "{\"a\": -5, \"b\": true}",
       "{" + str("&#34;a&#34;") + ": -" + num("5") + ", " + str("&#34;b&#34;") + ": " + kw("true") +
           "}"},
      // Block comments end at "*/" or at the end of their line; the next line is code again.
      {"go", "x /* open\nstill */ y", "x " + com("/* open") + "\nstill */ y"},
      {"go", "a /* b */ c /**/", "a " + com("/* b */") + " c " + com("/**/")},
      {"go", "/*/ x", com("/*/ x")},
      // Strings: escapes, unterminated strings, a trailing backslash, backticks without escapes.
      {"go", R"(s := "<b>")", "s := " + str("&#34;&lt;b&gt;&#34;")},
      {"go", R"("a\"b" c)", str(R"(&#34;a\&#34;b&#34;)") + " c"},
      {"go", R"("abc)", str("&#34;abc")},
      {"go", R"("ab\)", str("&#34;ab") + "\\"},
      {"go", R"(`a\` b)", str("`a\\`") + " b"},
      {"go", "`open", str("`open")},
      {"python", "it's a 'test", "it" + str("&#39;s a &#39;") + "test"},
      // Numbers need word boundaries; a point is taken only before a word character.
      {"go", "0x1F 3.14 123abc 1.5e3",
       num("0x1F") + " " + num("3.14") + " 123abc " + num("1.") + "5e3"},
      {"go", "1. 1.x a.5 0x 09",
       num("1") + ". " + num("1.") + "x a." + num("5") + " 0x " + num("09")},
      {"go", "x-1", "x-" + num("1")},
      // Lines.
      {"go", "a\nb\n", "a\nb\n"},
      {"go", "", ""},
      {"go", "\n\n", "\n\n"},
      {"go", "// c\r\nx\r", com("// c\r") + "\nx\r"},
      // Unresolved languages are only escaped.
      {"cobol", "# <b>\"x\" & 'y'\n", "# &lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;\n"},
      {"", "func", "func"},
      {"text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlightCode(c.in, c.lang), c.want) << c.lang << ": " << c.in;
  }
}

TEST(HighlightCode, HostileInputStaysText) {
  struct Case {
    const char* lang;
    std::string in;
    std::string want;
  } cases[] = {
      {"go", "</code><script>alert(1)</script>",
       "&lt;/code&gt;&lt;script&gt;alert(" + num("1") + ")&lt;/script&gt;"},
      {"go", "\" onmouseover=\"x", str("&#34; onmouseover=&#34;") + "x"},
      {"python", "' onload='x", str("&#39; onload=&#39;") + "x"},
      {"go", "&lt; &amp;", "&amp;lt; &amp;amp;"},
      {"python", "# </span><span class=\"x\">",
       com("# &lt;/span&gt;&lt;span class=&#34;x&#34;&gt;")},
      // Bytes that are not UTF-8 are ordinary characters: they neither end a string or comment
      // nor change on the way through.
      {"go", "\"\xff\xfe\" x", str("&#34;\xff\xfe&#34;") + " x"},
      {"go", "// caf\xe9 <", com("// caf\xe9 &lt;")},
      {"go", "\xc3(\xa9if", "\xc3(\xa9" + kw("if")},
      {"go", std::string("a\0<b", 4), std::string("a\0&lt;b", 7)},
      {"csharp", "\xff<\x80", "\xff&lt;\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlightCode(c.in, c.lang), c.want) << c.lang << ": " << c.in;
  }
}

TEST(HighlightCode, VeryLongLines) {
  std::string in, want;
  for (int i = 0; i < 20000; ++i) {
    in += "if a<b \"c\" ";
    want += kw("if") + " a&lt;b " + str("&#34;c&#34;") + " ";
  }
  // Compared as a flag: a failure message with megabytes of HTML helps nobody.
  EXPECT_TRUE(highlightCode(in, "go") == want);

  std::string comment = "/*" + std::string(1 << 18, '<');
  std::string got = highlightCode(comment + "\nx", "go");
  EXPECT_EQ(got.size(), comment.size() * 4 - 6 + 29 + 2);  // each "<" becomes "&lt;"
  EXPECT_TRUE(got.starts_with("<span class=\"tok-com\">/*&lt;&lt;"));
  EXPECT_TRUE(got.ends_with("&lt;</span>\nx"));

  // Markup of many MiB, made in blocks and joined: the same bytes as line by line, and sized once.
  std::string lines, joined;
  const hlLang& go = hlLangs().at("go");
  for (int i = 0; i < 300000; ++i) {
    std::string line = i % 3 ? "/*" : "x := \"<" + std::to_string(i) + ">\"";
    lines += line + "\n";
    joined += highlightLine(line, go) + "\n";
  }
  got = highlightCode(lines, "go");
  EXPECT_GT(got.size(), size_t{8} << 20);
  EXPECT_TRUE(got == joined);
  EXPECT_EQ(got.capacity(), got.size());
}

TEST(HighlightLine, MatchesHighlightCodeOnOneLine) {
  const hlLang& py = hlLangs().at("python");
  EXPECT_EQ(highlightLine("def f(): # x", py), kw("def") + " f(): " + com("# x"));
  EXPECT_EQ(highlightLine("", py), "");
  EXPECT_EQ(highlightLine("a\rb", py), "a\rb");
}

// Random texts built from pieces that exercise every alternative and its edges.
std::string randomText(std::mt19937& rng, bool validUtf8) {
  static const std::vector<std::string> pieces = {
      "\"",     "'",    "`",    "\\",   "/",  "*", "-",      "#",  "0",  "x",  "1F", ".",  " ",
      "\n",     "\r",   "<",    ">",    "&",  "a", "_",      "e3", "9",  "(",  ")",  "if", "for",
      "SELECT", "True", "echo", "null", "\t", "é", "\u2028", "/*", "*/", "//", "--", "0x", "1.5",
  };
  static const std::vector<std::string> bad = {"\xff", "\xc3", "\x80", std::string(1, '\0')};
  std::uniform_int_distribution<size_t> len(0, 40);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) {
    if (!validUtf8 && rng() % 8 == 0) {
      s += bad[rng() % bad.size()];
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

const char* const kLangs[] = {"go", "python", "javascript", "json", "bash", "sql", "ruby"};

TEST(HighlightCode, AgreesWithReferenceOnRandomTexts) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string in = randomText(rng, /*validUtf8=*/false);
    const char* lang = kLangs[i % std::size(kLangs)];
    ASSERT_EQ(highlightCode(in, lang), test_support::referenceHighlight(in, lang, hlTokenRe()))
        << lang << ": " << in;
  }
}

// Byte matching gives the same tokens as UTF-8 matching wherever the text is valid UTF-8.
TEST(HighlightCode, ByteMatchingEqualsUtf8MatchingOnValidText) {
  RE2 utf8(hlTokenRe().pattern());
  ASSERT_TRUE(utf8.ok());
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string in = randomText(rng, /*validUtf8=*/true);
    const char* lang = kLangs[i % std::size(kLangs)];
    ASSERT_EQ(highlightCode(in, lang), test_support::referenceHighlight(in, lang, utf8))
        << lang << ": " << in;
  }
}

}  // namespace
}  // namespace vorlane
