// Readers' reports of a paste or can: POST /api/pastes/{id}/report and /api/cans/{id}/report
// take a reason from a short list and an optional note, and keep them with the time and the
// keyed hash of the reporter's network (service/creator_network) for `vorlane reports`.
//
// Reports are limited per client network (the limiter's key): kPerWindow in each window of
// kWindow, counted in a table under one mutex that is emptied whole when it reaches kMaxClients.
// Safe on any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "http/request.h"
#include "http/response.h"
#include "service/services.h"

namespace vorlane {

class ReportHandler {
 public:
  explicit ReportHandler(Services s) : svc_(s) {}

  void handlePasteReport(http::ResponseWriter& w, http::Request& r);
  void handleCanReport(http::ResponseWriter& w, http::Request& r);

  static constexpr int64_t kPerWindow = 10;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kMaxClients = 65536;
  static constexpr size_t kMaxNoteBytes = 2000;

 private:
  void handle(http::ResponseWriter& w, http::Request& r, bool can);
  // Whether the client `key` may report once more now; counts the report when it may.
  bool allow(const std::string& key) EXCLUDES(mu_);

  Services svc_;
  Mutex mu_;
  struct Window {
    Clock::Monotonic start;
    int64_t count = 0;
  };
  std::unordered_map<std::string, Window> clients_ GUARDED_BY(mu_);
};

}  // namespace vorlane
