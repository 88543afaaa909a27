#include "language/ansi_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "language/rendered_view.h"
#include "language/testing/markup_check.h"

namespace vorlane {
namespace {

using test_support::MarkupKind;
using test_support::readMarkup;

std::string span(std::string_view cls, std::string_view html) {
  return "<span class=\"" + std::string(cls) + "\">" + std::string(html) + "</span>";
}

// Checks that hold for any input: the markup reads strictly, has the input's line feeds, and its
// text is the plain view's text.
void expectWellFormed(std::string_view in, const std::string& html) {
  auto coloured = readMarkup(html, MarkupKind::kAnsi);
  ASSERT_FALSE(coloured.problem) << *coloured.problem << "\n" << html;
  auto plain = readMarkup(ansiPlainHtml(in), MarkupKind::kAnsi);
  ASSERT_FALSE(plain.problem) << *plain.problem;
  EXPECT_EQ(coloured.text, plain.text);
  EXPECT_EQ(coloured.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), std::count(in.begin(), in.end(), '\n'));
}

TEST(RenderAnsi, ColoursStylesAndDroppedSequences) {
  const std::string over(100, '1');
  const std::string longOsc(5000, 'a');
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"16 colours", "\x1b[31mred\x1b[0m \x1b[92mgreen\x1b[39m",
       span("a-f1", "red") + " " + span("a-f10", "green")},
      {"backgrounds", "\x1b[44mb\x1b[101mc\x1b[49md", span("a-b4", "b") + span("a-b9", "c") + "d"},
      {"256 colours", "\x1b[38;5;208mo\x1b[48;5;19mx",
       span("a-f208", "o") + span("a-f208 a-b19", "x")},
      {"true colour", "\x1b[38;2;255;0;0mr\x1b[38:2::0:255:0mg\x1b[48:2:0:0:255mb",
       span("a-f196", "r") + span("a-f46", "g") + span("a-f46 a-b21", "b")},
      {"bold, underline, reset", "\x1b[1;4mx\x1b[22my\x1b[24mz\x1b[3;2;9mw\x1b[mv",
       span("a-bold a-ul", "x") + span("a-ul", "y") + "z" + span("a-faint a-it a-st", "w") + "v"},
      {"inverse", "\x1b[7mi\x1b[31mj\x1b[27mk",
       span("a-fi a-bi", "i") + span("a-fi a-b1", "j") + span("a-f1", "k")},
      {"spans end at line feeds", "\x1b[31ma\nb\n\nc",
       span("a-f1", "a") + "\n" + span("a-f1", "b") + "\n\n" + span("a-f1", "c")},
      {"escaped text", "\x1b[31m<b>&\"'", span("a-f1", "&lt;b&gt;&amp;&#34;&#39;")},
      {"unknown codes and huge numbers", "\x1b[5;38;5;99999999mx\x1b[38;7mz",
       span("a-f255", "x") + "z"},
      {"other CSI dropped", "a\x1b[2Kb\x1b[10;5Hc\x1b[?25ld", "abcd"},
      {"OSC title and link", "\x1b]0;title\x07x\x1b]8;;http://e.org\x1b\\link\x1b]8;;\x1b\\",
       "xlink"},
      {"charset and keypad",
       "\x1b(Bx\x1b=y\x1b"
       "7z",
       "xyz"},
      {"truncated at the end", "ok\x1b[31", "ok"},
      {"lone escape", "a\x1b", "a"},
      {"broken by a line feed", "\x1b[3\n1\x1b]0;t\nx", "\n1\nx"},
      {"broken by a control", "\x1b[31;\x01m", "\x01m"},
      {"over-long CSI", "\x1b[" + over + "mX", over.substr(62) + "mX"},
      {"over-long OSC", "\x1b]" + longOsc + "\x07", longOsc.substr(4094) + "\x07"},
      {"string cut by another escape", "\x1b]0;t\x1b[31mr", span("a-f1", "r")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = renderAnsi(c.in);
    EXPECT_EQ(html, c.want);
    expectWellFormed(c.in, html);
  }
}

TEST(HasAnsiColour, OnlySgrSequencesCount) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"\x1b[31mx", true},     {"\x1b[mx", true},  {"\x1b[38:5:1m", true},
      {"plain", false},        {"\x1b[2K", false}, {"\x1b[?25l", false},
      {"\x1b]0;t\x07", false}, {"\x1b[31", false}, {"[31m", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasAnsiColour(c.in), c.want) << c.in;
}

TEST(NearestAnsiColour, PicksTheCubeOrTheGreys) {
  struct Case {
    int r, g, b, want;
  } cases[] = {
      {0, 0, 0, 16},        {255, 255, 255, 231}, {255, 0, 0, 196},     {95, 135, 175, 67},
      {128, 128, 128, 244}, {10, 10, 12, 232},    {238, 238, 238, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearestAnsiColour(c.r, c.g, c.b), c.want) << c.r << "," << c.g << "," << c.b;
  }
}

// 10 MB of coloured log lines: one pass, the same lines out, and no span left open.
TEST(RenderAnsi, LargeInput) {
  std::string line = "\x1b[32m2027-01-04\x1b[0m \x1b[1;31mERROR\x1b[0m \x1b]0;t\x07step <x> done\n";
  std::string in;
  while (in.size() < (size_t{10} << 20)) in += line;
  std::string html = renderAnsi(in);
  expectWellFormed(in, html);
}

// Which pastes have the colour view: those whose language has no highlighting rules.
TEST(ViewMarkup, AnsiViews) {
  const std::string log = "\x1b[31merror\x1b[0m\n";
  struct Case {
    std::string lang;
    bool source;
    RenderedKind kind;
    std::string html;
  } cases[] = {
      {"", false, RenderedKind::kAnsi, span("a-f1", "error") + "\n"},
      {"text", false, RenderedKind::kAnsi, span("a-f1", "error") + "\n"},
      {"ruby-ish", false, RenderedKind::kAnsi, span("a-f1", "error") + "\n"},
      {"", true, RenderedKind::kAnsi, "error\n"},
      {"bash", false, RenderedKind::kNone, "\x1b[31merror\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    auto v = viewMarkup(log, c.lang, !c.source);
    EXPECT_EQ(v.info.kind, c.kind);
    EXPECT_EQ(v.info.rendered, c.kind == RenderedKind::kAnsi && !c.source);
    EXPECT_EQ(v.html, c.html);
  }
}

}  // namespace
}  // namespace vorlane
