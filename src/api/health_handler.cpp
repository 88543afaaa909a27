#include "api/health_handler.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "service/json_answer.h"
#include "service/storage_failure.h"

namespace vorlane {

namespace {
constexpr std::string_view kRoute = "GET /api/health";
}  // namespace

void HealthHandler::handleHealth(http::ResponseWriter& w, http::Request&) {
  w.header().set("Cache-Control", "no-store");
  std::string failed;
  auto fail = [&](std::string what) {
    if (!failed.empty()) failed += "; ";
    failed += what;
  };
  if (auto ping = store_.ping(); !ping) {
    fail("database: " + ping.error().message);
    logStoreFailure(kRoute, 503, ping.error());
  }
  WriterHealth writer = store_.writerHealth();
  std::optional<std::string> writerFault;
  if (!writer.running) {
    writerFault = "writer: not running";
  } else if (writer.busy > stallBound_) {
    writerFault =
        fmt::format("writer: stalled for {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(writer.busy).count());
  }
  if (writerFault) {
    fail(*writerFault);
    logStoreFailure(kRoute, 503, Error::unavailable(*writerFault));
  }
  auto withSpace = [this](json::Value v) {
    if (space_ == nullptr) return v;
    return std::move(v.add("storage_full", space_->full())
                         .add("db_bytes", space_->bytes())
                         .add("max_db_bytes", space_->maxBytes()));
  };
  if (!failed.empty()) {
    w.header().set("Retry-After", fmt::format("{}", kStorageRetryAfterSecs));
    return writeJSON(
        w, 503, withSpace(json::Value::record().add("status", "unavailable").add("error", failed)));
  }
  writeJSON(w, 200, withSpace(json::Value::record().add("status", "ok").add("version", version_)));
}

}  // namespace vorlane
