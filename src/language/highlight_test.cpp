/*
 * Checks the language resolver and the highlighter through exact expected HTML, comparison with a
 * reference highlighter on random texts, and decoding of the HTML back to its input. Rule sets
 * come in two kinds: those that share one token pattern and those whose syntax pointer names a
 * scanner, and the tests choose their languages by that split. Small helpers build the expected
 * spans, either from HTML escaped by hand or from a compact notation that they escape. The random
 * tests use fixed seeds, so a failing text turns up again on the next run. The decoder near the
 * end serves both the random contract test and the long inputs, where no expected HTML is written
 * out.
 */
#include "language/highlight.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"
#include "language/testing/reference_highlight.h"

namespace vorlane {
namespace {

// Puts the text into the span exactly as given, so callers must pass HTML that is already escaped.
// For example, span("str", "&#34;c&#34;") yields a span holding the quoted letter c.
std::string span(std::string_view cls, std::string_view html) {
  return "<span class=\"tok-" + std::string(cls) + "\">" + std::string(html) + "</span>";
}
// One shorthand for each class that the hand-escaped tables expect. Like span, they take escaped
// HTML, so a raw quote or "<" in an argument would make the expected value wrong.
std::string kw(std::string_view h) { return span("kw", h); }
std::string str(std::string_view h) { return span("str", h); }
std::string num(std::string_view h) { return span("num", h); }
std::string com(std::string_view h) { return span("com", h); }

TEST(ResolveLang, TrimsLowerCasesAndFollowsAliases) {
  // Trimming works on the ends only: "\tGoLang\r\n" becomes "golang", which the aliases lead to
  // "go", while "p y" keeps its inner blank and finds nothing.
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
      // The streamed message is evaluated only when the expectation fails, and then got holds a
      // value, so reading got->key here never touches an empty result.
      EXPECT_FALSE(got) << "'" << c.in << "' resolved to " << got->key;
    } else {
      // This must be an ASSERT: it leaves the test when nothing was found, before the next lines
      // dereference got.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->key, c.want) << c.in;
      // Compares addresses, not contents: the resolver has to hand out the entry that lives in
      // hlLangs() itself, so a copy of the rules would fail here.
      EXPECT_EQ(got->rules, &hlLangs().at(c.want)) << c.in;
    }
  }
}

// Checks the tables behind resolveLang for agreement with each other, so a key added to one of
// them without the other shows up here.
TEST(ResolveLang, EveryAliasNamesARuleSet) {
  // The six rule sets of the shared token pattern, and only they, have no scanner of their own.
  for (const auto& [key, lang] : hlLangs()) {
    // A new rule set that uses the shared pattern has to be added to this list. One with its own
    // scanner needs no change here, but SamplePerLanguage will ask for a sample.
    bool shared = key == "go" || key == "python" || key == "javascript" || key == "json" ||
                  key == "bash" || key == "sql";
    // The equality works in both directions: a shared language that gains a scanner fails, and so
    // does a scanner language that loses its own.
    EXPECT_EQ(lang.syntax == nullptr, shared) << key;
  }
  // An alias must lead straight to a key of hlLangs(). One that led to another alias would fail.
  for (const auto& [alias, key] : hlAliases()) EXPECT_TRUE(hlLangs().contains(key)) << alias;
}

// Every language the guesser can name resolves to a rule set, except "text".
TEST(ResolveLang, EveryGuessableLanguageHasRules) {
  // Names come from two places, the classifier's language list and the hint rules, and both go
  // through normalizeLang before they are looked up.
  std::vector<std::string> names;
  for (std::string_view lang : kClassifierLanguages) names.push_back(normalizeLang(lang));
  for (const hintRule& rule : hintRules()) names.push_back(normalizeLang(rule.lang));
  for (const auto& name : names) EXPECT_TRUE(resolveLang(name)) << name;
  // Prose without any sign of code must get a guess that resolves to nothing, which leaves it
  // escaped but without spans.
  EXPECT_FALSE(resolveLang(guessLang("just some words")));
}

TEST(HighlightCode, Tokens) {
  // The number rows show the pattern giving ground at word boundaries. In "1.5e3" the number
  // cannot stop after "1.5", because "e" follows directly, so it falls back to "1.", where the
  // boundary lies between the point and the 5, and "5e3" stays plain. In "1. " no boundary follows
  // the point, so only "1" is taken.
  struct Case {
    const char* lang;
    // Rows that end inside a string show where an unterminated one stops: it runs to the end of
    // its line, but a last backslash with nothing to escape stays outside the span.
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
    // The language and the input are added to the message because a loop over a table reports the
    // same source position for each row.
    EXPECT_EQ(highlightCode(c.in, c.lang), c.want) << c.lang << ": " << c.in;
  }
}

