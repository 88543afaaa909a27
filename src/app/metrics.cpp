#include "app/metrics.h"

#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "app/cli.h"
#include "base/log.h"
#include "http/listen_address.h"
#include "http/reply.h"
#include "storage/password.h"

namespace vorlane {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A name's position is what the shards store as the method, and Collect turns it back into the
// label. "other" has to stay last: methodIndex does not compare against it and returns its
// position as the fallback.
constexpr std::array<std::string_view, 10> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "other"};

// Matching is exact and case-sensitive: "GET" gives 0 and "PATCH" 8, while "get" or "BREW" give 9.
// Folding unknown methods into one index keeps clients from creating new label values at will.
uint8_t methodIndex(std::string_view m) {
  for (size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == m) return static_cast<uint8_t>(i);
  }
  return static_cast<uint8_t>(kMethodNames.size() - 1);
}

// The bucket of `v`: the first bound not below it, or one past the last bound.
template <size_t N>
size_t bucketOf(const std::array<double, N>& bounds, double v) {
  // A value equal to a bound belongs to that bound's bucket, as the format's inclusive "le" needs.
  // With kLatencyBounds, 0.001 gives 1, 0.0011 gives 2 and 20 gives 14, the extra slot. The binary
  // search needs the bounds in ascending order.
  return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}

// Each I/O thread keeps to one shard; handing them out in turn spreads up to kShards threads
// over distinct shards.
size_t threadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t kMine = next.fetch_add(1, std::memory_order_relaxed);
  return kMine % shards;
}

// The family starts without samples, so one that gets no sample afterwards still carries its name,
// help and type.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

MetricFamily gauge(std::string name, std::string help, double v) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  f.metric.emplace_back().gauge.value = v;
  return f;
}

MetricFamily counter(std::string name, std::string help, double v) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  f.metric.emplace_back().counter.value = v;
  return f;
}

// A histogram sample from per-bucket counts (the last above every bound), made cumulative.
template <size_t N, typename Counts>
ClientMetric::Histogram histogram(const std::array<double, N>& bounds, const Counts& counts,
                                  double sum) {
  ClientMetric::Histogram h;
  uint64_t total = 0;
  // Runs to N inclusive, because counts has one entry more than bounds. Counts of 1, 0, 2 over two
  // bounds become 1, 1, 3, the last under an infinite bound.
  for (size_t i = 0; i <= N; ++i) {
    total += counts[i];
    h.bucket.push_back({total, i < N ? bounds[i] : std::numeric_limits<double>::infinity()});
  }
  // Taken from the running total rather than a separate counter, so it equals the infinite bucket,
  // as the format requires.
  h.sample_count = total;
  h.sample_sum = sum;
  return h;
}

// A file that cannot be examined counts as 0 bytes, so an absent write-ahead log does not fail the
// scrape.
double fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

// The figures of /proc/self/stat that the process_* families need; zero when unreadable.
struct ProcStat {
  double cpuSeconds = 0;
  // Seconds since the Unix epoch, not since boot.
  double startTime = 0;
  double threads = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
};

