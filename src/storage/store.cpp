// What both engines of the Store share: storing checked creations, view counts held in memory,
// the caches of listings and the sweeper's thread.
#include "storage/store.h"

#include <fmt/format.h>

#include "storage/deletion_token.h"
#include "storage/identifiers.h"
#include "storage/postgres_store.h"
#include "storage/row_cache.h"
#include "storage/sqlite_store.h"
#include "text/content_sniff.h"

namespace vorlane {
bool Store::isPostgresUrl(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::expected<std::unique_ptr<Store>, Error> Store::OpenStore(const std::string& db,
                                                              const Clock& clock,
                                                              StoreOptions options) {
  if (isPostgresUrl(db)) {
    auto s = PostgresStore::Open(db, clock, options.connections);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Store>(std::move(*s));
  }
  auto s = SqliteStore::Open(db, clock);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Store>(std::move(*s));
}

std::expected<Paste, Error> Store::CreatePaste(Paste p, PreparedPaste checked) {
  // Drawn before the write, which then draws again only on a collision.
  std::string id = genId_(6);
  PreparedPaste& row = checked;
  row.BurnAfterRead = p.BurnAfterRead;
  // A public paste is listed at once: its size is counted here, not read back by the listings.
  if (row.listing() != ListingEffect::kNone) row.Chars = listedSize(row.ContentType, p.Content);

  std::string token = genDeletionToken();
  auto digest = deletionTokenDigest(token);
  if (!digest) return std::unexpected(digest.error());

  if (auto inserted = insertPaste(p, row, *digest, id); !inserted) {
    return std::unexpected(inserted.error());
  }
  if (row.listing() != ListingEffect::kNone) keepCharCount(id, row.CreatedAt, row.Chars);

  p.ID = std::move(id);
  p.CreatedAt = row.CreatedAt;
  p.ExpiresAt = row.ExpiresAt;
  p.Visibility = std::string(row.Visibility);
  p.DeletionToken = std::move(token);
  return p;
}

void Store::IncrementViews(std::string_view id) { views_.count(id); }

void Store::addViews(PasteRow& row) { views_.addTo(row.ID, row.ViewCount); }

std::expected<int64_t, Error> Store::charCount(
    const PasteRow& row, const std::function<std::expected<int64_t, Error>()>& count) {
  {
    MutexLock lock(charsMu_);
    auto it = chars_.find(row.ID);
    if (it != chars_.end() && it->second.first == row.CreatedAt) return it->second.second;
  }
  auto n = count();
  if (!n) return n;
  keepCharCount(row.ID, row.CreatedAt, *n);
  return n;
}

void Store::keepCharCount(const std::string& id, int64_t createdAt, int64_t chars) {
  MutexLock lock(charsMu_);
  if (chars_.size() >= kCharCounts) chars_.clear();
  chars_.insert_or_assign(id, std::pair{createdAt, chars});
}

int64_t textLength(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size() && text[i] != '\0';) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    ++n;
  }
  return n;
}

int64_t listedSize(std::string_view contentType, std::string_view content) {
  if (text::storedAsBytes(contentType)) return static_cast<int64_t>(content.size());
  return textLength(content);
}

void Store::StartSweeper(std::chrono::milliseconds every) {
  // Cans half written when the last process stopped go first, before this one writes any.
  dropAbandoned(true);
  sweeper_.start(every, [this] {
    SweepExpired();
    dropAbandoned(false);
    if (auto released = ReleaseCustomSlugs(); !released) {
      sweepFailed_.report("storage failure: sweeper: releasing slugs: " + released.error().message);
    }
  });
}

void Store::dropAbandoned(bool atStart) {
  auto dropped = DropAbandonedCans(atStart);
  if (!dropped) {
    sweepFailed_.report("storage failure: sweeper: dropping abandoned cans: " +
                        dropped.error().message);
  } else if (*dropped > 0) {
    logf("removed {} can(s) left half written", *dropped);
  }
}

std::expected<std::string_view, Error> Store::itemPiece(const CanItem& item, int64_t offset,
                                                        size_t n, std::string& scratch) {
  if (item.Bytes == nullptr) return item.Content.substr(static_cast<size_t>(offset), n);
  if (auto r = item.Bytes->readAt(offset, n, scratch); !r) return std::unexpected(r.error());
  return std::string_view(scratch);
}

void Store::stopSweeper() { sweeper_.stop(); }

}  // namespace vorlane
