#include "language/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorlane {
namespace {

struct DetectCase {
  std::string filename;
  std::string content;
  std::string want;
};

TEST(DetectLanguage, InterpreterLines) {
  const DetectCase cases[] = {
      {"", "#!/bin/sh\necho hi\n", "Shell"},
      {"", "#!/bin/bash -e\n", "Shell"},
      {"", "#! /bin/zsh\n", "Shell"},
      {"", "#!/usr/bin/env bash\n", "Shell"},
      {"", "#!/bin/dash", "Shell"},
      {"", "#!/bin/ksh93\n", "Shell"},
      {"", "#!/bin/busybox ash\n", ""},  // busybox is not an interpreter we know
      {"", "#!/usr/bin/env python3.11\nprint(1)\n", "Python"},
      {"", "#!/usr/bin/python2.7\n", "Python"},
      {"", "#!/usr/bin/env -S node --harmony\n", "JavaScript"},
      {"", "#!/usr/bin/env -Sruby -w\n", "Ruby"},
      {"", "#!/usr/bin/env LANG=C perl -w\n", "Perl"},
      {"", "#!/usr/bin/env -u HOME php\n", "PHP"},
      {"", "#!/usr/local/bin/lua5.4\n", "Lua"},
      {"", "#!/usr/bin/env ts-node\n", "TypeScript"},
      {"", "#!/usr/bin/awk -f\n", ""},
      {"", "#!/usr/bin/env\n", ""},
      {"", "#!\n", ""},
      {"", "#![allow(dead_code)]\nfn main() {}\n", ""},  // an inner attribute, not a shebang
      {"", " #!/bin/sh\n", ""},                          // must start the text
      {"", "echo hi\n#!/bin/sh\n", ""},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detectLanguage(c.filename, c.content), c.want) << c.content;
  }
}

TEST(DetectLanguage, ModeLines) {
  const DetectCase cases[] = {
      {"", "// -*- C++ -*-\nint x;\n", "C++"},
      {"", "# -*- mode: python; coding: utf-8 -*-\n", "Python"},
      {"", "/* -*- Mode: C; tab-width: 4 -*- */\n", "C"},
      {"", "#!/bin/sh\n# -*- mode: ruby -*-\n", "Ruby"},  // the mode line wins over #!
      {"", "#!/usr/bin/env python\n# -*- coding: utf-8 -*-\n", "Python"},
      {"", "x\n# -*- mode: ruby -*-\n", ""},  // Emacs reads the second line only after #!
      {"", "-*- mode: lisp -*-\n", ""},
      {"", "# vim: set ft=python:\nx = 1\n", "Python"},
      {"", "a\nb\nc\nd\n// vim: ft=javascript\n", "JavaScript"},
      {"", "/* vim: set filetype=cpp ts=4 : */\n", "C++"},
      {"", "-- vim: syntax=sql\n", "SQL"},
      {"", "; ex: set ft=dosini:\n", "INI"},
      {"", "# vi: ft=yaml\n", "YAML"},
      {"", "-- vim700: set ft=lua:\n", "Lua"},
      {"", "{# vim: set ft=html.django: #}\n", "HTML"},
      {"", "navim: ft=python\n", ""},  // the marker must follow white space or start the line
      {"", "1\n2\n3\n4\n5\n6\n# vim: ft=python\n7\n8\n9\n10\n11\n12\n", ""},  // middle lines
      {"", "1\n2\n3\n4\n5\n6\n7\n8\n# vim: ft=ruby\n", "Ruby"},
      {"", "int x;\n/*\n * Local Variables:\n * mode: c++\n * End:\n */\n", "C++"},
      {"", "x\n;; Local Variables:\n;; fill-column: 70\n;; End:\n", ""},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detectLanguage(c.filename, c.content), c.want) << c.content;
  }
}

