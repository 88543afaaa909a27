#include "language/guess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using guess_internal::candidates;

struct GuessCase {
  std::string text;
  std::string want;
};

TEST(GuessLang, EdgeCases) {
  const GuessCase cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"\xC2\xA0\xE3\x80\x80\n", ""},  // non-breaking and ideographic spaces are white space
      {R"({"a": 1})", "json"},
      {" \n [1, 2, {\"b\": null}] \n\t", "json"},
      {R"({"a": 1, "a": 2})", "json"},   // a repeated key is still JSON
      {"[\"\xFF\xFE\"]", "json"},        // so are invalid UTF-8 bytes inside a string
      {R"(["\ud800"])", "json"},         // and an unpaired surrogate escape
      {"[1, 2", "text"},                 // no closing bracket: not JSON, and no rule matches
      {"#!/bin/bash\nls -l\n", "bash"},  // detection names it Shell
      {"#!/usr/bin/env python3.11\nprint(1)\n", "python"},
      {"// -*- mode: csharp -*-\nclass A {}\n", "csharp"},
      {"package main\n\nfunc main() {\n}\n", "go"},  // only the Go rule matches
      {"SELECT id FROM t", "sql"},
      {"select id from t", "sql"},
      {"And then there were none...", "lua"},
      {"Note: something", "yaml"},
      {"hello world", "text"},
      {"FROM debian:12\nRUN apt-get update\n", "dockerfile"},
      {"<?xml version=\"1.0\"?>\n<a/>\n", "xml"},
  };
  for (const GuessCase& c : cases) {
    EXPECT_EQ(guessLang(c.text), c.want) << "text: " << c.text;
  }
  // JSON at any depth, beyond the decoder's bound for request bodies.
  EXPECT_EQ(guessLang(std::string(200000, '[') + std::string(200000, ']')), "json");
}

TEST(GuessLang, TomlAndIniAreBothCandidatesAndOneIsChosen) {
  const std::string text = "[server]\nport = 1\nhost = \"example\"\n";
  const std::vector<std::string_view> want = {"TOML", "INI"};
  EXPECT_EQ(candidates(text), want);
  EXPECT_EQ(guessLang(text), "toml");
}

TEST(GuessLang, WholeTextIsExamined) {
  // The only hint sits past a megabyte of prose.
  std::string text(1 << 20, 'x');
  text += "\nSELECT a FROM b\n";
  EXPECT_EQ(guessLang(text), "sql");
}

TEST(NormalizeLang, CanonicalNamesAndLowerCase) {
  EXPECT_EQ(normalizeLang("Dockerfile"), "dockerfile");
  EXPECT_EQ(normalizeLang("C#"), "csharp");
  EXPECT_EQ(normalizeLang("Shell"), "bash");
  EXPECT_EQ(normalizeLang("C++"), "c++");
  EXPECT_EQ(normalizeLang("TypeScript"), "typescript");
  EXPECT_EQ(normalizeLang(""), "");
}

TEST(HintRules, TableOrderAndKeys) {
  const std::vector<std::string> want = {
      "dockerfile", "diff", "php",  "html", "xml",  "css",      "typescript", "toml",
      "ini",        "ruby", "perl", "lua",  "go",   "python",   "javascript", "rust",
      "java",       "c",    "c++",  "sql",  "yaml", "markdown", "bash"};
  const auto& rules = hintRules();
  ASSERT_EQ(rules.size(), want.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_TRUE(rules[i].re->ok()) << rules[i].lang;
    EXPECT_EQ(normalizeLang(rules[i].lang), want[i]);
  }
}

struct RuleCase {
  const char* name;
  std::string text;
  std::string_view lang;
  bool matches;
};

// Whether one rule's language is among the candidates, for texts that pin down the pattern
// semantics: ASCII classes, "." against line feeds, multi-line anchors, case folding.
TEST(HintRules, PatternSemantics) {
  const RuleCase cases[] = {
      {"negated class spans lines", "a {\n  color: red;\n}\n", "CSS", true},
      {"dot stops at line feed", "SELECT a\nb FROM t", "SQL", false},
      {"dot within a line", "select a, b from t", "SQL", true},
      {"\\w is ASCII", "def \xC3\xA9t\xC3\xA9\n", "Python", false},
      {"\\b is ASCII", "\xC3\xA9then", "Lua", true},
      {"\\s is ASCII", "FROM\xC2\xA0x:y\n", "Dockerfile", false},
      {"(?i) folds case", "from alpine:3\n", "Dockerfile", true},
      {"(?m) anchors at lines", "x\nRUN make\n", "Dockerfile", true},
      {"(?m) declaration on a later line", "x\n<?xml version='1.0'?>", "XML", true},
      {"$ before a line feed", "[a]\nb\n", "TOML", true},
      {"invalid byte is a character", "a {\xFF: x}", "CSS", true},
      {"invalid byte in .+", "SELECT \xFF FROM t", "SQL", true},
      {"markdown fence", "```\ncode\n```", "Markdown", true},
      {"shell function", "f() {\n  :\n}", "Shell", true},
      {"php variable", "$x = 1;", "PHP", true},
      {"php comparison is not assignment", "$x == 1", "PHP", false},
  };
  for (const RuleCase& c : cases) {
    const auto got = candidates(c.text);
    const bool found = std::find(got.begin(), got.end(), c.lang) != got.end();
    EXPECT_EQ(found, c.matches) << c.name;
  }
}

// The one-pass matcher against the rules one by one, on texts that hit every rule, none, and
// invalid UTF-8.
TEST(HintRules, OnePassAgreesWithEachRule) {
  std::vector<std::string> texts = {
      "",
      "hello",
      "\xFF\xFE{a:b}",
      "SELECT a\nFROM b",
      "x\n  key: value\n---\n",
      "#!/bin/sh\nf() {\n}\n",
      "[a]\nb = \"c\"\nd=e\n",
      "<?php echo $x; ?>",
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n",
  };
  std::string all;
  for (const char* t : {"FROM a:b", "<div>", "<a:b>", "p { c: d }", "x: string", "def f\n",
                        "use strict;", "local x = 1", "package main", "import os", "const x = 1",
                        "fn main", "System.out.println", "printf(", "std::", "# Title", "```"}) {
    all += t;
    all += '\n';
    texts.push_back(t);
  }
  texts.push_back(all);
  for (const std::string& t : texts) {
    EXPECT_EQ(candidates(t), guess_internal::candidatesByEachRule(t)) << t;
  }
}

TEST(HintRules, EachRuleAddsItsNameOnce) {
  const auto got = candidates("SELECT a FROM b;\nSELECT c FROM d;\nINSERT INTO e VALUES (1);");
  EXPECT_EQ(std::count(got.begin(), got.end(), "SQL"), 1);
}

}  // namespace
}  // namespace vorlane