TEST(HighlightCode, HostileInputStaysText) {
  // Text that already looks escaped is escaped once more: "&lt;" must come out as "&amp;lt;", so
  // that the page shows the four characters that were typed and not a "<".
  struct Case {
    const char* lang;
    // A std::string with an explicit length can carry a NUL byte. The row with "a\0<b" is 4 bytes
    // long and its result 7, since only "<" grows, from one byte to four.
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
  // Builds input and expected HTML side by side, giving a single line of 220,000 bytes (20,000
  // times 11) with no line break at which the work could be split.
  for (int i = 0; i < 20000; ++i) {
    in += "if a<b \"c\" ";
    want += kw("if") + " a&lt;b " + str("&#34;c&#34;") + " ";
  }
  // Compared as a flag: a failure message with megabytes of HTML helps nobody.
  EXPECT_TRUE(highlightCode(in, "go") == want);

  // An unclosed block comment of 2 + 262,144 bytes. In Go rules it ends with its line, so the "x"
  // after the break has to come out as plain code.
  std::string comment = "/*" + std::string(1 << 18, '<');
  std::string got = highlightCode(comment + "\nx", "go");
  // Multiplying by 4 also counts the "/" and "*" as 4 bytes each although they stay 1 byte, hence
  // minus 6. The opening tag takes 22 bytes and the closing tag 7, together 29, and "\nx" adds 2.
  // With 262,146 bytes of comment the total is 1,048,609.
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
  // Guards the premise of the test. The HTML comes to about 12 million bytes, and if the samples
  // were cut to below 8 MiB, the checks that follow could pass without reaching the joining of
  // blocks.
  EXPECT_GT(got.size(), size_t{8} << 20);
  EXPECT_TRUE(got == joined);
  // Holds only if the result was allocated at its final length. A string grown by appending would
  // normally end up with spare capacity.
  EXPECT_EQ(got.capacity(), got.size());
}

// highlightLine takes the rules directly instead of a language name. A "\r" is not a line break to
// it and passes through unchanged.
TEST(HighlightLine, MatchesHighlightCodeOnOneLine) {
  const hlLang& py = hlLangs().at("python");
  EXPECT_EQ(highlightLine("def f(): # x", py), kw("def") + " f(): " + com("# x"));
  EXPECT_EQ(highlightLine("", py), "");
  EXPECT_EQ(highlightLine("a\rb", py), "a\rb");
}

// The expected HTML written compactly: "«cls|text»" is a span of class tok-cls around the text (the
// class ends at the first "|"), everything else is plain; all text is escaped here.
std::string expand(std::string_view note) {
  std::string out;
  size_t i = 0;
  while (i < note.size()) {
    // The marks "«" and "»" are two bytes each in UTF-8, which is why positions below move on by 2
    // past them.
    size_t open = note.find("«", i);
    if (open == std::string_view::npos) open = note.size();
    // Plain text before the next mark, or the whole tail when there is none. It is escaped by the
    // test support's function, so the expected value does not depend on the escaping inside
    // highlightCode.
    out += test_support::referenceEscape(note.substr(i, open - i));
    // After the last span the tail has been appended and nothing is left to parse. Going on would
    // look for a bar and a closing mark that do not exist.
    if (open == note.size()) break;
    size_t bar = note.find('|', open);
    // The search starts one byte into the text, so a span needs at least one byte of text. In
    // "«kw|if»" open is 0, bar is 4 and close is 7, which gives the class "kw" and the text "if",
    // and i moves on to 9. In "«kw||»" the first bar ends the class and the second is the text.
    size_t close = note.find("»", bar + 2);
    std::string_view cls = note.substr(open + 2, bar - open - 2);
    out += span(cls, test_support::referenceEscape(note.substr(bar + 1, close - bar - 1)));
    i = close + 2;
  }
  return out;
}

// One sample per rule set with a scanner: its comment, string and number forms, keywords, the
// extras of the language, and the constructs that continue onto the next lines.
TEST(HighlightCode, SamplePerLanguage) {
  // A construct that runs over several lines is expected as one span per line, since no span may
  // cross a line break. An empty line inside it gets no span at all, as the blank line between
  // "=pod" and "=cut" shows.
  struct Case {
    const char* lang;
    std::string in;
    std::string want;
  } cases[] = {
      {"c",
       "#include <stdio.h>\n"
       "/* multi\n"
       "   line */ int main(void) { char c = '\\n'; return sizeof(x) + 0x1Fu + 1.5e-3f; } // done",
       "«kw|#include» «str|<stdio.h>»\n"
       "«com|/* multi»\n"
       "«com|   line */» «kw|int» main(«kw|void») { «kw|char» c = «str|'\\n'»; «kw|return» "
       "«kw|sizeof»(x) + «num|0x1Fu» + «num|1.5e-3f»; } «com|// done»"},
      {"cpp",
       "#include <vector>\n"
       "auto s = R\"xy(raw\n"
       " )\" still)xy\"; std::string v = nullptr; // c",
       "«kw|#include» «str|<vector>»\n"
       "«kw|auto» s = «str|R\"xy(raw»\n"
       "«str| )\" still)xy\"»; «kw|std»::«kw|string» v = «kw|nullptr»; «com|// c»"},
      {"csharp",
       "#region Main\n"
       "var s = @\"C:\\x \"\"q\"\"\n"
       "\"; var t = $\"{a}\"; string u = \"\"\"\n"
       "raw\n"
       "\"\"\"; /* c */",
       "«kw|#region» Main\n"
       "«kw|var» s = «str|@\"C:\\x \"\"q\"\"»\n"
       "«str|\"»; «kw|var» t = «str|$\"{a}\"»; «kw|string» u = «str|\"\"\"»\n"
       "«str|raw»\n"
       "«str|\"\"\"»; «com|/* c */»"},
      {"css",
       "@media (max-width: 600px) {\n"
       "  a:hover { color: #fff !important; margin: .5em 10px; }\n"
       "}\n"
       "/* c\n"
       " */ #id .c { font: \"x\" }",
       "«kw|@media» (max-width: «num|600px») {\n"
       "  a:hover { «key|color»: «num|#fff» «kw|!important»; «key|margin»: «num|.5em» «num|10px»; "
       "}\n"
       "}\n"
       "«com|/* c»\n"
       "«com| */» #id .c { «key|font»: «str|\"x\"» }"},
      {"diff",
       "diff --git a/x b/x\n"
       "index 1..2 100644\n"
       "--- a/x\n"
       "+++ b/x\n"
       "@@ -1,3 +1,3 @@ func\n"
       " ctx\n"
       "--- removed dashes\n"
       "+++ added plus\n"
       "\\ No newline at end of file\n"
       "-outside the hunk",
       "«head|diff --git a/x b/x»\n"
       "«head|index 1..2 100644»\n"
       "«head|--- a/x»\n"
       "«head|+++ b/x»\n"
       "«hunk|@@ -1,3 +1,3 @@ func»\n"
       " ctx\n"
       "«del|--- removed dashes»\n"
       "«add|+++ added plus»\n"
       "«com|\\ No newline at end of file»\n"
       "«del|-outside the hunk»"},
      {"dockerfile",
       "FROM golang:1.22 AS build\n"
       "# c\n"
       "RUN apt-get update && \\\n"
       "    apt-get install -y curl\n"
       "EXPOSE 8080\n"
       "CMD [\"./app\", \"--port\", \"80\"]\n"
       "RUN <<EOF\n"
       "echo hi\n"
       "EOF\n"
       "onbuild run make",
       "«kw|FROM» golang:«num|1.22» «kw|AS» build\n"
       "«com|# c»\n"
       "«kw|RUN» apt-get update && \\\n"
       "    apt-get install -y curl\n"
       "«kw|EXPOSE» «num|8080»\n"
       "«kw|CMD» [«str|\"./app\"», «str|\"--port\"», «str|\"80\"»]\n"
       "«kw|RUN» «str|<<EOF»\n"
       "«str|echo hi»\n"
       "«str|EOF»\n"
       "«kw|onbuild» «kw|run» make"},
      {"html",
       "<!DOCTYPE html>\n"
       "<a href=\"x\" class=big\n"
       "  id='y' disabled>T &amp; <!-- c\n"
       "--></a><script>if (a<b) x()</script>",
       "«tag|<!DOCTYPE» «attr|html»«tag|>»\n"
       "«tag|<a» «attr|href»=«str|\"x\"» «attr|class»=«str|big»\n"
       "  «attr|id»=«str|'y'» «attr|disabled»«tag|>»T &amp; «com|<!-- c»\n"
       "«com|-->»«tag|</a»«tag|>»«tag|<script»«tag|>»if (a<b) x()«tag|</script»«tag|>»"},
      {"ini",
       "; c\n"
       "[Unit]\n"
       "Description=Foo bar\n"
       "After = network.target\n"
       "# c\n"
       "port: 8080\n"
       "flag = true\n"
       "name = \"quoted\"",
       "«com|; c»\n"
       "«sect|[Unit]»\n"
       "«key|Description»=Foo bar\n"
       "«key|After» = network.target\n"
       "«com|# c»\n"
       "«key|port»: «num|8080»\n"
       "«key|flag» = «kw|true»\n"
       "«key|name» = «str|\"quoted\"»"},
      {"java",
       "@Override public String f() { return \"\"\"\n"
       "  text \"q\"\n"
       "  \"\"\"; } // c",
       "@Override «kw|public» «kw|String» f() { «kw|return» «str|\"\"\"»\n"
       "«str|  text \"q\"»\n"
       "«str|  \"\"\"»; } «com|// c»"},
      {"lua",
       "--[==[ long\n"
       "]==] local s = [[a\n"
       "b]] -- c\n"
       "function f() return \"x\" end",
       "«com|--[==[ long»\n"
       "«com|]==]» «kw|local» s = «str|[[a»\n"
       "«str|b]]» «com|-- c»\n"
       "«kw|function» f() «kw|return» «str|\"x\"» «kw|end»"},
      {"markdown",
       "# Title *x*\n"
       "Some *em* and **strong** `code` [l](http://x) snake_case_word\n"
       "> quote\n"
       "- item\n"
       "1. one\n"
       "```go\n"
       "func *x*\n"
       "```\n"
       "---",
       "«head|# Title *x*»\n"
       "Some «em|*em*» and «strong|**strong**» «code|`code`» [l]«str|(http://x)» snake_case_word\n"
       "«com|> »quote\n"
       "«kw|-» item\n"
       "«kw|1.» one\n"
       "«code|```go»\n"
       "«code|func *x*»\n"
       "«code|```»\n"
       "«kw|---»"},
      {"mysql",
       "SELECT name, COUNT(*) FROM t WHERE x = 'it''s' # c\n"
       "select 1 /* a\n"
       "b */ -- d",
       "«kw|SELECT» name, «kw|COUNT»(*) «kw|FROM» t «kw|WHERE» x = «str|'it'»«str|'s'» «com|# c»\n"
       "«kw|select» «num|1» «com|/* a»\n"
       "«com|b */» «com|-- d»"},
      {"perl",
       "my $x = $#a; print <<\"END\";\n"
       "hi\n"
       "END\n"
       "=pod\n"
       "\n"
       "=cut\n"
       "sub f { return 1 } # c",
       "«kw|my» $x = $#a; «kw|print» «str|<<\"END\"»;\n"
       "«str|hi»\n"
       "«str|END»\n"
       "«com|=pod»\n"
       "\n"
       "«com|=cut»\n"
       "«kw|sub» f { «kw|return» «num|1» } «com|# c»"},
      {"php",
       "<?php\n"
       "$x = <<<EOT\n"
       "  Hi $name\n"
       "  EOT;\n"
       "echo \"a\" . $y; # c\n"
       "?>",
       "«tag|<?php»\n"
       "$x = «str|<<<EOT»\n"
       "«str|  Hi $name»\n"
       "«str|  EOT»;\n"
       "«kw|echo» «str|\"a\"» . $y; «com|# c»\n"
       "«tag|?>»"},
      {"postgresql",
       "create function f() returns int as $body$\n"
       "  select 1;\n"
       "$body$ language sql; -- c",
       "«kw|create» «kw|function» f() «kw|returns» «kw|int» «kw|as» «str|$body$»\n"
       "«str|  select 1;»\n"
       "«str|$body$» «kw|language» sql; «com|-- c»"},
      {"ruby",
       "x = <<~EOS\n"
       "  text\n"
       "  EOS\n"
       "=begin\n"
       "doc\n"
       "=end\n"
       "puts \"a#{b}\" if x # c",
       "x = «str|<<~EOS»\n"
       "«str|  text»\n"
       "«str|  EOS»\n"
       "«com|=begin»\n"
       "«com|doc»\n"
       "«com|=end»\n"
       "«kw|puts» «str|\"a#{b}\"» «kw|if» x «com|# c»"},
      {"rust",
       "fn f<'a>(x: &'a str) -> u8 { let c = 'x'; let r = r#\"a\"b\"#; /* a /* b */ c */ 1 }\n"
       "let s = \"multi\n"
       "line\";",
       "«kw|fn» f<'a>(x: &'a «kw|str») -> «kw|u8» { «kw|let» c = «str|'x'»; «kw|let» r = "
       "«str|r#\"a\"b\"#»; «com|/* a /* b */ c */» «num|1» }\n"
       "«kw|let» s = «str|\"multi»\n"
       "«str|line\"»;"},
      {"sqlite", "insert or replace into t values ('a', \"b\", 1.5) -- c",
       "«kw|insert» «kw|or» «kw|replace» «kw|into» t «kw|values» («str|'a'», «str|\"b\"», "
       "«num|1.5») «com|-- c»"},
      {"toml",
       "# c\n"
       "[package]\n"
       "name = \"x\" # c\n"
       "\"a b\".c = 1_000\n"
       "[[bin]]\n"
       "date = 1979-05-27T07:32:00Z\n"
       "s = \"\"\"\n"
       "ml \"q\"\n"
       "\"\"\"\n"
       "t = { a = true, b = inf }",
       "«com|# c»\n"
       "«sect|[package]»\n"
       "«key|name» = «str|\"x\"» «com|# c»\n"
       "«key|\"a b\".c» = «num|1_000»\n"
       "«sect|[[bin]]»\n"
       "«key|date» = «num|1979-05-27T07:32:00Z»\n"
       "«key|s» = «str|\"\"\"»\n"
       "«str|ml \"q\"»\n"
       "«str|\"\"\"»\n"
       "«key|t» = { «key|a» = «kw|true», «key|b» = «num|inf» }"},
      {"tsql", "SELECT TOP 10 [name] FROM t WITH (NOLOCK); exec p 'a' -- c",
       "«kw|SELECT» «kw|TOP» «num|10» [name] «kw|FROM» t «kw|WITH» («kw|NOLOCK»); «kw|exec» p "
       "«str|'a'» «com|-- c»"},
      {"typescript",
       "interface P { name: string }\n"
       "const x: number = `a\n"
       "${b}` as any; // c",
       "«kw|interface» P { name: «kw|string» }\n"
       "«kw|const» x: «kw|number» = «str|`a»\n"
       "«str|${b}`» «kw|as» «kw|any»; «com|// c»"},
      {"xml",
       "<?xml version=\"1.0\"?>\n"
       "<ns:r a=\"1\"><![CDATA[ <x>\n"
       "]]><!-- c --></ns:r>",
       "«tag|<?xml» «attr|version»=«str|\"1.0\"»«tag|?>»\n"
       "«tag|<ns:r» «attr|a»=«str|\"1\"»«tag|>»«str|<![CDATA[ <x>»\n"
       "«str|]]>»«com|<!-- c -->»«tag|</ns:r»«tag|>»"},
      {"yaml",
       "--- # doc\n"
       "key: value # c\n"
       "\"q k\": 'v'\n"
       "list:\n"
       "  - 1.5\n"
       "  - true\n"
       "  - &a !tag x\n"
       "block: |\n"
       "  text: not key\n"
       "  more\n"
       "next: [1, \"a\", null]\n"
       "url: http://x:80",
       "«kw|---» «com|# doc»\n"
       "«key|key»: value «com|# c»\n"
       "«key|\"q k\"»: «str|'v'»\n"
       "«key|list»:\n"
       "  - «num|1.5»\n"
       "  - «kw|true»\n"
       "  - «attr|&a» «attr|!tag» x\n"
       "«key|block»: «kw||»\n"
       "«str|  text: not key»\n"
       "«str|  more»\n"
       "«key|next»: [«num|1», «str|\"a\"», «kw|null»]\n"
       "«key|url»: http://x:80"},
  };
  // Collects the languages that have a row, so the loop after the table can tell which ones are
  // still missing.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    covered.insert(c.lang);
    EXPECT_EQ(highlightCode(c.in, c.lang), expand(c.want)) << c.lang << ": " << c.in;
  }
  for (const auto& [key, lang] : hlLangs()) {
    // Makes a sample compulsory for each rule set with its own scanner. Languages of the shared
    // pattern are exempt, as the Tokens table deals with them.
    EXPECT_TRUE(lang.syntax == nullptr || covered.contains(key)) << key << " has no sample";
  }
}

