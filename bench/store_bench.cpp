// The store's paste operations on a file database: a durable create (one per commit when alone,
// grouped when many threads write) and a point lookup.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "service/creation_checks.h"
#include "storage/store.h"

namespace {

// One store per process, on a fresh temporary directory removed at exit.
vorlane::Store& benchStore() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vorlane-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(dir); });
    return d;
  }();
  static std::unique_ptr<vorlane::Store> store = [] {
    auto s = vorlane::Store::OpenStore(dir + "/bench.db");
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *store;
}

vorlane::Paste kiloPaste() {
  vorlane::Paste p;
  p.Content = std::string(1024, 'x');
  return p;
}

void BM_CreatePaste(benchmark::State& state) {
  auto& store = benchStore();
  for (auto _ : state) {
    auto r = vorlane::checkAndStorePaste(store, kiloPaste(), vorlane::systemClock().unixSeconds());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreatePaste)->UseRealTime();
BENCHMARK(BM_CreatePaste)->UseRealTime()->Threads(8)->Threads(32);

void BM_GetPaste(benchmark::State& state) {
  auto& store = benchStore();
  static const std::string id =
      vorlane::checkAndStorePaste(store, kiloPaste(), vorlane::systemClock().unixSeconds())->ID;
  for (auto _ : state) benchmark::DoNotOptimize(store.GetPaste(id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPaste)->UseRealTime();
BENCHMARK(BM_GetPaste)->UseRealTime()->Threads(8);

}  // namespace

BENCHMARK_MAIN();