TEST(DetectLanguage, DeclarationsFileNamesAndBinary) {
  const std::string longShell = "#!/bin/sh\n" + std::string(9000, 'a') + std::string(1, '\0');
  const DetectCase cases[] = {
      {"", "<?xml version=\"1.0\"?>\n<a/>", "XML"},
      {"", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "XML"},
      {"", "\n  <?xml version=\"1.0\"?>", "XML"},
      {"", "<?xml-stylesheet href=\"a.xsl\"?>", ""},
      {"", "<a>\n<?xml version=\"1.0\"?>", ""},
      {"", std::string("#!/bin/sh\n\0\0", 12), ""},  // binary
      {"", longShell, "Shell"},                      // a NUL past the probe does not count
      {"", "hello world\n", ""},
      {"", "", ""},
      {"main.go", "", "Go"},
      {"src/App.TSX", "", "TypeScript"},
      {"Dockerfile", "", "Dockerfile"},
      {"Dockerfile.dev", "", "Dockerfile"},
      {"archive.tar.gz", "", ""},
      {".bashrc", "", ""},
      {"notes.txt", "#!/usr/bin/perl\n", "Perl"},  // an unknown extension falls back to content
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detectLanguage(c.filename, c.content), c.want)
        << c.filename << " / " << c.content.substr(0, 40);
  }
}

TEST(DetectLanguage, NamesAreClassifierLanguages) {
  const char* texts[] = {"#!/bin/sh\n", "// -*- C++ -*-\n", "# vim: ft=cs\n",
                         "<?xml version='1'?>"};
  for (const char* t : texts) {
    const std::string got = detectLanguage("", t);
    EXPECT_NE(std::find(kClassifierLanguages.begin(), kClassifierLanguages.end(), got),
              kClassifierLanguages.end())
        << t;
  }
}

TEST(Tokenize, Rules) {
  using classifier_internal::tokenize;
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"foo  bar\n", {"foo", "^foo", "bar"}},
      {"  x\ny", {"x", "y", "^y"}},
      {"x=0x1F;", {"x", "^x", "=", "0", ";"}},
      {"3.14e5 12abc", {"0", "^0", "0"}},
      {"))))))", {"))))", "^))))", "))"}},
      {"<?php", {"<?", "^<?", "php"}},
      {std::string(33, 'a') + " " + std::string(32, 'b'), {std::string(32, 'b')}},
      {"caf\xC3\xA9s", {"caf", "^caf", "s"}},
      {"a\tb\rc\x7f"
       "d",
       {"a", "^a", "b", "c", "d"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.want) << c.text;
  }
}

// Pairs stay within a line and break at a dropped identifier (which still counts in the pairs of
// general forms); every line with tokens gets its shape (indent marker, the general forms of its
// first three tokens, "$" when it has no more) and its last token's form, which is what tells
// `key = value` from `key: value` or `+line`.
TEST(Features, PairsAndLineShapes) {
  using classifier_internal::features;
  const std::string longIdent(33, 'a');
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"key = value",
       {"key", "^key", "=", "key\x01=", "\x04w =", "value", "=\x01value", "\x04= w",
        "\x02^ w = w $", "\x03w", "\x06"}},
      {"  a: 1\n",
       {"a", ":", "a\x01:", "\x04w :", "0", ":\0010", "\x04: 0", "\x02> w : 0 $", "\0030"}},
      {"[s]\n\n+x y z", {"[",           "^[",      "s",
                         "[\x01s",      "\x04[ w", "]",
                         "s\x01]",      "\x04w ]", "\x02^ [ w ] $",
                         "\x03]",       "+",       "^+",
                         "x",           "+\x01x",  "\x04+ w",
                         "y",           "x\x01y",  "\x04w w",
                         "z",           "y\x01z",  "\x04w w",
                         "\x02^ + w w", "\x03w"}},
      {"x " + longIdent + " y", {"x", "^x", "\x04w w", "y", "\x04w w", "\x02^ w w w $", "\x03w"}},
      {"\xC3\xA9\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(features(c.text), c.want) << c.text;
  }
}

