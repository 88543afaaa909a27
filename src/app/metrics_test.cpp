// The figures as a scrape sees them, from a small fixture of exchanges, writes and cache lookups:
// counts by route, method and status; cumulative histogram buckets; in-flight back to 0; the
// shards merged when many threads report at once; and the listener's routes.
#include "app/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "service/creation_checks.h"
#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using testing::HandlerBench;
using namespace std::chrono_literals;

// The result refers into `all`, so the vector must live as long as it is used; a temporary lasts
// to the end of the full expression. A missing name fails the test without stopping it, and the
// static empty family keeps the returned reference valid.
const MetricFamily& familyNamed(const std::vector<MetricFamily>& all, std::string_view name) {
  auto it = std::find_if(all.begin(), all.end(), [&](auto& f) { return f.name == name; });
  if (it == all.end()) ADD_FAILURE() << "no family " << name;
  static const MetricFamily none;
  return it == all.end() ? none : *it;
}

// The sample of `f` whose labels are exactly `labels` (in name order).
const ClientMetric* sample(const MetricFamily& f, std::vector<ClientMetric::Label> labels) {
  for (const auto& m : f.metric) {
    // Sorted in a copy, so the order in which Collect writes labels does not matter. The caller's
    // list is not sorted and must already be in order; a label too many or too few is no match.
    auto got = m.label;
    std::sort(got.begin(), got.end());
    if (got == labels) return &m;
  }
  return nullptr;
}

// Metrics::ended reads the method, route, status and duration; `complete` has no effect on the
// figures.
http::Exchange exchange(std::string_view method, std::string_view route, int status,
                        std::chrono::nanoseconds took) {
  http::Exchange e;
  e.method = method;
  e.route = route;
  e.status = status;
  e.duration = took;
  e.complete = true;
  return e;
}

class MetricsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  HandlerBench bench_;
  MarkupCache markup_{1 << 20};
  // Declared last because it keeps references to the store, the limiter and the cache above, which
  // are then destroyed after it.
  Metrics metrics_{*bench_.store, bench_.limits, markup_, "9.9.9"};
};

// Four begun calls meet four ended calls. Three exchanges share a route and the fourth matches
// none, so the test covers merging within a route as well as both fallback labels.
TEST_F(MetricsTest, RequestsByRouteMethodAndStatusWithCumulativeLatency) {
  for (int i = 0; i < 3; ++i) metrics_.begun();
  EXPECT_EQ(
      familyNamed(metrics_.Collect(), "vorlane_http_requests_in_flight").metric[0].gauge.value, 3);
  metrics_.ended(exchange("GET", "/api/pastes/{id}", 200, 300us));  // first bucket
  metrics_.ended(exchange("GET", "/api/pastes/{id}", 200, 2ms));    // le 0.0025
  metrics_.ended(exchange("DELETE", "/api/pastes/{id}", 403, 2ms));
  metrics_.begun();
  // "BREW" is not in the method table and becomes "other", the empty route becomes "none", and 20
  // s lands in the slot past the bound of 10.
  metrics_.ended(exchange("BREW", "", 404, 20s));  // beyond every bound; unmatched

  auto all = metrics_.Collect();
  EXPECT_EQ(familyNamed(all, "vorlane_http_requests_in_flight").metric[0].gauge.value, 0);

  const auto& requests = familyNamed(all, "vorlane_http_requests_total");
  EXPECT_EQ(requests.type, prometheus::MetricType::Counter);
  struct Case {
    std::string code, method, route;
    double count;
  };
  for (const Case& c :
       {Case{"200", "GET", "/api/pastes/{id}", 2}, Case{"403", "DELETE", "/api/pastes/{id}", 1},
        Case{"404", "other", "none", 1}}) {
    const auto* s = sample(requests, {{"code", c.code}, {"method", c.method}, {"route", c.route}});
    ASSERT_NE(s, nullptr) << c.code << " " << c.method << " " << c.route;
    EXPECT_EQ(s->counter.value, c.count) << c.route;
  }
  // Four exchanges make three samples, as the two GET 200 answers share one; a fourth sample would
  // mean labels were split wrongly.
  EXPECT_EQ(requests.metric.size(), 3u);

  const auto& latency = familyNamed(all, "vorlane_http_request_duration_seconds");
  const auto* paste = sample(latency, {{"route", "/api/pastes/{id}"}});
  ASSERT_NE(paste, nullptr);
  const auto& h = paste->histogram;
  ASSERT_EQ(h.bucket.size(), kLatencyBounds.size() + 1);
  EXPECT_EQ(h.sample_count, 3u);
  // 0.0003 + 0.002 + 0.002 seconds; the tolerance allows for binary rounding.
  EXPECT_NEAR(h.sample_sum, 0.0043, 1e-9);
  EXPECT_EQ(h.bucket[0].upper_bound, 0.0005);
  EXPECT_EQ(h.bucket[0].cumulative_count, 1u);
  EXPECT_EQ(h.bucket[1].cumulative_count, 1u);  // le 0.001
  // Of the three exchanges one took 0.3 ms and two took 2 ms, so the running count goes 1, 1, 3
  // and stays at 3 to the end.
  EXPECT_EQ(h.bucket[2].cumulative_count, 3u);  // le 0.0025
  EXPECT_EQ(h.bucket.back().cumulative_count, 3u);
  EXPECT_EQ(h.bucket.back().upper_bound, std::numeric_limits<double>::infinity());
  const auto* none = sample(latency, {{"route", "none"}});
  ASSERT_NE(none, nullptr);
  // Index 13 is the last finite bound. The 20 s request must be missing there and appear in the
  // infinite bucket alone.
  EXPECT_EQ(none->histogram.bucket[kLatencyBounds.size() - 1].cumulative_count, 0u);  // le 10
  EXPECT_EQ(none->histogram.bucket.back().cumulative_count, 1u);
}

