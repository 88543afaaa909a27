#include "api/report_handler.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "json/decoder.h"
#include "service/creator_network.h"
#include "service/json_answer.h"
#include "service/lookup.h"
#include "service/storage_failure.h"
#include "storage/moderation.h"

namespace vorlane {
namespace {

constexpr std::array<std::string_view, 6> kReasons = {"illegal", "malware",       "phishing",
                                                      "spam",    "personal-data", "other"};

}  // namespace

void ReportHandler::handlePasteReport(http::ResponseWriter& w, http::Request& r) {
  handle(w, r, false);
}
void ReportHandler::handleCanReport(http::ResponseWriter& w, http::Request& r) {
  handle(w, r, true);
}

bool ReportHandler::allow(const std::string& key) {
  MutexLock lock(mu_);
  const Clock::Monotonic now = svc_.clock.monotonic();
  if (clients_.size() >= kMaxClients && !clients_.contains(key)) clients_.clear();
  Window& win = clients_[key];
  if (win.count == 0 || now - win.start >= kWindow) win = {now, 0};
  if (win.count >= kPerWindow) return false;
  ++win.count;
  return true;
}

void ReportHandler::handle(http::ResponseWriter& w, http::Request& r, bool can) {
  const std::string_view route =
      can ? "POST /api/cans/{id}/report" : "POST /api/pastes/{id}/report";
  const std::string client = svc_.limits.clientAddress(r);
  if (!allow(client)) {
    w.header().set("Retry-After", std::to_string(kWindow.count() * 60));
    return writeErr(w, 429, "too many reports; try again later");
  }
  std::string reason, note;
  if (!json::decodeObject(r.body, {{"reason", &reason}, {"text", &note}})) {
    return writeErr(w, 400, "invalid json body");
  }
  if (std::find(kReasons.begin(), kReasons.end(), reason) == kReasons.end()) {
    return writeErr(w, 400,
                    "reason must be one of illegal, malware, phishing, spam, personal-data, other");
  }
  if (note.size() > kMaxNoteBytes) {
    return writeErr(w, 400, "text exceeds max " + std::to_string(kMaxNoteBytes) + " bytes");
  }
  std::string target;
  if (can) {
    auto found = canNamed(svc_.store, r.param("id"));
    if (!found) return writeStoreErr(w, route, found.error(), 500, "db error");
    if (!*found) return writeErr(w, 404, "not found");
    target = (*found)->ID;
  } else {
    auto found = pasteNamed(svc_.store, r.param("id"), false);
    if (!found) return writeStoreErr(w, route, found.error(), 500, "db error");
    if (!*found) return writeErr(w, 404, "not found");
    target = (*found)->ID;
  }
  moderation::Report rep{svc_.clock.unixSeconds(),
                         target,
                         can ? "can" : "paste",
                         reason,
                         note,
                         svc_.creators ? svc_.creators->ofClient(client) : std::nullopt,
                         0};
  if (auto stored = moderation::addReport(svc_.store, rep); !stored) {
    return writeStoreErr(w, route, stored.error(), 500, "db error");
  }
  json::Value v = json::Value::object();
  v.set("reported", target);
  writeJSON(w, 202, v);
}

}  // namespace vorlane
