// Process start: settings, database, sweeper, templates, handlers, then serving until serving
// fails or a stop signal drains it (app/stop.h). Any failure on the way logs one line and ends the
// process with status 1.
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "app/access_log.h"
#include "app/cli.h"
#include "app/config.h"
#include "app/metrics.h"
#include "app/routes.h"
#include "app/service_notify.h"
#include "app/stop.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/base_url.h"
#include "http/client_address.h"
#include "http/listen_address.h"
#include "http/server.h"
#include "http/temp_file.h"
#include "language/guess.h"
#include "language/highlight.h"
#include "service/content_cache.h"
#include "service/creator_network.h"
#include "service/rate_limit.h"
#include "service/services.h"
#include "service/space_limit.h"
#include "service/takedown_list.h"
#include "service/unlock_cookie.h"
#include "storage/password.h"
#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/templates.h"

namespace {

void prepareProcess() {
  // A peer that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // OpenSSL frees its global and per-thread state at exit unless told otherwise, while detached
  // handler threads may still be using it (a handler whose connection was cut runs to its end);
  // the system reclaims everything at exit anyway. Freed that way, the error state of a live
  // handler thread also showed as a leak under LeakSanitizer in about one stop in three.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Every connection holds a descriptor; allow as many as the hard limit permits.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Buffers of 4 MiB and more (upload parts up to the memory budget, large bodies) are mapped
  // and unmapped on their own, and a heap gives back what it has free at its top beyond 4 MiB.
  // Left to its defaults, the allocator raises both thresholds after the first large free and
  // then keeps such buffers in per-thread arenas for good: eight concurrent oversized uploads
  // left over 300 MiB resident, against about 30 MiB so. Lower thresholds cost too much: mapping
  // or trimming for every 2 MiB answer made raw reads of large pastes 2x to 4x slower.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// The server's limits from the settings; also bounds the password derivations' queue.
vorlane::http::ServerOptions serverOptions(const vorlane::EdgeSettings& e) {
  using std::chrono::seconds;
  vorlane::http::ServerOptions o;
  o.headerTimeout = seconds(e.HeaderTimeout);
  o.idleTimeout = seconds(e.IdleTimeout);
  o.bodyGrace = seconds(e.BodyGrace);
  o.bodyMinRate = static_cast<uint64_t>(e.BodyMinRate);
  o.bodyTimeout = seconds(e.BodyTimeout);
  o.spoolBudget = vorlane::spoolBudget(e.SpoolBytes, vorlane::http::tempDirectoryFreeBytes());
  o.writeGrace = seconds(e.WriteGrace);
  o.writeMinRate = static_cast<uint64_t>(e.WriteMinRate);
  o.maxConnsPerAddress = static_cast<size_t>(e.MaxConnsPerIP);
  o.maxParams = e.MaxParams == 0 ? SIZE_MAX : static_cast<size_t>(e.MaxParams);
  o.headerBudget = static_cast<size_t>(e.HeaderBudget);
  o.answerBudget = static_cast<size_t>(e.AnswerBudget);
  rlimit lim{};
  uint64_t nofile = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  o.maxConns = static_cast<size_t>(e.MaxConns ? *e.MaxConns : vorlane::edgeMaxConns(nofile));
  o.maxWorkers = static_cast<size_t>(e.Workers);
  o.minWorkers = std::min<size_t>(o.minWorkers, o.maxWorkers);
  o.maxQueued = static_cast<size_t>(e.WorkerQueue);
  vorlane::setArgon2Queue(static_cast<size_t>(e.PasswordQueue), seconds(e.PasswordWait));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlane;
  // Any argument makes this an operator command instead of a server.
  if (argc > 1) return runCommand(argc, argv);
  prepareProcess();

  Config cfg = loadConfig();
  // A value that does not read never stops the start: it takes the default, said once here.
  for (const std::string& warning : settingWarnings()) logLine(warning);
  auto trusted = http::TrustedProxies::parse(cfg.TrustedProxies);
  if (!trusted) fatal("VORLANE_TRUSTED_PROXIES: " + trusted.error().message);
  // The server's own copy: trusted proxies are not held to the connection cap per address.
  const http::TrustedProxies proxies = *trusted;
  auto accessLogFormat = parseAccessLogSettings(cfg.AccessLog, cfg.LogFormat);
  if (!accessLogFormat) fatal(accessLogFormat.error().message);
  auto listing = parseListingSettings(cfg.DefaultVisibility, cfg.PublicListing);
  if (!listing) fatal(listing.error().message);
  auto keyed = parseCreateAccess(cfg.Create);
  if (!keyed) fatal(keyed.error().message);
  auto expiry = parseExpirySettings(cfg);
  if (!expiry) fatal(expiry.error().message);
  std::string baseUrl;
  if (!cfg.BaseURL.empty()) {
    auto parsed = http::parseBaseUrl(cfg.BaseURL);
    if (!parsed) fatal("VORLANE_BASE_URL: " + parsed.error().message);
    baseUrl = std::move(*parsed);
  }

  // The one clock of the process: the store stamps rows with it and the handlers judge expiry
  // and refill buckets with it.
  const Clock& clock = systemClock();
  blockStopSignals();  // before the store starts the first thread
  const EdgeSettings edge = loadEdgeSettings(std::thread::hardware_concurrency());
  auto store = Store::OpenStore(
      cfg.DBPath, clock,
      StoreOptions{.connections = static_cast<size_t>(edge.DBConnections),
                   .creatorRetention = std::chrono::seconds(cfg.CreatorRetention)});
  if (!store) fatal(store.error().message);
  (*store)->StartSweeper(std::chrono::seconds(cfg.SweepSeconds));

  auto ui = NewWebUI(WebUIOptions{.gitURL = cfg.GitURL, .publicListing = listing->publicListing});
  if (!ui) fatal(ui.error().message);
  if (auto key = initUnlockKey(**store, clock.unixSeconds()); !key) fatal(key.error().message);
  // Without the key (a database that cannot be written to now) creates keep no creator and meet
  // no ban; they fail at the store anyway then.
  auto creators = CreatorNetworks::open(**store, clock);
  if (!creators) {
    logf("storage failure: creators' networks are not kept: {}", creators.error().message);
  }
  TakedownList takedowns(**store, clock);

  // Read-only tables and models, built before the first request.
  loadGuesser();
  hlLangs();
  hlTokenRe();

  // Observers of every request, installed only when there is one. The access log names clients
  // as the limiter does, so it keeps its own copy of the trusted proxies.
  http::ExchangeObservers observers;
  std::unique_ptr<AccessLog> accessLog;
  if (*accessLogFormat) {
    accessLog = std::make_unique<AccessLog>(*trusted, processRequestIds(),
                                            AccessLogOptions{.format = **accessLogFormat});
    observers.add(accessLog.get());
  }

  // The listening line comes before the bind, so a failed bind follows it; only with port 0 does
  // it wait for the bind, to name the port actually taken.
  auto listenAt = http::parseListenAddress(cfg.Addr);
  // Requests without a usable Host get links to the listen address, when clients can reach it.
  http::LinkBase links(std::move(baseUrl), *trusted,
                       listenAt ? http::listenAuthority(listenAt->host, listenAt->port) : "");
  limiter limits(
      clock, std::move(*trusted),
      LimitSettings{
          .create = {static_cast<double>(cfg.CreateRate), static_cast<double>(cfg.CreateBurst)},
          .can = RatePolicy::perMinute(cfg.CansPerMinute),
          .password = RatePolicy::perMinute(cfg.PasswordTriesPerMinute),
          .recordPassword = RatePolicy::perMinute(cfg.RecordPasswordTriesPerMinute),
          .miss = RatePolicy::perMinute(cfg.MissesPerMinute)});
  MarkupCache markup(kPageMarkupCacheBytes, PageCut{cfg.PageFullMaxBytes, cfg.PageFullMaxLines});
  ContentCache contents(kContentCacheBytes);
  ApiKeys keys(**store, limits, clock, *keyed ? CreateAccess::kKey : CreateAccess::kOpen);
  std::unique_ptr<SpaceLimit> space;
  if (cfg.MaxDBBytes > 0) {
    space = std::make_unique<SpaceLimit>(**store, cfg.MaxDBBytes);
    space->start();
  }
  Services services{**store,
                    limits,
                    clock,
                    cfg.MaxTextBytes,
                    cfg.MaxItemBytes,
                    links,
                    &contents,
                    listing->defaultVisibility,
                    listing->publicListing,
                    &keys};
  services.expiry = *expiry;
  services.space = space.get();
  services.creators = creators ? creators->get() : nullptr;
  services.takedowns = &takedowns;
  auto api = std::make_unique<apiServer>(services, **ui, markup, cfg);
  bool anyPort = listenAt && listenAt->port == 0;
  if (!anyPort) logf("vorlane listening on {}", cfg.Addr);
  auto root = api->routes();

  std::unique_ptr<MetricsListener> metrics;
  if (!cfg.MetricsAddr.empty()) {
    metrics = std::make_unique<MetricsListener>(cfg.MetricsAddr, **store, limits, markup);
    metrics->figures.setKeys(&keys);
    observers.add(&metrics->figures);
  }
  http::ServerOptions serverOpts = serverOptions(edge);
  serverOpts.capExempt = &proxies;
  if (!observers.empty()) serverOpts.observer = &observers;
  // The server's own 503s come in bursts when it is overrun: one line a minute for each cause,
  // with the number held back, says so without flooding the log. A cause's log is made when it
  // is first reported, so every cause has one whatever causes there are.
  struct RefusalLogs {
    Mutex mu;  // alone: a cause's log is written after it is let go of
    std::map<http::ServerRefusal, ThrottledLog> byCause GUARDED_BY(mu);  // nodes never move
  } refusalLogs;
  serverOpts.onRefusal = [&refusalLogs](http::ServerRefusal cause, std::string_view detail) {
    ThrottledLog* log = nullptr;
    {
      MutexLock lock(refusalLogs.mu);
      log = &refusalLogs.byCause.try_emplace(cause, std::chrono::minutes(1)).first->second;
    }
    log->report(fmt::format("server answered 503: {}", detail));
  };
  http::Server server(root, serverOpts);
  watchStopSignals(server, loadShutdownTimeout());
  if (metrics) {
    if (auto failed = metrics->start(); !failed.empty()) fatal(failed);
  }
  auto err = server.listenAndServe(cfg.Addr, [&](uint16_t port) {
    if (anyPort) logf("vorlane listening on {}", http::withPort(cfg.Addr, port));
    // The metrics listener, when there is one, already listens: the service is ready.
    notifyServiceManager("READY=1");
  });
  if (!err.empty()) fatal(err);
  // Every request has ended: what the access log holds goes out, unless the output stays blocked.
  if (accessLog) accessLog->stop(std::chrono::seconds(2));
  // The figures stay attached until the store has closed: the writer may still commit a group.
  if (metrics) metrics->stop();
  if (space) space->stop();
  return finishStop(**store, server.drainReport());
}