// Six threads with consecutive tickets fall on six of the 16 shards, so the totals are right only
// if Collect adds the shards together.
TEST_F(MetricsTest, ThreadsReportingAtOnceAreAllCounted) {
  constexpr int kThreads = 6, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        metrics_.begun();
        // Alternating routes gives each thread 1000 reports of "/a" and 1000 of "/b".
        metrics_.ended(exchange("GET", i % 2 ? "/a" : "/b", 200, 1ms));
      }
    });
  }
  // Scrapes run beside the reports, as they would.
  for (int i = 0; i < 20; ++i) (void)metrics_.Collect();
  // Joining first makes the next scrape exact. The results of the earlier scrapes are dropped,
  // since what they see depends on timing.
  for (auto& t : threads) t.join();
  auto all = metrics_.Collect();
  const auto& requests = familyNamed(all, "vorlane_http_requests_total");
  for (const char* route : {"/a", "/b"}) {
    const auto* s = sample(requests, {{"code", "200"}, {"method", "GET"}, {"route", route}});
    ASSERT_NE(s, nullptr);
    // 6 threads times 2000 reports, halved between two routes: 6000 each.
    EXPECT_EQ(s->counter.value, kThreads * kEach / 2);
  }
  EXPECT_EQ(familyNamed(all, "vorlane_http_requests_in_flight").metric[0].gauge.value, 0);
}

TEST_F(MetricsTest, WriterCacheAndFileFiguresComeFromTheirSources) {
  bench_.store->setWriterObserver(&metrics_);
  Paste p;
  p.Content = "print(1)";
  p.Language = "python";
  auto made = checkAndStorePaste(*bench_.store, p, bench_.clock.unixSeconds());
  ASSERT_TRUE(made) << made.error().message;
  bench_.store->setWriterObserver(nullptr);
  auto row = bench_.store->GetPaste(made->ID);
  ASSERT_TRUE(row && *row);
  (void)markup_.markup(**row);
  (void)markup_.markup(**row);

  auto all = metrics_.Collect();
  const auto& groups = familyNamed(all, "vorlane_writer_group_size").metric[0].histogram;
  EXPECT_EQ(groups.sample_count, 1u);
  EXPECT_EQ(groups.bucket[0].cumulative_count, 1u);  // one job, le 1
  EXPECT_EQ(familyNamed(all, "vorlane_writer_commit_seconds").metric[0].histogram.sample_count, 1u);
  EXPECT_EQ(familyNamed(all, "vorlane_writer_queue_depth").metric[0].gauge.value, 0);
  EXPECT_EQ(familyNamed(all, "vorlane_markup_cache_hits_total").metric[0].counter.value, 1);
  EXPECT_EQ(familyNamed(all, "vorlane_markup_cache_misses_total").metric[0].counter.value, 1);
  EXPECT_GT(familyNamed(all, "vorlane_markup_cache_bytes").metric[0].gauge.value, 0);
  EXPECT_GT(familyNamed(all, "vorlane_database_bytes").metric[0].gauge.value, 0);
  EXPECT_GT(familyNamed(all, "process_resident_memory_bytes").metric[0].gauge.value, 0);
  EXPECT_GT(familyNamed(all, "process_open_fds").metric[0].gauge.value, 0);
  EXPECT_GE(familyNamed(all, "process_threads").metric[0].gauge.value, 2);  // the writer too
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  double started = familyNamed(all, "process_start_time_seconds").metric[0].gauge.value;
  EXPECT_LE(started, now.count() + 1);
  EXPECT_GT(started, now.count() - 24 * 3600);
  for (const auto& f : all) {
    EXPECT_TRUE(f.name.starts_with("vorlane_") || f.name.starts_with("process_")) << f.name;
  }
}

// Requests go straight through the router, with no socket or listener thread. The serve helper
// resolves the path first, then passes that result on to the router.
TEST_F(MetricsTest, ListenerAnswersTheTextFormatOnMetricsOnly) {
  auto routes = metricsRoutes(metrics_);
  auto serve = [&](std::string method, std::string path) {
    auto res = routes->resolve(method, path);
    testing::Call c;
    c.method = method;
    c.path = path;
    return HandlerBench::answer([&](auto& w, auto& r) { routes->serve(w, r, res); }, c);
  };
  auto scrape = serve("GET", "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers.get("Content-Type"), kMetricsContentType);
  // No exchange was reported to metrics_, so this also shows that a family without samples still
  // gets its TYPE line.
  EXPECT_NE(scrape.body.find("# TYPE vorlane_http_requests_total counter\n"), std::string::npos);
  // The trailing newline pins the value to exactly 1.
  EXPECT_NE(scrape.body.find("vorlane_build_info{version=\"9.9.9\"} 1\n"), std::string::npos);
  EXPECT_EQ(serve("GET", "/").status, 404);
  // The route matches the exact path, not whatever lies below it.
  EXPECT_EQ(serve("GET", "/metrics/x").status, 404);
}

}  // namespace
}  // namespace vorlane