TEST(HighlightCode, ScannerEdges) {
  // In the first diff row "@@ -1 +1,2 @@" announces one old line, as a left-out count means 1, and
  // two new ones. "-a", "+b" and "+c" use them up, so "--- x" is a file header again. While old
  // lines were still due, the same text would be a removed line.
  struct Case {
    const char* lang;
    // Several rows sit just past a limit. The C++ delimiter of 17 letters is one longer than the
    // language allows, so "R" stays plain and an ordinary string starts at the quote. In Lua "]]"
    // does not close "--[=[", because the number of equals signs has to match.
    std::string in;
    std::string want;
  } cases[] = {
      // Lines of a construct left open stay inside it until it closes, and only then is the rest
      // of the line code again.
      {"c", "/* a\n\nb */ int", "«com|/* a»\n\n«com|b */» «kw|int»"},
      {"rust", "/* /* */ still\n*/ fn", "«com|/* /* */ still»\n«com|*/» «kw|fn»"},
      {"c", "char *s = \"open\nint", "«kw|char» *s = «str|\"open»\n«kw|int»"},  // no multi-line "
      {"typescript", "`a\\`\nb` if", "«str|`a\\`»\n«str|b`» «kw|if»"},
      // Heredocs: the terminator must stand alone (or, in PHP, before code); shifts are no
      // heredocs.
      {"ruby", "a <<EOS\n EOS\nEOS x\nEOS\nend",
       "a «str|<<EOS»\n«str| EOS»\n«str|EOS x»\n«str|EOS»\n«kw|end»"},
      {"ruby", "x <<y\nif", "x <<y\n«kw|if»"},
      {"php", "<<<'X'\nX;if", "«str|<<<'X'»\n«str|X»;«kw|if»"},
      // Directives only first on a line; # is no comment in C.
      {"c", "  # define X 1 // c\nx # y", "  «kw|# define» X «num|1» «com|// c»\nx # y"},
      {"csharp", "@x @\"a\"", "@x «str|@\"a\"»"},
      {"rust", "'a' '\\'' 'static b'x'", "«str|'a'» «str|'\\''» 'static b«str|'x'»"},
      {"cpp", "R\"(a)\" R\"abcdefghijklmnopq(x)\"",
       "«str|R\"(a)\"» R«str|\"abcdefghijklmnopq(x)\"»"},
      {"lua", "--[=[ x ]] ]=] y [[", "«com|--[=[ x ]] ]=]» y «str|[[»"},
      {"postgresql", "SELECT $1, $a$ x $b$ $a$", "«kw|SELECT» $«num|1», «str|$a$ x $b$ $a$»"},
      {"mysql", "'a\\'b' \"c\"", "«str|'a\\'b'» «str|\"c\"»"},
      {"sqlite", "'a\\' b", "«str|'a\\'» b"},  // no backslash escapes in standard SQL
      {"perl", "=head1 X\ny\n=cut\n$' \"s\"",
       "«com|=head1 X»\n«com|y»\n«com|=cut»\n$' «str|\"s\"»"},
      {"perl", "$x = 1 # c", "$x = «num|1» «com|# c»"},
      {"c", "1.5.x 0x1e+5 1e+5 2..3", "«num|1.5».x «num|0x1e»+«num|5» «num|1e+5» «num|2»..«num|3»"},
      // Markup: raw elements, tags across lines, stray brackets.
      {"html", "<style>a<b{}</STYLE>x<b", "«tag|<style»«tag|>»a<b{}«tag|</STYLE»«tag|>»x«tag|<b»"},
      {"html", "a < b <3 </>", "a < b <3 </>"},
      {"xml", "<a\nb=\"1\n2\"/>", "«tag|<a»\n«attr|b»=«str|\"1»\n«str|2\"»«tag|/>»"},
      {"html", "<!-- a\n<b>\n-->c", "«com|<!-- a»\n«com|<b>»\n«com|-->»c"},
      // Markdown: unmatched openers stay plain; "_" inside words is no emphasis.
      {"markdown", "a `` b ` c ``x *y ** z* __w_", "a «code|`` b ` c ``»x «em|*y ** z*» __w_"},
      {"markdown", "####### seven\n#no\n~~~\n```\n~~~~",
       "####### seven\n#no\n«code|~~~»\n«code|```»\n«code|~~~~»"},
      {"markdown", "> > - [x](y", "«com|> > »«kw|-» [x](y"},
      // YAML block scalars end at the first line indented no deeper than their key.
      {"yaml", "- k: >-\n    a: b\n\n  x: 1",
       "- «key|k»: «kw|>-»\n«str|    a: b»\n\n  «key|x»: «num|1»"},
      {"yaml", "a: \"x # y\" # z\nb:c", "«key|a»: «str|\"x # y\"» «com|# z»\nb:c"},
      // TOML multi-line strings may end in extra quotes; INI keys may hold blanks.
      {"toml", "a = '''x\ny''''\nb = 1", "«key|a» = «str|'''x»\n«str|y''''»\n«key|b» = «num|1»"},
      {"ini", "  my key = 0.5\n[bad\n=x", "  «key|my key» = «num|0.5»\n[bad\n=x"},
      // Diff: the hunk counts decide which "---" lines are removed lines.
      {"diff", "@@ -1 +1,2 @@\n-a\n+b\n+c\n--- x",
       "«hunk|@@ -1 +1,2 @@»\n«del|-a»\n«add|+b»\n«add|+c»\n«head|--- x»"},
      {"diff", "@@ -x @@\n--- y\n> z\n< w", "«hunk|@@ -x @@»\n«head|--- y»\n«add|> z»\n«del|< w»"},
      // Dockerfile: continuation lines hold no instruction; comments may sit between them.
      {"dockerfile", "run a \\\n# c\n  copy b\nuser x",
       "«kw|run» a \\\n«com|# c»\n  copy b\n«kw|user» x"},
      {"css", "a{b:c}d:e{f:1%}", "a{«key|b»:c}d:e{«key|f»:«num|1%»}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlightCode(c.in, c.lang), expand(c.want)) << c.lang << ": " << c.in;
  }
}

// Random texts built from pieces that exercise every alternative and its edges.
std::string randomText(std::mt19937& rng, bool validUtf8) {
  // The pieces are fragments, not whole tokens, so that neighbours join into new ones: "/" and "*"
  // open a comment, "0x" and "1F" form a number, and "if" followed by "_" is no longer a keyword.
  static const std::vector<std::string> pieces = {
      "\"",     "'",    "`",    "\\",   "/",  "*", "-",      "#",  "0",  "x",  "1F", ".",  " ",
      "\n",     "\r",   "<",    ">",    "&",  "a", "_",      "e3", "9",  "(",  ")",  "if", "for",
      "SELECT", "True", "echo", "null", "\t", "é", "\u2028", "/*", "*/", "//", "--", "0x", "1.5",
  };
  // Three bytes that are not valid UTF-8 when they stand alone, and a NUL. The NUL is built by
  // count because a string made from the literal "\0" would be empty.
  static const std::vector<std::string> bad = {"\xff", "\xc3", "\x80", std::string(1, '\0')};
  // Both ends are included, so empty texts occur too.
  std::uniform_int_distribution<size_t> len(0, 40);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) {
    // About one piece in eight is a bad byte. With validUtf8 set, the first test already decides
    // and no number is drawn, so the same seed gives different texts in the two modes.
    if (!validUtf8 && rng() % 8 == 0) {
      s += bad[rng() % bad.size()];
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

// The six languages of the shared pattern, plus Ruby, which has a scanner of its own.
const char* const kLangs[] = {"go", "python", "javascript", "json", "bash", "sql", "ruby"};

TEST(HighlightCode, AgreesWithReferenceOnRandomTexts) {
  // The fixed seed makes the run repeatable. Languages take turns by index, so each of the seven
  // gets more than 2,800 of the 20,000 texts.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string in = randomText(rng, /*validUtf8=*/false);
    const char* lang = kLangs[i % std::size(kLangs)];
    // Stops at the first difference, since one fault would otherwise fill the log with thousands
    // of similar texts.
    ASSERT_EQ(highlightCode(in, lang), test_support::referenceHighlight(in, lang, hlTokenRe()))
        << lang << ": " << in;
  }
}

// Byte matching gives the same tokens as UTF-8 matching wherever the text is valid UTF-8.
TEST(HighlightCode, ByteMatchingEqualsUtf8MatchingOnValidText) {
  // Compiles the same pattern text again with RE2's default options, which read pattern and text
  // as UTF-8. Only the encoding differs between the two sides, so a mismatch points to the byte
  // matching.
  RE2 utf8(hlTokenRe().pattern());
  // RE2 reports a bad pattern through ok() and does not throw, so this has to be asked before the
  // pattern is used.
  ASSERT_TRUE(utf8.ok());
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Valid text is required here: on stray bytes the two encodings may rightly disagree, and the
    // comparison would mean nothing.
    std::string in = randomText(rng, /*validUtf8=*/true);
    const char* lang = kLangs[i % std::size(kLangs)];
    ASSERT_EQ(highlightCode(in, lang), test_support::referenceHighlight(in, lang, utf8))
        << lang << ": " << in;
  }
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

// Texts for the scanners: every opener and closer they know, with the bytes around them.
std::string randomScannerText(std::mt19937& rng) {
  // Some pieces are made to meet. R", d( and )d" build a C++ raw string with the delimiter "d",
  // and "\nEOS" and "\n=" put a heredoc end or a Perl or Ruby block marker at the start of a line,
  // where it counts.
  static const std::vector<std::string> pieces = {
      "\"",        "'",         "`",      "\\",    "/*",     "*/",
      "//",        "#",         "--",     "--[[",  "[[",     "]]",
      "[=[",       "]=]",       "<<",     "<<~",   "<<<",    "EOS",
      "\nEOS",     "\n",        " ",      "\t",    "\r",     "=begin",
      "=end",      "=cut",      "=pod",   "\n=",   "$",      "$$",
      "$a$",       "@",         "@\"",    "$\"",   "\"\"\"", "R\"",
      "d(",        ")d\"",      "r#\"",   "\"#",   "'a",     "b",
      "x",         "if",        "SELECT", "end",   "0x1F",   "1e+5",
      "1.5",       "9",         "_",      "<?php", "?>",     "<",
      ">",         "&",         "é",      "\xff",  "{",      "}",
      ":",         ";",         "=",      "-",     "+",      "@@ -1,2 +1 @@",
      "[",         "]",         "|",      "*",     "**",     "_x_",
      "```",       "~~~",       "<!--",   "-->",   "<a ",    "<script>",
      "</script>", "<![CDATA[", "]]>",    "key: ", "- ",     "  ",
      "[s]",       "k = ",      "'''",    "FROM ", "RUN ",   "\\\n",
      ">- ",
  };
  std::uniform_int_distribution<size_t> len(0, 60);
  std::string s;
  // Takes up to 60 pieces with equal chance, invalid UTF-8 among them, as "\xff" is in the list.
  for (size_t n = len(rng); n > 0; --n) s += pieces[rng() % pieces.size()];
  return s;
}

TEST(HighlightCode, ScannersAgreeWithReferenceOnRandomTexts) {
  std::vector<std::string> langs;
  for (const auto& [key, lang] : hlLangs()) {
    // Takes scanner languages only where the reference knows them too. The others are still
    // checked by the samples, the edge cases and the output contract.
    if (lang.syntax != nullptr && test_support::hasReference(key)) langs.push_back(key);
  }
  // The fixed number keeps the filter above from shrinking the test unnoticed: a language that
  // loses its reference or its scanner fails here instead of being skipped. Adding one means
  // raising the number.
  ASSERT_EQ(langs.size(), 19u);  // the code scanner's fourteen, INI, diff, Markdown, HTML, XML
  std::mt19937 rng(16);
  // Spread over 19 languages, this gives each of them more than 1,500 texts.
  for (int i = 0; i < 30000; ++i) {
    std::string in = randomScannerText(rng);
    const std::string& lang = langs[i % langs.size()];
    ASSERT_EQ(highlightCode(in, lang), test_support::referenceHighlight(in, lang, hlTokenRe()))
        << lang << ": " << in;
  }
}

// What the page relies on, for every rule set: only the classes of kHlClasses, spans never
// nested and never across a line break, every character escaped, and the text given back whole.
std::string decodeOrFail(std::string_view html) {
  std::string text;
  bool inSpan = false;
  size_t i = 0;
  // Records the failure and returns a text that no input of these tests contains, so the caller's
  // comparison fails as well. ADD_FAILURE is used because the ASSERT macros return without a value
  // and cannot stand in a function that returns a string.
  auto fail = [&](const char* why) {
    ADD_FAILURE() << why << " at " << i << " in " << html.substr(0, 2000);
    return std::string("\x01");
  };
  // The only references accepted. Another spelling of the same character, such as "&quot;", counts
  // as a bare "&" and fails.
  static const std::pair<std::string_view, char> refs[] = {
      {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
  while (i < html.size()) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<span class=\"tok-")) {
      if (inSpan) return fail("nested span");
      // For a tag of class "kw" the prefix takes 17 bytes, so end is 19, the class is the 2 bytes
      // from 17, and i moves on by 21. Without a closing quote and bracket no class can match, and
      // the function returns before end is added to i.
      size_t end = rest.find("\">");
      bool known = false;
      for (auto cls : kHlClasses)
        known = known || (end != rest.npos && rest.substr(17, end - 17) == cls);
      if (!known) return fail("unknown class");
      inSpan = true;
      i += end + 2;
    } else if (rest.starts_with("</span>")) {
      if (!inSpan) return fail("stray close");
      inSpan = false;
      i += 7;
    } else if (rest[0] == '&') {
      size_t before = i;
      for (const auto& [ref, ch] : refs) {
        // The view rest is not moved along with i, so at most one reference is decoded per pass.
        // "&amp;lt;" therefore gives "&" and then the plain letters "lt;", not "<".
        if (rest.starts_with(ref)) text += ch, i += ref.size();
      }
      // An unmoved index means that none of the five references matched.
      if (i == before) return fail("bare &");
    } else if (std::string_view("<>\"'").find(rest[0]) != std::string_view::npos) {
      return fail("unescaped markup character");
    } else {
      // Together with the nesting check this makes each line of the HTML complete in itself, so
      // the output can be cut at line breaks without leaving a tag open.
      if (rest[0] == '\n' && inSpan) return fail("span across a line break");
      text += rest[0];
      ++i;
    }
  }
  // Text that ends inside a span passes all checks in the loop, so it has to be caught here.
  if (inSpan) return fail("unclosed span");
  return text;
}

// Needs no expected HTML: decoding must give back the input byte for byte. That covers rule sets
// without a reference too, although it cannot tell whether a token got the right class.
TEST(HighlightCode, EveryRuleSetKeepsTheOutputContract) {
  std::mt19937 rng(2026);
  for (const auto& [key, lang] : hlLangs()) {
    for (int i = 0; i < 1500; ++i) {
      // Alternates the two generators, so each rule set sees 750 texts of scanner pieces and 750
      // with stray bytes and fragments of the shared pattern.
      std::string in = i % 2 ? randomScannerText(rng) : randomText(rng, /*validUtf8=*/false);
      ASSERT_EQ(decodeOrFail(highlightCode(in, key)), in) << key;
    }
  }
}

// Inputs built to make a scanner that searched ahead again and again take quadratic time: each
// is some 200 KiB on one line or over many lines, so such a scanner would take minutes here.
TEST(HighlightCode, HostileLinesStayLinear) {
  auto times = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += piece;
    return s;
  };
  // Markdown code spans close only at a run of backticks as long as the opening one. The runs grow
  // from 1 to 70 and start over, so the match for each lies a whole cycle of 2,555 bytes away,
  // past 69 runs of other lengths.
  std::string ticks;
  for (size_t len = 1; ticks.size() < 200000; len = len % 70 + 1) {
    ticks += std::string(len, '`') + " ";
  }
  // Most rows repeat an opener that never closes or a near miss of the closer. The Lua string
  // opens with four equals signs and meets only closers with three, the Rust string needs three
  // "#" and gets two, and the heredoc waiting for "EOS" sees only "EO". In the diff row the count
  // of 99,999 old lines never runs out.
  const std::pair<const char*, std::string> cases[] = {
      {"markdown", ticks},
      {"markdown", times("*a _b **c __d [e](", 20000)},
      {"markdown", times("```x\n", 40000)},
      {"css", times("a:b:", 50000)},
      {"css", times("{x:y", 50000)},
      {"html", times("<a b=c ", 30000)},
      {"html", times("<script></scrip", 15000)},
      {"xml", times("<!-", 70000)},
      {"yaml", times("a b c d ", 25000)},
      {"yaml", "k: |\n" + times("  x: y\n", 30000)},
      {"toml", times("a.b.", 50000)},
      {"rust", times("/* /* ", 35000)},
      {"rust", "r###\"" + times("\"## ", 50000)},
      {"lua", "[====[" + times("]===]", 40000)},
      {"ruby", "<<~EOS\n" + times("EO\n", 70000)},
      {"cpp", "R\"abcdefghijklmnop(" + times(")abcdefghijklmno\"", 12000)},
      {"postgresql", "$abc$" + times("$ab$", 50000)},
      {"diff", times("@@ -1,99999 +1 @@\n-", 10000)},
  };
  for (const auto& [lang, in] : cases) {
    // No time is measured: a slow scanner shows as a test that hardly ends. The result is still
    // decoded, so a shortcut that lost text or left a span open on such input would fail.
    EXPECT_EQ(decodeOrFail(highlightCode(in, lang)), in) << lang;
  }
}

}  // namespace
}  // namespace vorlane