// Without a stat line or its ")" the whole result stays zero; without a "btime" line in /proc/stat
// only startTime does.
ProcStat readProcStat() {
  ProcStat out;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return out;
  // The command name (field 2) is in parentheses and may hold spaces; fields count on from the
  // last ")".
  auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // f[0] is field 3 (state): field n is f[n - 3].
  auto field = [&](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The kernel gives CPU time in clock ticks and resident memory in pages, hence the sysconf
  // factors; virtual size is already in bytes. At 100 ticks a second, 250 user and 50 system ticks
  // make 3 seconds. A field past the end of the line counts as 0.
  out.cpuSeconds = (field(14) + field(15)) / tick;
  out.threads = field(20);
  out.virtualBytes = field(23);
  out.residentBytes = field(24) * page;
  // Field 22 counts ticks since boot; the boot time comes from /proc/stat.
  std::ifstream stat("/proc/stat");
  for (std::string l; std::getline(stat, l);) {
    if (l.starts_with("btime ")) {
      // The six characters of "btime " are skipped to reach the boot time. A boot at 1000 and a
      // start 500 ticks later, at 100 ticks a second, give 1005.
      out.startTime = std::stod(l.substr(6)) + field(22) / tick;
      break;
    }
  }
  return out;
}

// The error_code overloads keep an unreadable directory from throwing: the loop ends and returns
// what it counted so far, 0 if it could not begin.
double openDescriptors() {
  std::error_code ec;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

template <size_t N>
void Metrics::AtomicHistogram<N>::observe(double v) {
  // counts has a slot beyond the last bound, so the largest index bucketOf returns is still in
  // range.
  counts[bucketOf(*bounds, v)].fetch_add(1, std::memory_order_relaxed);
  // One writer thread: a load and a store cannot lose an update.
  sum.store(sum.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

Metrics::Metrics(Store& store, limiter& limits, MarkupCache& markup, std::string version)
    : store_(store), limits_(limits), markup_(markup), version_(std::move(version)) {}

void Metrics::begun() noexcept { inFlight_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::ended(const http::Exchange& e) noexcept {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(e.duration).count();
  const uint8_t method = methodIndex(e.method);
  Shard& s = shards_[threadShard(kShards)];
  MutexLock lock(s.mu);
  auto it = s.routes.find(e.route);
  // Only the first request of a route on this shard allocates; should that fail, the figure is
  // lost rather than the I/O thread.
  if (it == s.routes.end()) {
    try {
      it = s.routes.emplace(std::string(e.route), RouteFigures{}).first;
    } catch (...) {
      return;
    }
  }
  RouteFigures& r = it->second;
  auto a = std::find_if(r.answers.begin(), r.answers.end(), [&](const RouteFigures::Answers& x) {
    return x.method == method && x.status == e.status;
  });
  if (a != r.answers.end()) {
    ++a->count;
  } else {
    try {
      r.answers.push_back({method, e.status, 1});
    } catch (...) {
    }
  }
  ++r.latency[bucketOf(kLatencyBounds, seconds)];
  r.latencySum += seconds;
}

// The duration is converted to seconds to match kLatencyBounds: 2 ms falls under the bound 0.0025.
// Calls must stay on one thread, since observe updates the sum with a separate load and store.
void Metrics::groupDone(size_t jobs, std::chrono::nanoseconds took) noexcept {
  groups_.observe(static_cast<double>(jobs));
  commits_.observe(std::chrono::duration<double>(took).count());
}

std::vector<MetricFamily> Metrics::Collect() const {
  // The shards merged by route; std::map so the output is in a stable order.
  struct Merged {
    std::map<std::tuple<uint8_t, int>, uint64_t> answers;
    std::array<uint64_t, kLatencyBounds.size() + 1> latency{};
    double latencySum = 0;
  };
  std::map<std::string, Merged, std::less<>> routes;
  for (Shard& s : shards_) {
    MutexLock lock(s.mu);
    for (const auto& [route, f] : s.routes) {
      Merged& m = routes[route];
      for (const auto& a : f.answers) m.answers[{a.method, a.status}] += a.count;
      for (size_t i = 0; i < f.latency.size(); ++i) m.latency[i] += f.latency[i];
      m.latencySum += f.latencySum;
    }
  }

  std::vector<MetricFamily> out;
  auto requests =
      family("vorlane_http_requests_total",
             "Requests answered, by route pattern, method and status code.", MetricType::Counter);
  auto latency =
      family("vorlane_http_request_duration_seconds",
             "Time from a request's first byte to the last byte of its answer, by route.",
             MetricType::Histogram);
  for (const auto& [route, m] : routes) {
    const std::string name = route.empty() ? "none" : route;
    for (const auto& [key, count] : m.answers) {
      auto& c = requests.metric.emplace_back();
      c.label = {{"code", std::to_string(std::get<1>(key))},
                 {"method", std::string(kMethodNames[std::get<0>(key)])},
                 {"route", name}};
      c.counter.value = static_cast<double>(count);
    }
    auto& h = latency.metric.emplace_back();
    h.label = {{"route", name}};
    h.histogram = histogram(kLatencyBounds, m.latency, m.latencySum);
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));
  out.push_back(gauge("vorlane_http_requests_in_flight", "Requests begun and not yet ended.",
                      static_cast<double>(inFlight_.load(std::memory_order_relaxed))));

  auto atomicHistogram = [](auto& hist, std::string name, std::string help) {
    std::array<uint64_t, std::tuple_size_v<std::decay_t<decltype(hist.counts)>>> counts{};
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = hist.counts[i].load(std::memory_order_relaxed);
    }
    auto f = family(std::move(name), std::move(help), MetricType::Histogram);
    f.metric.emplace_back().histogram =
        histogram(*hist.bounds, counts, hist.sum.load(std::memory_order_relaxed));
    return f;
  };
  out.push_back(atomicHistogram(groups_, "vorlane_writer_group_size",
                                "Jobs the writer committed together in one transaction."));
  out.push_back(atomicHistogram(commits_, "vorlane_writer_commit_seconds",
                                "Time the writer spent on one group, from BEGIN to COMMIT."));
  out.push_back(gauge("vorlane_writer_queue_depth", "Write jobs waiting for the next group.",
                      static_cast<double>(store_.writerHealth().queued)));

  const Argon2Stats pw = argon2Stats();
  out.push_back(counter("vorlane_password_derivations_total",
                        "Password derivations (hashing or checking) let through the gate.",
                        static_cast<double>(pw.derivations)));
  out.push_back(counter("vorlane_password_slot_waits_total",
                        "Derivations that found every derivation slot taken and waited.",
                        static_cast<double>(pw.waits)));
  out.push_back(counter("vorlane_password_slot_wait_seconds_total",
                        "Time derivations spent waiting for a slot, summed.",
                        std::chrono::duration<double>(pw.waited).count()));

  out.push_back(gauge("vorlane_rate_limit_buckets", "Client token buckets the limiter holds.",
                      static_cast<double>(limits_.size())));

  out.push_back(counter("vorlane_markup_cache_hits_total",
                        "Paste views whose highlighted markup came from the cache.",
                        static_cast<double>(markup_.hits())));
  out.push_back(counter("vorlane_markup_cache_misses_total",
                        "Paste views whose markup had to be highlighted.",
                        static_cast<double>(markup_.misses())));
  out.push_back(gauge("vorlane_markup_cache_bytes", "Bytes of markup the cache holds.",
                      static_cast<double>(markup_.bytes())));
  out.push_back(gauge("vorlane_markup_cache_entries", "Pastes whose markup the cache holds.",
                      static_cast<double>(markup_.entries())));

  // A server database's size is the server's to report.
  const bool file = store_.isFile();
  out.push_back(gauge("vorlane_database_bytes", "Size of the database file.",
                      file ? fileBytes(store_.path()) : 0));
  out.push_back(gauge("vorlane_database_wal_bytes", "Size of the database's write-ahead log.",
                      file ? fileBytes(store_.path() + "-wal") : 0));

  if (keys_ != nullptr) {
    auto byKey = family("vorlane_creates_by_key_total",
                        "Pastes and cans created with an API key since start, by the key's name.",
                        MetricType::Counter);
    for (const auto& [name, n] : keys_->createsByKey()) {
      auto& m = byKey.metric.emplace_back();
      m.label = {{"key", name}};
      m.counter.value = static_cast<double>(n);
    }
    out.push_back(std::move(byKey));
  }

  auto build =
      family("vorlane_build_info", "The version of this build; always 1.", MetricType::Gauge);
  auto& b = build.metric.emplace_back();
  b.label = {{"version", version_}};
  b.gauge.value = 1;
  out.push_back(std::move(build));

  const ProcStat ps = readProcStat();
  out.push_back(counter("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                        ps.cpuSeconds));
  out.push_back(
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", ps.residentBytes));
  out.push_back(
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", ps.virtualBytes));
  out.push_back(gauge("process_start_time_seconds",
                      "Start time of the process since the Unix epoch, in seconds.", ps.startTime));
  out.push_back(gauge("process_threads", "Threads of the process.", ps.threads));
  out.push_back(gauge("process_open_fds", "Open file descriptors.", openDescriptors()));
  rlimit lim{};
  double maxFds = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? static_cast<double>(lim.rlim_cur)
                      : 0;
  out.push_back(gauge("process_max_fds", "Most open file descriptors allowed.", maxFds));
  return out;
}

std::shared_ptr<http::Router> metricsRoutes(const prometheus::Collectable& source) {
  auto root = std::make_shared<http::Router>();
  // The handler holds a reference and calls Collect on each request, so nothing is kept between
  // scrapes.
  root->handle("GET", "/metrics", [&source](http::ResponseWriter& w, http::Request&) {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, source.Collect());
    w.header().set("Content-Type", std::string(kMetricsContentType));
    // Keeps a cache on the way from answering a later scrape with old counters.
    w.header().set("Cache-Control", "no-store");
    w.write(std::move(text).str());
  });
  root->notFound(
      [](http::ResponseWriter& w, http::Request&) { http::writePlainError(w, 404, "not found"); });
  return root;
}

// figures is declared before the other members, so it exists when metricsRoutes takes a reference
// to it and is destroyed after the router and server.
MetricsListener::MetricsListener(std::string addr, Store& store, limiter& limits,
                                 MarkupCache& markup)
    : figures(store, limits, markup, std::string(buildVersion())),
      addr_(std::move(addr)),
      store_(store),
      routes_(metricsRoutes(figures)) {
  http::ServerOptions opts;
  opts.ioThreads = 1;
  opts.minWorkers = 1;
  opts.maxWorkers = 4;
  server_ = std::make_unique<http::Server>(routes_, opts);
  // Done last, so a throw while building the router or server cannot leave the store pointing at a
  // destroyed object.
  store_.setWriterObserver(&figures);
}

MetricsListener::~MetricsListener() {
  stop();
  // Done in the body because figures still exists here; members are destroyed after it.
  store_.setWriterObserver(nullptr);
}

// listenAndServe occupies the thread while the server runs, so joining before the shutdown would
// not return. The joinable check covers repeated calls and a start that failed on the address and
// made no thread.
void MetricsListener::stop() {
  server_->shutdown(std::chrono::milliseconds(0));
  if (thread_.joinable()) thread_.join();
}

std::string MetricsListener::start() {
  auto at = http::parseListenAddress(addr_);
  if (!at) return "VORLANE_METRICS_ADDR: " + at.error();
  const bool anyPort = at->port == 0;
  if (!anyPort) logf("metrics listening on {}", addr_);
  // Resolved once: with the empty text when the socket listens, or with the failure.
  auto ready = std::make_shared<std::promise<std::string>>();
  auto outcome = ready->get_future();
  // The thread outlives this call, so it shares ownership of the promise and copies anyPort
  // instead of referring to this frame.
  thread_ = std::thread([this, ready, anyPort] {
    // The promise can be set once; a second set_value would throw out of the thread and end the
    // process. told therefore sends errors after listening to the log instead.
    bool told = false;
    auto err = server_->listenAndServe(addr_, [&](uint16_t port) {
      if (anyPort) logf("metrics listening on {}", http::withPort(addr_, port));
      told = true;
      ready->set_value("");
    });
    if (!told) {
      // listenAndServe may return with no error and without having listened. An answer is still
      // needed: start holds the promise too, so get would otherwise wait forever.
      ready->set_value("VORLANE_METRICS_ADDR: " +
                       (err.empty() ? std::string("stopped before listening") : err));
    } else if (!err.empty()) {
      logf("metrics listener: {}", err);
    }
  });
  // Blocks until the socket listens or the attempt ends. After a failure thread_ still has to be
  // joined, which stop does.
  return outcome.get();
}

}  // namespace vorlane
