// What both engines of the Store share: creation requests, view counts held in memory, the caches
// of listings and the sweeper's thread.
#include "storage/store.h"

#include <fmt/format.h>

#include "storage/deletion_token.h"
#include "storage/identifiers.h"
#include "storage/password.h"
#include "storage/postgres_store.h"
#include "storage/row_cache.h"
#include "storage/sqlite_store.h"
#include "text/duration.h"

namespace vorlane {
namespace {

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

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

std::expected<std::optional<int64_t>, std::string> expiryFrom(std::string_view expiresIn,
                                                              int64_t createdAt) {
  if (expiresIn.empty()) return std::nullopt;
  auto d = text::parseDuration(expiresIn);
  if (!d) return std::unexpected(std::move(d.error()));
  return createdAt + *d / 1'000'000'000;
}

std::expected<std::string_view, Error> storedVisibility(std::string_view requested) {
  if (requested.empty() || requested == "public") return "public";
  if (requested == "unlisted") return "unlisted";
  return std::unexpected(Error::invalid("visibility must be public or unlisted"));
}

std::expected<PreparedPaste, Error> preparePaste(const Paste& p, int64_t now,
                                                 const SlugLookup& slugTaken) {
  PreparedPaste out;
  out.CreatedAt = now;

  auto expiresAt = expiryFrom(p.ExpiresIn.value_or(""), now);
  if (!expiresAt)
    return std::unexpected(Error::invalid("invalid expires_in: " + expiresAt.error()));
  out.ExpiresAt = *expiresAt;

  if (nonEmpty(p.Password)) {
    auto h = hashPassword(*p.Password);
    if (!h) return std::unexpected(h.error());
    out.PasswordHash = std::move(*h);
  }

  if (nonEmpty(p.CustomSlug)) {
    if (auto v = ValidateCustomSlug(*p.CustomSlug); !v) return std::unexpected(v.error());
    auto taken = slugTaken(*p.CustomSlug);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(errSlugTaken);
    out.CustomSlug = p.CustomSlug;
  }

  auto visibility = storedVisibility(p.Visibility);
  if (!visibility) return std::unexpected(visibility.error());
  out.Visibility = *visibility;

  out.ContentType =
      p.ContentType.empty() ? std::string_view("text/plain") : std::string_view(p.ContentType);
  // The type is served as a header of raw answers; a control character in it would corrupt or
  // split that header.
  for (unsigned char c : out.ContentType) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(Error::invalid("invalid content_type"));
    }
  }
  return out;
}

std::expected<Paste, Error> Store::CreatePaste(Paste p) {
  // Drawn before the write, which then draws again only on a collision.
  std::string id = genId_(6);
  auto prepared = preparePaste(p, now(), [this](std::string_view slug) { return SlugTaken(slug); });
  if (!prepared) return std::unexpected(prepared.error());
  PreparedPaste& row = *prepared;
  // A public paste is listed at once: its size is counted here, not read back by the listings.
  if (row.listing() != ListingEffect::kNone) row.Chars = textLength(p.Content);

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
    std::lock_guard lock(charsMu_);
    auto it = chars_.find(row.ID);
    if (it != chars_.end() && it->second.first == row.CreatedAt) return it->second.second;
  }
  auto n = count();
  if (!n) return n;
  keepCharCount(row.ID, row.CreatedAt, *n);
  return n;
}

void Store::keepCharCount(const std::string& id, int64_t createdAt, int64_t chars) {
  std::lock_guard lock(charsMu_);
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
