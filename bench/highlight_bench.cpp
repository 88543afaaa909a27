// Micro-benchmarks of highlightCode: a generated 1,000-line Go file (the size of a large paste
// page) and 5 MiB of the same code (the largest paste the default limits allow). Throughput is
// reported as bytes per second; the thread variants show whether concurrent page renders contend
// on the shared compiled pattern. BM_Lang1000Lines/<key> runs a 1,000-line text of each rule set
// with a scanner of its own, to be read as a ratio to BM_Go1000Lines of the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "language/highlight.h"

namespace {

// Go-like code with every token kind: keywords, identifiers, strings with escapes, numbers,
// comments of both kinds, operators and markup characters that need escaping.
std::string goSource(size_t minBytes) {
  static const char* const kLines[] = {
      "package main",
      "",
      "import (\"fmt\"; \"strings\")",
      "",
      "// Sum adds the values of xs that are below limit && above 0x10.",
      "func Sum(xs []int, limit int) (total int, err error) {",
      "\tfor i, x := range xs {",
      "\t\tif x < limit && x > 0x10 { total += x * 3 } /* keep going */",
      "\t\tmsg := fmt.Sprintf(\"item %d: <%v> \\\"ok\\\"\", i, x)",
      "\t\t_ = strings.TrimSpace(msg) // 'quoted' words",
      "\t}",
      "\treturn total, nil",
      "}",
      "var ratio = 3.14 * float64(len(`raw <string>`)) - 1.5e3",
  };
  std::string s;
  for (size_t i = 0; s.size() < minBytes; ++i) {
    s += kLines[i % std::size(kLines)];
    s += '\n';
  }
  return s;
}

// The first `lines` lines of goSource, without a final line feed.
std::string goLines(size_t lines) {
  std::string all = goSource(1 << 20);
  size_t end = 0;
  for (; lines > 0; --lines) end = all.find('\n', end) + 1;
  return all.substr(0, end - 1);
}

void run(benchmark::State& state, const std::string& content, const char* lang) {
  for (auto _ : state) {
    std::string html = vorlane::highlightCode(content, lang);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_Go1000Lines(benchmark::State& state) {
  static const std::string content = goLines(1000);
  run(state, content, "go");
}
BENCHMARK(BM_Go1000Lines)->ThreadRange(1, 8)->UseRealTime();

void BM_Go5MiB(benchmark::State& state) {
  static const std::string content = goSource(5 << 20);
  run(state, content, "go");
}
BENCHMARK(BM_Go5MiB)->Unit(benchmark::kMillisecond);

// One 5 MiB line: the whole text is one `rest`, so any cost that grows with the rest of the line
// per token would show here as a collapse against BM_Go5MiB.
void BM_Go5MiBOneLine(benchmark::State& state) {
  static const std::string content = [] {
    std::string s = goSource(5 << 20);
    for (char& c : s) c = c == '\n' ? ' ' : c;
    // Comments would swallow the rest of the line; keep only code on the single line.
    for (size_t p; (p = s.find("//")) != std::string::npos;) s[p] = '-', s[p + 1] = '+';
    for (size_t p; (p = s.find("/*")) != std::string::npos;) s[p] = '(';
    return s;
  }();
  run(state, content, "go");
}
BENCHMARK(BM_Go5MiBOneLine)->Unit(benchmark::kMillisecond);

// Escaping only (unknown language): the floor under every highlighted page.
void BM_Escape5MiB(benchmark::State& state) {
  static const std::string content = goSource(5 << 20);
  run(state, content, "ruby");
}
BENCHMARK(BM_Escape5MiB)->Unit(benchmark::kMillisecond);

// A dozen typical lines per language, repeated to 1,000 lines.
struct LangSample {
  const char* lang;
  const char* text;
};
constexpr LangSample kSamples[] = {
    {"c",
     "#include <stdio.h>\n/* Sum the values below limit. */\nstatic int sum(const int *xs, size_t "
     "n) "
     "{\n  int total = 0; // running\n  for (size_t i = 0; i < n; i++) total += xs[i] * 3;\n  "
     "printf(\"%d <%s>\\n\", total, \"ok\");\n  return total > 0x10 ? total : -1;\n}\n"},
    {"cpp",
     "#include <vector>\ntemplate <typename T> class Box {\n public:\n  explicit Box(T v) : v_(v) "
     "{}  // keep\n  auto get() const noexcept -> T { return v_; }\n private:\n  T v_{};\n};\n"
     "std::string s = R\"(raw <b>)\" + std::to_string(42u);\n"},
    {"csharp",
     "using System;\nnamespace App {\n  public sealed class Greeter {\n    // Greets by name.\n"
     "    public string Hello(string name) => $\"Hello {name}!\";\n    private readonly int _n = "
     "0x2A;\n    var path = @\"C:\\temp\\x\";\n  }\n}\n"},
    {"java",
     "package app;\nimport java.util.List;\n/** Sums. */\npublic final class Sum {\n  public "
     "static "
     "int of(List<Integer> xs) {\n    int t = 0; // total\n    for (int x : xs) { if (x < 10) t += "
     "x; }\n    System.out.println(\"sum: \" + t);\n    return t;\n  }\n}\n"},
    {"rust",
     "use std::collections::HashMap;\n/// Counts words.\nfn count<'a>(text: &'a str) -> "
     "HashMap<&'a "
     "str, usize> {\n    let mut m = HashMap::new(); // counts\n    for w in text.split(' ') { "
     "*m.entry(w).or_insert(0) += 1; }\n    let r = r#\"raw \"q\"\"#;\n    m\n}\n"},
    {"typescript",
     "interface User { id: number; name: string }\nexport async function load(id: number): "
     "Promise<User> {\n  const res = await fetch(`/api/users/${id}`); // fetch\n  if (!res.ok) "
     "throw new Error(\"failed: \" + res.status);\n  return (await res.json()) as User;\n}\n"},
    {"php",
     "<?php\nnamespace App;\n// Renders a greeting.\nfunction greet(string $name): string {\n    "
     "$html = \"<b>\" . htmlspecialchars($name) . '</b>';\n    return $html; # done\n}\necho "
     "greet('world'), PHP_EOL;\n"},
    {"ruby",
     "require 'json'\n# A small model.\nclass User\n  attr_reader :name\n  def initialize(name)\n"
     "    @name = name\n  end\n  def to_s = \"User(#{@name})\"\nend\nputs User.new('x').to_s if "
     "ARGV.empty?\n"},
    {"perl",
     "use strict;\nuse warnings;\n# Count lines.\nmy %seen;\nwhile (my $line = <STDIN>) {\n  "
     "chomp $line;\n  $seen{$line}++ unless $line eq '';\n}\nprint \"$_: $seen{$_}\\n\" for sort "
     "keys %seen;\n"},
    {"lua",
     "-- A counter.\nlocal Counter = {}\nfunction Counter.new(start)\n  local self = { n = start "
     "or 0 }\n  return setmetatable(self, { __index = Counter })\nend\nfunction Counter:inc() "
     "self.n = self.n + 1 return self.n end\nprint(\"count: \" .. Counter.new(3):inc())\n"},
    {"mysql",
     "-- Orders per customer.\nSELECT c.name, COUNT(o.id) AS orders\nFROM customers c\nLEFT JOIN "
     "orders o ON o.customer_id = c.id\nWHERE c.created_at > '2024-01-01' # recent\nGROUP BY "
     "c.name\nORDER BY orders DESC LIMIT 10;\n"},
    {"postgresql",
     "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, tags jsonb);\n/* Upsert. */"
     "\nINSERT INTO items (name) VALUES ('a') ON CONFLICT DO NOTHING RETURNING id;\nSELECT name "
     "FROM items WHERE tags ? 'x' AND id > 42;\n"},
    {"css",
     "/* Layout */\n.page > header, .page footer {\n  display: flex;\n  margin: 0 auto 1.5rem;\n  "
     "color: #c792ea !important;\n  font: 14px/1.7 \"Fira Code\", monospace;\n}\n@media "
     "(max-width: 600px) {\n  .page { padding: 8px; }\n}\n"},
    {"html",
     "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Demo &amp; "
     "test</title></head>\n<body class=\"main\">\n  <!-- navigation -->\n  <a href=\"/x?a=1&b=2\" "
     "data-id=42>Link</a>\n  <p>Some <em>text</em> here.</p>\n</body>\n</html>\n"},
    {"xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project xmlns=\"http://maven.apache.org/POM/"
     "4.0.0\">\n  <modelVersion>4.0.0</modelVersion>\n  <!-- coordinates -->\n  <groupId>org."
     "example</groupId>\n  <dependency scope=\"test\"><version>1.2</version></dependency>\n"
     "</project>\n"},
    {"yaml",
     "# CI\nname: build\non:\n  push:\n    branches: [main, \"release/*\"]\njobs:\n  test:\n    "
     "runs-on: ubuntu-latest\n    steps:\n      - uses: actions/checkout@v4\n      - run: |\n"
     "          make test\n      - timeout-minutes: 10\n"},
    {"toml",
     "# Package\n[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = 2021\n\n"
     "[dependencies]\nserde = { version = \"1.0\", features = [\"derive\"] }\ntokio.workspace = "
     "true\n"},
    {"ini",
     "; systemd unit\n[Unit]\nDescription=Demo service\nAfter=network.target\n\n[Service]\n"
     "ExecStart=/usr/bin/demo --port 8080\nRestart=on-failure\nUser = demo\n"},
    {"diff",
     "diff --git a/main.go b/main.go\nindex 3b18e51..a9d2f4c 100644\n--- a/main.go\n+++ b/main.go\n"
     "@@ -1,5 +1,6 @@ package main\n import \"fmt\"\n-func main() { fmt.Println(\"hi\") }\n+func "
     "main() {\n+\tfmt.Println(\"hello\")\n+}\n // end\n"},
    {"dockerfile",
     "# Build stage\nFROM golang:1.22 AS build\nWORKDIR /src\nCOPY go.mod go.sum ./\nRUN go mod "
     "download && \\\n    go build -o /app ./cmd/app\nFROM gcr.io/distroless/base\nCOPY "
     "--from=build /app /app\nEXPOSE 8080\nENTRYPOINT [\"/app\"]\n"},
    {"markdown",
     "# Project\n\nSome *emphasis*, **strong** text and `inline code`.\n\n## Install\n\n- "
     "run `make`\n- see [docs](https://example.com/docs)\n\n```sh\nmake install\n```\n> Note: "
     "done.\n"},
};

// The first 1,000 lines of `block` repeated, without a final line feed.
std::string thousandLines(std::string_view block) {
  std::string s;
  size_t lines = 0;
  while (lines < 1000) {
    for (char c : block) {
      if (c == '\n' && ++lines == 1000) break;
      s += c;
    }
  }
  return s;
}

[[maybe_unused]] const bool kLangBenchmarks = [] {
  for (const auto& sample : kSamples) {
    std::string name = std::string("BM_Lang1000Lines/") + sample.lang;
    benchmark::RegisterBenchmark(name.c_str(), [sample](benchmark::State& state) {
      const std::string content = thousandLines(sample.text);
      run(state, content, sample.lang);
    });
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