// Counts of the two marks that the plain features cannot give: "\x05" for each token inside a
// code fence (a line starting with ``` or ~~~ opens or closes one; the fence lines themselves
// get none; an opening fence counts only after a blank line or at the start), and "\x06" for each
// line `key = value` starting at the first column whose value TOML could not start with.
TEST(Features, FenceAndBareValueMarks) {
  const auto marks = [](std::string_view text, char mark) {
    const std::vector<std::string> f = classifier_internal::features(text);
    return std::ranges::count(f, std::string(1, mark));
  };
  const struct {
    std::string_view text;
    long fenced, bare;
  } cases[] = {
      {"Some prose.\n\n```rust\nfn main() {}\n```\nmore prose", 4, 0},
      {"@example\n```ts\nconst x = 1;\n```", 0, 0},  // a doc comment's example, not Markdown's
      {"~~~\na b\n~~~", 2, 0},
      {"  ```\nx\n  ```", 0, 0},  // indented: no fence
      {"key = value\nk=v\nname = x y", 0, 3},
      {"a = \"v\"\nb = 'v'\nc = 12\nd = true\ne = [1]\nf = {x = 1}\ng = -1\nh =\"v\"", 0, 0},
      {"  key = value\nx == y\nkey: value", 0, 0},
      {"key = ; comment\nk =[x]", 0, 1},
      // a text that opens inside a fence: its code up to the closing fence is marked too
      {"x = 1\n```\n\nProse here.\n\n```js\nlet y\n```", 5, 0},
      {"a\n```js\n\nb", 0, 0},  // an opening fence has an info string, or code below it
      {"f(x)\n```\n\n@category Object\n*/", 0, 0},  // a doc comment's example closes so
      {"f(x)\n```\n\n", 0, 0},                      // no prose follows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marks(c.text, '\x05'), c.fenced) << c.text;
    EXPECT_EQ(marks(c.text, '\x06'), c.bare) << c.text;
  }
}

