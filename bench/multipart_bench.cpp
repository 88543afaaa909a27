// Throughput of the multipart reader against its ceiling: copying the same bytes, chunk by chunk,
// into one string, which any reader that keeps an upload in memory must do at least.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "http/multipart.h"
#include "http/string_body_source.h"

namespace {

using namespace vorlane::http;

constexpr size_t kChunk = 64 << 10;
constexpr const char* kType = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr const char* kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// One file part of `n` bytes: random binary, or text whose lines often begin with "--".
std::string body(size_t n, bool textual) {
  std::string content(n, '\0');
  std::mt19937 rng(7);
  if (textual) {
    const std::string line = "-- a line that looks a little like a delimiter\r\n--\r\n";
    for (size_t i = 0; i < n; ++i) content[i] = line[i % line.size()];
  } else {
    for (char& c : content) c = static_cast<char>(rng());
  }
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + kBoundary + "--\r\n";
}

void BM_CopyCeiling(benchmark::State& state) {
  const std::string b = body(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) {
    StringViewBodySource src(b, kChunk);
    std::string out;
    while (true) {
      auto c = src.next();
      if (c->empty()) break;
      out.append(*c);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Ceiling for scanning alone: one memchr pass over every chunk.
void BM_MemchrCeiling(benchmark::State& state) {
  const std::string b = body(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) {
    StringViewBodySource src(b, kChunk);
    size_t lines = 0;
    while (true) {
      auto c = src.next();
      if (c->empty()) break;
      for (const char* p = c->data();
           (p = static_cast<const char*>(memchr(p, '\n', c->data() + c->size() - p))) != nullptr;
           ++p) {
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void readForm(benchmark::State& state, bool textual, int64_t maxMemory,
              std::optional<int64_t> maxFile = {}) {
  const std::string b = body(static_cast<size_t>(state.range(0)), textual);
  for (auto _ : state) {
    StringViewBodySource src(b, kChunk);
    auto form = readMultipartForm(kType, src, {maxMemory, maxFile});
    if (!form) state.SkipWithError(form.error().detail.c_str());
    benchmark::DoNotOptimize(form->fileFields().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_ReadBinaryInMemory(benchmark::State& s) { readForm(s, false, int64_t{1} << 30); }
void BM_ReadTextInMemory(benchmark::State& s) { readForm(s, true, int64_t{1} << 30); }
void BM_ReadBinarySpilled(benchmark::State& s) { readForm(s, false, 0); }
// A file over its cap is scanned and dropped: the scanner's own speed.
void BM_ScanBinary(benchmark::State& s) { readForm(s, false, 0, 0); }
void BM_ScanText(benchmark::State& s) { readForm(s, true, 0, 0); }

BENCHMARK(BM_CopyCeiling)->Arg(32 << 20);
BENCHMARK(BM_ReadBinaryInMemory)->Arg(32 << 20);
BENCHMARK(BM_ReadTextInMemory)->Arg(32 << 20);
BENCHMARK(BM_ReadBinarySpilled)->Arg(32 << 20);
BENCHMARK(BM_MemchrCeiling)->Arg(32 << 20);
BENCHMARK(BM_ScanBinary)->Arg(32 << 20);
BENCHMARK(BM_ScanText)->Arg(32 << 20);

}  // namespace

BENCHMARK_MAIN();
