// Micro-benchmarks of highlightCode: a generated 1,000-line Go file (the size of a large paste
// page) and 5 MiB of the same code (the largest paste the default limits allow). Throughput is
// reported as bytes per second; the thread variants show whether concurrent page renders contend
// on the shared compiled pattern.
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

}  // namespace

BENCHMARK_MAIN();