// The model stores token hashes computed by the training script's tokenizer; this build's
// tokenizer must reproduce the script's digest of the probe text exactly.
TEST(Tokenize, MatchesTrainingScript) {
  unsigned count = 0;
  const uint64_t digest =
      classifier_internal::tokenDigest(classifier_internal::modelProbe(), &count);
  EXPECT_EQ(count, classifier_internal::modelProbeTokens());
  EXPECT_EQ(digest, classifier_internal::modelProbeDigest());
  EXPECT_EQ(classifier_internal::fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(classifier_internal::fnv1a("a"), 0xaf63dc4c8601ec8cULL);
}

// The line evidence that tells TOML from INI: one line of each kind, then the probe text, whose
// counts the training script recorded.
TEST(TomlIniEvidence, KindsAndProbe) {
  using classifier_internal::tomlIniEvidence;
  const char* const lines[classifier_internal::kTomlIniKinds] = {
      "name = \"x\"", "deps = [\"a\"]", "flag = false",   "size = 1_024",  "  \"item\",",
      "[[bin]]",      "\"key\" = 1",    "#path = \"/x\"", "mode = fast",   "key =",
      "key: value",   "log level = 3",  ";; note",        "# mode = fast",
  };
  for (size_t k = 0; k < classifier_internal::kTomlIniKinds; ++k) {
    const auto counts = tomlIniEvidence(std::string(lines[k]) + "\r\n");
    for (size_t j = 0; j < counts.size(); ++j) {
      // a quoted key also counts its value's kind
      const unsigned want = j == k || (k == 6 && j == 3) ? 1 : 0;
      EXPECT_EQ(counts[j], want) << lines[k] << " kind " << j;
    }
  }
  EXPECT_EQ(tomlIniEvidence("[section]\n# prose only\nx == y\nhttp://host\n"),
            (std::array<unsigned, classifier_internal::kTomlIniKinds>{}));
  const auto probe = tomlIniEvidence(classifier_internal::modelProbe());
  const auto want = classifier_internal::modelProbeTomlIniEvidence();
  EXPECT_TRUE(std::equal(probe.begin(), probe.end(), want.begin(), want.end()));
}

TEST(RankLanguages, NoScoreGivesEmpty) {
  const std::vector<std::string_view> known = {"Python", "Ruby"};
  const std::vector<std::string_view> unknown = {"Klingon", "COBOL"};
  EXPECT_EQ(rankLanguages("def f(x):\n    return x\n", {}), "");
  EXPECT_EQ(rankLanguages("def f(x):\n    return x\n", unknown), "");
  EXPECT_EQ(rankLanguages("", known), "");
  EXPECT_EQ(rankLanguages("\xFF\xFE \xC3\xA9\xC3\xA9 \x01", known), "");
}

TEST(RankLanguages, ResultIsACandidate) {
  const std::vector<std::string_view> cands = {"Klingon", "YAML", "Markdown"};
  const std::string got = rankLanguages("int main(void) { return 0; }", cands);
  EXPECT_TRUE(got == "YAML" || got == "Markdown") << got;
}

struct RankCase {
  std::string_view want;
  std::vector<std::string_view> candidates;
  std::string text;
};

// Snippets written for this test (so never seen in training), each among rivals that its hints
// would plausibly bring up.
TEST(RankLanguages, Snippets) {
  const RankCase cases[] = {
      {"Python", {"Ruby", "Python", "Perl"}, R"(import os

def main():
    for name in os.listdir("."):
        if name.endswith(".py"):
            print(name)
)"},
      {"Ruby", {"Python", "Ruby", "Lua"}, R"(require 'json'

class Greeter
  def initialize(name)
    @name = name
  end

  def greet
    puts "Hello, #{@name}!"
  end
end
)"},
      {"Perl", {"PHP", "Perl", "Shell"}, R"(use strict;
use warnings;

my %count;
while (my $line = <STDIN>) {
    chomp $line;
    $count{$_}++ for split /\s+/, $line;
}
print "$_: $count{$_}\n" for sort keys %count;
)"},
      {"PHP", {"PHP", "Perl", "JavaScript"}, R"(<?php
function greet(string $name): string {
    return "Hello, " . htmlspecialchars($name);
}
$names = ['a', 'b'];
foreach ($names as $n) {
    echo greet($n), "\n";
}
)"},
      {"Go",
       {"C", "Go", "Rust"},
       R"(func (s *Server) handle(w http.ResponseWriter, r *http.Request) {
	if err := r.ParseForm(); err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	fmt.Fprintf(w, "ok %s\n", r.Form.Get("id"))
}
)"},
      {"Rust", {"C++", "Rust", "Go"}, R"(use std::collections::HashMap;

fn count_words(text: &str) -> HashMap<&str, usize> {
    let mut counts = HashMap::new();
    for word in text.split_whitespace() {
        *counts.entry(word).or_insert(0) += 1;
    }
    counts
}
)"},
      {"C", {"C", "C++", "Java"}, R"(#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    FILE *f = fopen(argv[1], "r");
    if (f == NULL) {
        perror("fopen");
        return EXIT_FAILURE;
    }
    fclose(f);
    return 0;
}
)"},
      {"C++", {"C", "C++", "Java"}, R"(#include <vector>
#include <algorithm>

template <typename T>
class Stack {
 public:
  void push(const T& v) { items_.push_back(v); }
  T pop() { T v = std::move(items_.back()); items_.pop_back(); return v; }
 private:
  std::vector<T> items_;
};
)"},
      {"Java", {"C#", "Java", "C++"}, R"(import java.util.ArrayList;
import java.util.List;

public class Main {
    public static void main(String[] args) {
        List<String> names = new ArrayList<>();
        names.add("a");
        for (String n : names) {
            System.out.println(n);
        }
    }
}
)"},
      {"C#", {"C#", "Java"}, R"(using System;
using System.Collections.Generic;

namespace Demo
{
    public class Program
    {
        public static void Main(string[] args)
        {
            var list = new List<int> { 1, 2, 3 };
            Console.WriteLine(list.Count);
        }
    }
}
)"},
      {"JavaScript", {"TypeScript", "JavaScript"}, R"(const express = require('express');
const app = express();

app.get('/', (req, res) => {
  res.send('Hello World!');
});

app.listen(3000, () => {
  console.log('listening');
});
)"},
      {"TypeScript", {"TypeScript", "JavaScript"}, R"(interface User {
  id: number;
  name: string;
  email?: string;
}

export function findUser(users: User[], id: number): User | undefined {
  return users.find((u) => u.id === id);
}
)"},
      {"Shell", {"Shell", "Lua", "Perl"}, R"(set -e
for f in *.log; do
  if [ -s "$f" ]; then
    gzip -9 "$f"
  fi
done
echo "done"
)"},
      {"SQL", {"Markdown", "SQL", "YAML"}, R"(CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
INSERT INTO users (name) VALUES ('a');
SELECT name FROM users WHERE id = 1;
)"},
      {"YAML", {"Dockerfile", "INI", "YAML"}, R"(version: 2
services:
  web:
    image: nginx:latest
    ports:
      - "80:80"
    environment:
      - DEBUG=false
)"},
      {"Markdown", {"Markdown", "YAML", "Shell"}, R"(# Project

Some *emphasis* and a [link](http://example.com).

## Install

- step one
- step two
)"},
      {"Dockerfile", {"Dockerfile", "Python", "Shell"}, R"(FROM python:3.11-slim
WORKDIR /app
COPY requirements.txt .
RUN pip install -r requirements.txt
COPY . .
CMD ["python", "app.py"]
)"},
      {"Diff", {"Diff", "C", "Markdown"}, R"(diff --git a/main.c b/main.c
--- a/main.c
+++ b/main.c
@@ -1,4 +1,5 @@
 #include <stdio.h>
+#include <stdlib.h>
 int main(void) {
-    return 0;
+    return EXIT_SUCCESS;
 }
)"},
      {"TOML", {"TOML", "INI"}, R"([package]
name = "demo"
version = "0.1.0"
edition = "2021"

[dependencies]
serde = { version = "1", features = ["derive"] }
)"},
      {"INI", {"TOML", "INI"}, R"([database]
host=localhost
port=5432
; comment
[logging]
level=debug
)"},
      {"HTML", {"HTML", "XML", "PHP"}, R"(<!DOCTYPE html>
<html>
<head><title>Test</title></head>
<body>
<div class="main"><p>Hello <a href="/x">link</a></p></div>
</body>
</html>
)"},
      {"XML", {"HTML", "XML"}, R"(<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.example</groupId>
  <artifactId>demo</artifactId>
  <dependencies>
    <dependency><groupId>junit</groupId></dependency>
  </dependencies>
</project>
)"},
      {"CSS", {"CSS", "Markdown", "YAML"}, R"(body {
  margin: 0;
  font-family: sans-serif;
}
.nav a:hover {
  color: #333;
}
@media (max-width: 600px) {
  .nav { display: none; }
}
)"},
      {"Lua", {"Lua", "Ruby"}, R"(local function fib(n)
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
end

for i = 1, 10 do
  print(fib(i))
end
)"},
      // Short pastes among exactly the candidates that the hint rules give them, in the pairs
      // that short texts confuse most: INI with TOML, YAML (whose comments look like headings)
      // with Markdown, TypeScript with JavaScript, a diff with what its lines look like.
      {"INI", {"TOML", "INI"}, R"([Unit]
Description=Paste service
After=network-online.target

[Service]
ExecStart=/usr/bin/vorlane
Restart=on-failure
)"},
      {"INI", {"TOML", "INI"}, R"([core]
	editor = vim
	autocrlf = input
[alias]
	st = status
	co = checkout
)"},
      // TOML that is mostly comment prose, whose words read as INI's: the lines' values decide.
      {"TOML", {"TOML", "INI"}, R"(# The service reads this file at start; every setting may
# also be given on the command line, which then wins over the file.
[server]
# Address and port that the service listens on.
listen = "127.0.0.1:8080"
# How long an idle connection is kept open, in seconds.
idle_timeout = 30
)"},
      {"Markdown", {"JavaScript", "Markdown"}, R"(  const names = list.map((n) => n.trim())
  console.log(names.join(', '))
}
```

The function above trims each name before it prints the list. Call it with any array of
strings; an empty array prints an empty line.
)"},
      {"YAML", {"YAML", "Markdown"}, R"(# Paste service and its database, for local runs.
services:
  web:
    image: vorlane:latest
    ports:
      - "8080:8080"
    depends_on:
      - db
# The database keeps its files in a named volume.
  db:
    image: postgres:15
    volumes:
      - data:/var/lib/postgresql/data
)"},
      {"TypeScript",
       {"TypeScript", "Lua", "JavaScript"},
       R"(const cache = new Map<string, number>();

export function lookup(key: string, compute: (k: string) => number): number {
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const value = compute(key);
  cache.set(key, value);
  return value;
}
)"},
      {"Diff", {"Diff", "CSS"}, R"(--- a/app/views.py
+++ b/app/views.py
@@ -12,7 +12,8 @@ def index(request):
     items = Item.objects.all()
-    return render(request, "index.html", {"items": items})
+    count = items.count()
+    return render(request, "index.html", {"items": items, "count": count})
)"},
  };
  for (const RankCase& c : cases) {
    EXPECT_EQ(rankLanguages(c.text, c.candidates), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorlane
