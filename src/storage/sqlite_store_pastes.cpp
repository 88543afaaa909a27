// Paste operations of the SQLite engine.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/columns.h"
#include "storage/sqlite_store.h"
#include "storage/statements.h"
#include "text/content_sniff.h"

namespace vorlane {
namespace {

constexpr const char* kInsertPaste =
    "INSERT INTO pastes (id, custom_slug, content, content_type, language, title, password_hash, "
    "expires_at, burn_after_read, visibility, created_at, deletion_token) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Newest first, and the pastes of one second in the index's own order: those without expiry
// first, then by rowid, so a paste created now goes after those of its second that never expire
// (kept listings place a new paste by this rule).
constexpr const char* kListPublic =
    "SELECT id, custom_slug, content_type, language, title, visibility, created_at, view_count, "
    "rowid, expires_at FROM pastes INDEXED BY idx_pastes_listed "
    "WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL "
    "AND burn_after_read = 0 AND password_hash IS NULL "
    "AND (expires_at IS NULL OR expires_at > ?) "
    "ORDER BY created_at DESC, expires_at, rowid LIMIT ? OFFSET ?";
// The count of the same set through the same index (the planner prefers the visibility index,
// which reads every listed row).
// Any read of the file takes a read transaction's snapshot.
constexpr const char* kPinSnapshot = "SELECT 1 FROM pastes LIMIT 1";
constexpr const char* kCountPublic =
    "SELECT COUNT(*) FROM pastes INDEXED BY idx_pastes_listed WHERE visibility='public' AND "
    "deleted_at IS NULL AND can_id IS NULL AND burn_after_read = 0 AND password_hash IS NULL AND "
    "(expires_at IS NULL OR expires_at > ?)";
// A paste's size in characters, counted once: LENGTH reads the whole content. That of a file, or
// of text stored in another encoding, in bytes (see listedSize).
constexpr const char* kCharCount = "SELECT LENGTH(content) FROM pastes WHERE rowid = ?";
constexpr const char* kByteCount =
    "SELECT LENGTH(CAST(content AS BLOB)) FROM pastes WHERE rowid = ?";

}  // namespace

std::expected<bool, Error> SqliteStore::SlugTaken(std::string_view slug) {
  return read([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(sql::kSlugInPastes);
    if (!st) return std::unexpected(st.error());
    st->bind(1, slug).bind(2, slug);
    int rc = st->step();
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    if (st->int64(0) > 0) return true;
    auto cans = c.prepare(sql::kSlugInCans);
    if (!cans) return std::unexpected(cans.error());
    cans->bind(1, slug);
    rc = cans->step();
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return cans->int64(0) > 0;
  });
}

std::expected<void, Error> SqliteStore::insertPaste(const Paste& p, const PreparedPaste& row,
                                                    const std::string& digest, std::string& id) {
  // How the listing shows the paste, for the kept listings to take it in (see ListingObserver).
  ListedPaste listed;
  if (row.listing() == ListingEffect::kAddsOne) {
    listed.CustomSlug = row.CustomSlug;
    listed.Language = p.Language;
    listed.Title = p.Title;
    listed.CreatedAt = row.CreatedAt;
    listed.Size = row.Chars;
  }
  auto job = [&](db::Connection& c) -> std::expected<void, Error> {
    for (int attempt = 1;; ++attempt) {
      auto st = c.prepare(kInsertPaste);
      if (!st) return std::unexpected(st.error());
      st->bind(1, id)
          .bind(2, row.CustomSlug)
          .bind(3, p.Content)
          .bind(4, row.ContentType)
          .bind(5, p.Language)
          .bind(6, p.Title)
          .bind(7, row.PasswordHash)
          .bind(8, row.ExpiresAt)
          .bind(9, int64_t{p.BurnAfterRead ? 1 : 0})
          .bind(10, row.Visibility)
          .bind(11, row.CreatedAt)
          .bind(12, digest);
      int rc = st->step();
      if (rc == SQLITE_DONE) {
        if (row.listing() == ListingEffect::kAddsOne) {
          listed.ID = id;
          listed.RowID = sqlite3_last_insert_rowid(c.raw());
        }
        return {};
      }
      if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt == kIdAttempts) {
        return std::unexpected(c.error(rc));
      }
      id = genId_(6);
    }
  };
  return writeJob(job, false, row.listing(), &listed);
}

PasteRow SqliteStore::readPasteColumns(const db::Stmt& st, bool withContent) {
  PasteRow r;
  columns::decode<PasteRow>(st, 0, columns::sharedPasteColumns(withContent), r);
  return r;
}

std::expected<std::optional<PasteRow>, Error> SqliteStore::findPaste(std::string_view idOrSlug,
                                                                     bool withContent) {
  return withViews([&]() -> std::expected<std::optional<PasteRow>, Error> {
    // Only whole rows are kept; a head is read from the database.
    if (!withContent) return readPaste(idOrSlug, false);
    const RowCache::Stamp stamp{now(), rowChanges()};
    if (auto kept = rows_.find(idOrSlug, stamp)) return std::optional<PasteRow>(std::move(kept));
    // A row is kept only when no commit of views or of changes to rows began while it was read.
    const RowsSeen seen = rowsSeen();
    auto found = readPaste(idOrSlug, true);
    if (found && *found && RowCache::keepable(idOrSlug, **found)) {
      rows_.keep(**found, stamp, [&] { return rowsSteady(seen); });
    }
    return found;
  });
}

std::expected<std::optional<PasteRow>, Error> SqliteStore::readPaste(std::string_view idOrSlug,
                                                                     bool withContent) {
  return read([&](db::Connection& c) -> std::expected<std::optional<PasteRow>, Error> {
    auto st = c.prepare(sql::getPaste(withContent));
    if (!st) return std::unexpected(st.error());
    st->bind(1, idOrSlug).bind(2, idOrSlug);
    // At most two rows match: one by id, one by custom slug. A generated id can equal another
    // paste's custom slug; the id wins.
    std::optional<PasteRow> found;
    while (true) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
      bool byId = st->textView(0) == idOrSlug;
      if (found && !byId) continue;
      PasteRow r = readPasteColumns(*st, true);
      r.DeletionToken = st->optText(sql::getPasteDeletionToken());
      found = std::move(r);
      if (byId) break;
    }
    if (found && !withContent) found->ContentLeftOut = true;
    return found;
  });
}

std::expected<std::optional<std::string>, Error> SqliteStore::ReadContent(const PasteRow& head) {
  return read([&](db::Connection& c) -> std::expected<std::optional<std::string>, Error> {
    auto st = c.prepare(sql::kGetContent);
    if (!st) return std::unexpected(st.error());
    st->bind(1, head.ID).bind(2, head.CreatedAt);
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return std::optional<std::string>(st->text(0));
  });
}

void SqliteStore::viewsDue() {
  {
    MutexLock lock(writeMu_);
    if (!viewsDueAt_) viewsDueAt_ = std::chrono::steady_clock::now() + kViewsDelay;
  }
  writeCv_.notify_one();
}

bool SqliteStore::applyViews(db::Connection& c) {
  const auto taken = takeViews();
  for (const auto& [id, n] : taken) {
    auto st = c.prepare(sql::kAddViews);
    if (!st) {
      reportViewsFailed("storage failure: views not counted: " + st.error().message);
      break;
    }
    st->bind(1, n).bind(2, id);
    if (auto done = st->run(); !done) {
      reportViewsFailed("storage failure: views not counted: " + done.error().message);
    }
    if (!c.inTransaction()) break;  // rolled back: settleViews counts them again
  }
  return !taken.empty();
}

std::expected<void, Error> SqliteStore::SoftDelete(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(sql::kSoftDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, now()).bind(2, id);
    return st->run();
  });
}

std::expected<void, Error> SqliteStore::HardDelete(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(sql::kHardDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return st->run();
  });
}

std::expected<SqliteStore::PublicPage, Error> SqliteStore::ListPublic(int64_t limit,
                                                                      int64_t offset) {
  return withViews([&] {
    return read([&](db::Connection& c) -> std::expected<PublicPage, Error> {
      PublicPage page;
      auto st = c.prepare(kListPublic);
      if (!st) return std::unexpected(st.error());
      st->bind(1, now()).bind(2, limit).bind(3, offset < 0 ? 0 : offset);
      while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
        PasteRow r;
        r.ID = st->text(0);
        r.CustomSlug = st->optText(1);
        r.ContentType = st->text(2);
        r.Language = st->optText(3);
        r.Title = st->optText(4);
        r.Visibility = st->text(5);
        r.CreatedAt = st->int64(6);
        r.ViewCount = st->int64(7);
        const int64_t rowid = st->int64(8);
        r.RowID = rowid;
        r.ExpiresAt = st->optInt64(9);
        auto chars = charCount(r, [&]() -> std::expected<int64_t, Error> {
          auto len = c.prepare(text::storedAsBytes(r.ContentType) ? kByteCount : kCharCount);
          if (!len) return std::unexpected(len.error());
          len->bind(1, rowid);
          int rc = len->step();
          if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
          return len->int64(0);
        });
        if (!chars) return std::unexpected(chars.error());
        r.Size = *chars;
        page.rows.push_back(std::move(r));
      }
      st->reset();  // end the page's read so the count sees the latest commit
      page.total =
          publicTotal([&](int64_t second,
                          const std::function<void()>& pinned) -> std::expected<int64_t, Error> {
            // One read transaction, its snapshot taken by a trivial read before the count.
            if (auto begun = c.exec("BEGIN"); !begun) return std::unexpected(begun.error());
            {
              auto pin = c.prepare(kPinSnapshot);
              if (!pin) return std::unexpected(pin.error());
              if (int rc = pin->step(); rc != SQLITE_ROW && rc != SQLITE_DONE) {
                return std::unexpected(c.error(rc));
              }
            }
            pinned();
            auto count = c.prepare(kCountPublic);
            if (!count) return std::unexpected(count.error());
            count->bind(1, second);
            if (int rc = count->step(); rc != SQLITE_ROW) return std::unexpected(c.error(rc));
            const int64_t n = count->int64(0);
            count->reset();
            (void)c.exec("COMMIT");
            return n;
          });
      return page;
    });
  });
}

}  // namespace vorlane
