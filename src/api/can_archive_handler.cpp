#include "api/can_archive_handler.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/archive.h"
#include "service/access.h"
#include "service/answer_caching.h"
#include "service/download_name.h"
#include "service/json_answer.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"

namespace vorlane {

namespace {

// Holds one of the kArchiveBuilds places while it lives; `held` is false when none was free.
class BuildPlace {
 public:
  explicit BuildPlace(std::atomic<int>& n) : n_(n) {
    held = n_.fetch_add(1, std::memory_order_acq_rel) < kArchiveBuilds;
    if (!held) n_.fetch_sub(1, std::memory_order_acq_rel);
  }
  ~BuildPlace() {
    if (held) n_.fetch_sub(1, std::memory_order_acq_rel);
  }
  BuildPlace(const BuildPlace&) = delete;
  BuildPlace& operator=(const BuildPlace&) = delete;
  bool held = false;

 private:
  std::atomic<int>& n_;
};

}  // namespace

void CanArchiveHandler::handleCanArchive(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /api/cans/{id}/archive";
  std::string_view format = r.query.get("format");
  if (format.empty()) format = "zip";
  if (format != "zip" && format != "tar.gz") {
    return writeErr(w, 400, "format must be zip or tar.gz");
  }
  const ArchiveFormat as = format == "zip" ? ArchiveFormat::kZip : ArchiveFormat::kTarGz;
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto found = canNamed(store_, r.param("id"));
  if (!found) return writeStoreErr(w, kRoute, found.error(), 500, "db error");
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    return writeErr(w, 404, "can not found");
  }
  const CanRow& can = **found;
  const int64_t now = cfg_.clock.unixSeconds();
  if (isExpired(can.ExpiresAt, now)) return writeErr(w, 404, "can expired");
  // The can opens as its items do: the password, or the unlock cookie of the can.
  PasteRow asItem;
  asItem.ID = can.ID;
  asItem.PasswordHash = can.PasswordHash;
  if (writeUnopened(w, openReadWithLimits(cfg_.limits, asItem, r, presentedPassword(r), now))) {
    return;
  }
  if (can.PasswordHash) markPrivate(w);
  auto items = store_.ListCanItems(can.ID);
  if (!items) return writeStoreErr(w, kRoute, items.error(), 500, "db error");
  int64_t total = 0;
  for (const PasteRow& item : *items) total += item.Size;
  if (total > kArchiveMaxBytes) {
    return writeErr(w, 413,
                    fmt::format("the can holds more than {} MiB; download its items one by one",
                                kArchiveMaxBytes >> 20));
  }
  BuildPlace place(building_);
  if (!place.held) {
    w.header().set("Retry-After", "1");
    return writeErr(w, 503, "archives are being made for others; retry");
  }
  std::vector<std::string> wanted;
  wanted.reserve(items->size());
  for (const PasteRow& item : *items) wanted.push_back(downloadFileName(item));
  const std::vector<std::string> names = archiveEntryNames(wanted);
  std::expected<std::string, Error> archive;
  if (as == ArchiveFormat::kTarGz) {
    // Each item is read, added and dropped in turn: the build holds one item beside the archive.
    TarGzWriter tar(can.CreatedAt, static_cast<size_t>(total) + items->size() * 1024 + 1024);
    for (size_t i = 0; i < items->size(); ++i) {
      auto content = store_.readContent((*items)[i]);
      if (!content) return writeStoreErr(w, kRoute, content.error(), 500, "db error");
      // Deleted since the listing: left out, as a listing made now would.
      if (!*content) continue;
      if (!tar.add(names[i], **content)) break;
    }
    // A failed add leaves the writer spent, so finish reports it.
    archive = tar.finish();
  } else {
    // libzip reads every entry's bytes when it writes the archive, so all are held until then.
    std::vector<std::string> contents;
    std::vector<ArchiveEntry> entries;
    contents.reserve(items->size());
    entries.reserve(items->size());
    for (size_t i = 0; i < items->size(); ++i) {
      const PasteRow& item = (*items)[i];
      auto content = store_.readContent(item);
      if (!content) return writeStoreErr(w, kRoute, content.error(), 500, "db error");
      if (!*content) continue;
      contents.push_back(std::move(**content));
      entries.push_back({names[i], contents.back(),
                         item.Language.has_value() || worthCompressing(item.ContentType)});
    }
    archive = writeArchive(as, entries, can.CreatedAt);
  }
  if (!archive) {
    logStoreFailure(kRoute, 500, archive.error());
    return writeErr(w, 500, "archive failed");
  }
  w.header().set("Content-Type",
                 as == ArchiveFormat::kZip ? "application/zip" : "application/gzip");
  w.header().set("Content-Disposition",
                 fmt::format("attachment; filename=\"{}.{}\"", can.ID, format));
  w.header().set("X-Content-Type-Options", "nosniff");
  // Already compressed: the encoding middleware must not code it again.
  w.keepCoding();
  w.write(std::move(*archive));
}

}  // namespace vorlane
