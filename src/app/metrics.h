// The process's figures in the Prometheus text format, served on a listener of their own when
// VORLANE_METRICS_ADDR is set: requests by route, method and status, latency by route, requests
// in flight, the writer's groups and queue, password derivations, limiter buckets, the markup
// cache, the database files and the conventional process_* figures.
//
// Used by main, which makes one Metrics when the listener is on, adds it to the main server's
// exchange observers and to the store as its writer observer, and serves `metricsRoutes` on a
// second, small http::Server. When the listener is off nothing of this exists, so the request
// path pays nothing.
//
// Cost and synchronisation: the request path only bumps counters. An I/O thread updates the
// request figures in one of kShards shards, picked once per thread, under that shard's mutex,
// which only a scrape ever contends for; in-flight is one relaxed atomic. The writer's figures
// are relaxed atomics written by the writer thread alone. Everything else (queue depth, limiter
// buckets, cache sizes, file sizes, /proc/self) is read at scrape time. Families are built only
// then, by Collect, which may run on any thread; a scrape reads each counter on its own, so its
// figures may mix adjacent moments but every counter only grows.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "http/exchange.h"
#include "http/router.h"
#include "http/server.h"
#include "service/api_keys.h"
#include "service/rate_limit.h"
#include "storage/store.h"
#include "web/markup_cache.h"

namespace vorlane {

// Upper bounds of the request and commit latency histograms, in seconds: 0.5 ms to 10 s, about
// three per decade.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Upper bounds of the writer's group sizes: powers of two up to the largest group the writer
// takes (512 jobs).
inline constexpr std::array<double, 10> kGroupBounds = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

class Metrics final : public http::ExchangeObserver,
                      public WriterObserver,
                      public prometheus::Collectable {
 public:
  // Reads the store's queue and files, the limiter's buckets and the cache's figures at scrape
  // time; all three must outlive the Metrics. `version` labels vorlane_build_info.
  Metrics(Store& store, limiter& limits, MarkupCache& markup, std::string version);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // http::ExchangeObserver, on I/O threads.
  void begun() noexcept override;
  void ended(const http::Exchange& e) noexcept override;
  // WriterObserver, on the writer thread.
  void groupDone(size_t jobs, std::chrono::nanoseconds took) noexcept override;

  // Every family, built now from the counters and the sources above.
  std::vector<prometheus::MetricFamily> Collect() const override;

  // The API keys whose creates are counted by key name (never by the key); must outlive the
  // Metrics. Set on the main thread before the listener starts, read-only afterwards.
  void setKeys(const ApiKeys* keys) { keys_ = keys; }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMethods = 10;  // the nine methods of RFC 9110 and PATCH, then "other"

  // Fixed bounds, counts per bucket (not cumulative; the last is above every bound) and a sum.
  // Single writer: the writer thread. Readers take each field on its own.
  template <size_t N>
  struct AtomicHistogram {
    const std::array<double, N>* bounds;
    std::array<std::atomic<uint64_t>, N + 1> counts{};
    std::atomic<double> sum{0};
    void observe(double v);
  };

  struct RouteFigures {
    struct Answers {
      uint8_t method;  // index into the method names, kMethods for "other"
      int status;
      uint64_t count;
    };
    std::vector<Answers> answers;                               // few per route; searched linearly
    std::array<uint64_t, kLatencyBounds.size() + 1> latency{};  // per bucket, not cumulative
    double latencySum = 0;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    Mutex mu;
    // Keyed by route pattern ("" for unmatched); bounded by the routes the router knows.
    std::unordered_map<std::string, RouteFigures, StringHash, std::equal_to<>> routes
        GUARDED_BY(mu);
  };

  Store& store_;
  limiter& limits_;
  MarkupCache& markup_;
  const std::string version_;
  const ApiKeys* keys_ = nullptr;
  std::atomic<int64_t> inFlight_{0};
  mutable std::array<Shard, kShards> shards_;
  AtomicHistogram<kGroupBounds.size()> groups_{&kGroupBounds};
  AtomicHistogram<kLatencyBounds.size()> commits_{&kLatencyBounds};
};

// The metrics listener's routes: GET /metrics answers the text format of `source`'s
// families; every other path is a plain 404. `source` must outlive the router.
std::shared_ptr<http::Router> metricsRoutes(const prometheus::Collectable& source);

// The metrics listener of the process: the figures, and a second http::Server (one I/O thread,
// few workers) serving metricsRoutes on a thread of its own. Made, started and destroyed by main
// on its thread; the figures are given to the main server's observers by main and to the store
// as its writer observer here.
class MetricsListener {
 public:
  // `store`, `limits` and `markup` must outlive the listener.
  MetricsListener(std::string addr, Store& store, limiter& limits, MarkupCache& markup);
  // As stop, then detaches the figures from the store. The writer may still report a group it
  // began before that, so destroy the listener only once the store is closed or no write runs.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Checks the address as VORLANE_ADDR is checked, logs "metrics listening on ADDR" (after the
  // bind when the port is 0, to name the port taken) and returns once the socket listens.
  // Failure: the text of the process's fatal line, naming the setting. Called once.
  std::string start();
  // Stops the listener (at once: a scrape is short) and waits for its thread; the figures stay
  // attached to the store. Idempotent.
  void stop();

  Metrics figures;

 private:
  const std::string addr_;
  Store& store_;
  std::shared_ptr<http::Router> routes_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The Content-Type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vorlane
