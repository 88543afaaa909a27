// GET /api/health: whether this process can serve, for load balancers, orchestrators and
// monitors. It answers 200 when the database answers one trivial read and the writer thread is
// alive, else 503 naming what failed; never rate-limited, never cached.
//
// Holds the store and fixed settings only; safe on any number of threads. The check costs one
// read on a pooled connection (bounded by the engine's busy timeout) and a look at the writer's
// state; it never queues a write, so polling it does not load the write path.
#pragma once

#include <chrono>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "service/space_limit.h"
#include "storage/store.h"

namespace vorlane {

// A writer that has spent longer than this on one group is taken as stuck. A group waits at most
// the 5-second busy timeout per statement it cannot lock and normally commits in milliseconds,
// so half a minute is far beyond any healthy group.
inline constexpr std::chrono::seconds kWriterStallBound{30};

class HealthHandler {
 public:
  // `version` is the build's, reported in every healthy answer; `stallBound` as kWriterStallBound.
  // `space`, when there is a bound on the database's size, must outlive the handler.
  HealthHandler(Store& store, std::string version,
                std::chrono::nanoseconds stallBound = kWriterStallBound,
                const SpaceLimit* space = nullptr)
      : store_(store), version_(std::move(version)), stallBound_(stallBound), space_(space) {}

  // 200 {"status":"ok","version":V}, or 503 {"status":"unavailable","error":E} with Retry-After,
  // where E names each failed check ("database: <engine text>", "writer: not running",
  // "writer: stalled for 31s"), joined by "; ". Cache-Control: no-store either way. Failures are
  // logged as storage failures of this route. With a bound on the database's size, both answers
  // add "storage_full" (whether creates are refused 507), "db_bytes" (the estimate) and
  // "max_db_bytes": a full database still serves reads and deletes, so it stays 200 and out of a
  // balancer's rotation only by the monitor's choice.
  void handleHealth(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store_;
  const std::string version_;
  const std::chrono::nanoseconds stallBound_;
  const SpaceLimit* space_;
};

}  // namespace vorlane
