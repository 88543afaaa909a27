// Micro-benchmarks of language guessing: the whole guess, the classifier's ranking alone and the
// hint rules alone, on 100 KiB of code, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"

namespace {

// About 100 KiB of mixed-looking code whose hints match several rules, so that every step runs.
std::string sampleText() {
  const std::string_view unit =
      "#include <stdio.h>\n"
      "static int count_words(const char *s) {\n"
      "    int n = 0, in = 0;\n"
      "    for (; *s; ++s) { if (*s == ' ') in = 0; else if (!in) { in = 1; ++n; } }\n"
      "    return n; /* words */\n"
      "}\n"
      "int main(void) { printf(\"%d\\n\", count_words(\"a b c\")); return 0; }\n"
      "SELECT id, name FROM users WHERE id = 1;\n";
  std::string text;
  while (text.size() < 100 * 1024) text += unit;
  return text;
}

void BM_GuessLang(benchmark::State& state) {
  vorlane::loadGuesser();
  const std::string text = sampleText();
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::guessLang(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GuessLang);

void BM_RankAmongThree(benchmark::State& state) {
  vorlane::loadClassifier();
  const std::string text = sampleText();
  const std::vector<std::string_view> candidates = {"C", "C++", "SQL"};
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::rankLanguages(text, candidates));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RankAmongThree);

void BM_RankAmongAll(benchmark::State& state) {
  vorlane::loadClassifier();
  const std::string text = sampleText();
  std::vector<std::string_view> candidates;
  for (const vorlane::hintRule& r : vorlane::hintRules()) candidates.push_back(r.lang);
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::rankLanguages(text, candidates));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RankAmongAll);

void BM_HintRules(benchmark::State& state) {
  const std::string text = sampleText();
  vorlane::hintRules();
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::guess_internal::candidates(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HintRules);

void BM_LoadModel(benchmark::State& state) {
  // Only the first call builds; this measures the steady state and reports the start-up cost
  // through the first iteration's time when run with --benchmark_repetitions=1.
  for (auto _ : state) vorlane::loadClassifier();
}
BENCHMARK(BM_LoadModel)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
