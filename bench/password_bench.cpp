// One Argon2id derivation at the stored default parameters (64 MiB, t=1, p=4): through the
// service's gate and buffer pool (checkPassword) against libargon2 allocating its own memory.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <string>

#include "storage/password.h"

namespace {

void BM_CheckPasswordPooled(benchmark::State& state) {
  static const std::string hash = *vorlane::hashPassword("bench");
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::checkPassword(hash, "bench"));
}
BENCHMARK(BM_CheckPasswordPooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckPasswordPooled)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(2, 8);

void BM_LibargonFreshMemory(benchmark::State& state) {
  unsigned char key[32];
  const char salt[] = "0123456789abcdef";
  for (auto _ : state) {
    benchmark::DoNotOptimize(argon2id_hash_raw(1, 65536, 4, "bench", 5, salt, 16, key, sizeof key));
  }
}
BENCHMARK(BM_LibargonFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibargonFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(2, 8);

}  // namespace

BENCHMARK_MAIN();
