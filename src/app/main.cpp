// Process start: settings, database, sweeper, templates, handlers, then serving until serving
// fails or a stop signal drains it (app/stop.h). Any failure on the way logs one line and ends the
// process with status 1.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <utility>

#include "api/rate_limit.h"
#include "api/services.h"
#include "app/cli.h"
#include "app/config.h"
#include "app/routes.h"
#include "app/stop.h"
#include "base/clock.h"
#include "base/log.h"
#include "http/client_address.h"
#include "http/listen_address.h"
#include "http/server.h"
#include "language/guess.h"
#include "language/highlight.h"
#include "storage/store.h"
#include "web/markup_cache.h"
#include "web/templates.h"
#include "web/unlock_cookie.h"

namespace {

void prepareProcess() {
  // A peer that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlane;
  // Any argument makes this an operator command instead of a server.
  if (argc > 1) return runCommand(argc, argv);
  prepareProcess();

  Config cfg = loadConfig();
  auto trusted = http::TrustedProxies::parse(cfg.TrustedProxies);
  if (!trusted) fatal("VORLANE_TRUSTED_PROXIES: " + trusted.error().message);

  // The one clock of the process: the store stamps rows with it and the handlers judge expiry
  // and refill buckets with it.
  const Clock& clock = systemClock();
  blockStopSignals();  // before the store starts the first thread
  auto store = Store::OpenStore(cfg.DBPath, clock);
  if (!store) fatal(store.error().message);
  (*store)->StartSweeper(std::chrono::seconds(60));

  auto ui = NewWebUI();
  if (!ui) fatal(ui.error().message);
  if (auto key = initUnlockKey(); !key) fatal(key.error().message);

  // Read-only tables and models, built before the first request.
  loadGuesser();
  hlLangs();
  hlTokenRe();

  limiter limits(
      clock, std::move(*trusted),
      LimitSettings{.can = RatePolicy::perMinute(cfg.CansPerMinute),
                    .password = RatePolicy::perMinute(cfg.PasswordTriesPerMinute),
                    .recordPassword = RatePolicy::perMinute(cfg.RecordPasswordTriesPerMinute),
                    .miss = RatePolicy::perMinute(cfg.MissesPerMinute)});
  MarkupCache markup(kPageMarkupCacheBytes);
  auto api = std::make_unique<apiServer>(
      Services{**store, limits, clock, cfg.MaxTextBytes, cfg.MaxItemBytes}, **ui, markup, cfg);
  // The listening line comes before the bind, so a failed bind follows it; only with port 0 does
  // it wait for the bind, to name the port actually taken.
  auto listenAt = http::parseListenAddress(cfg.Addr);
  bool anyPort = listenAt && listenAt->port == 0;
  if (!anyPort) logf("vorlane listening on {}", cfg.Addr);
  auto root = api->routes();

  http::Server server(root);
  watchStopSignals(server, loadShutdownTimeout());
  auto err = server.listenAndServe(cfg.Addr, [&](uint16_t port) {
    if (anyPort) logf("vorlane listening on {}", http::withPort(cfg.Addr, port));
  });
  if (!err.empty()) fatal(err);
  return finishStop(**store, server.drainReport());
}
