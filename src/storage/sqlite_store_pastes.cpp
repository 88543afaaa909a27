// Paste operations of the SQLite engine.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/columns.h"
#include "storage/sqlite_store.h"
#include "storage/statements.h"
#include "text/content_sniff.h"

namespace vorlane {
namespace {

// The columns the create writes, as the column table lists them.
const char* insertPasteSql() {
  static const std::string kSql = columns::pasteInsert();
  return kSql.c_str();
}

// Newest first, and the pastes of one second in the index's own order: those without expiry
// first, then by rowid, so a paste created now goes after those of its second that never expire
// (kept listings place a new paste by this rule).
// The listed columns, then the rowid and the expiry, by which kept listings place a new paste.
const char* listPublic() {
  static const std::string kSql =
      "SELECT " + columns::listedSelect() +
      ", rowid, expires_at FROM pastes INDEXED BY idx_pastes_listed "
      "WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL "
      "AND burn_after_read = 0 AND password_hash IS NULL "
      "AND (expires_at IS NULL OR expires_at > ?) "
      "ORDER BY created_at DESC, expires_at, rowid LIMIT ? OFFSET ?";
  return kSql.c_str();
}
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

std::expected<Paste, Error> SqliteStore::CreatePaste(Paste p, PreparedPaste checked) {
  return createPaste(
      std::move(p), std::move(checked), genId_, sizes_,
      [this](PasteRow& row, const PreparedPaste& prepared) { return insertPaste(row, prepared); });
}

std::expected<void, Error> SqliteStore::insertPaste(PasteRow& row, const PreparedPaste& checked) {
  // How the listing shows the paste, for the kept listings to take it in (see ListingObserver).
  ListedPaste listed;
  const bool addsOne = checked.listing() == ListingEffect::kAddsOne;
  if (addsOne) {
    listed.CustomSlug = row.CustomSlug;
    listed.Language = row.Language;
    listed.Title = row.Title;
    listed.CreatedAt = row.CreatedAt;
    listed.Size = checked.Chars;
  }
  auto job = [&](db::Connection& c) -> std::expected<void, Error> {
    for (int attempt = 1;; ++attempt) {
      auto st = c.prepare(insertPasteSql());
      if (!st) return std::unexpected(st.error());
      int at = 0;
      columns::encode<PasteRow>(row, columns::writtenPasteColumns(),
                                [&](const auto& v) { st->bind(++at, v); });
      int rc = st->step();
      if (rc == SQLITE_DONE) {
        if (addsOne) {
          listed.ID = row.ID;
          listed.RowID = sqlite3_last_insert_rowid(c.raw());
        }
        return {};
      }
      if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt == kIdAttempts) {
        return std::unexpected(c.error(rc));
      }
      row.ID = genId_(6);
    }
  };
  return writer_->write(job, false, checked.listing(), &listed);
}

PasteRow SqliteStore::readPasteColumns(const db::Stmt& st, bool withContent) {
  PasteRow r;
  columns::decode<PasteRow>(st, 0, columns::sharedPasteColumns(withContent), r);
  return r;
}

std::expected<std::optional<PasteRow>, Error> SqliteStore::findPaste(std::string_view idOrSlug,
                                                                     bool withContent) {
  return withViews(views_, [&]() -> std::expected<std::optional<PasteRow>, Error> {
    // Only whole rows are kept; a head is read from the database.
    if (!withContent) return readPaste(idOrSlug, false);
    const RowCache::Stamp stamp{now(), total_.otherChanges()};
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

std::expected<std::optional<std::string>, Error> SqliteStore::readContent(const PasteRow& head) {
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

std::expected<void, Error> SqliteStore::SoftDelete(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(sql::kSoftDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, now()).bind(2, id);
    return st->run();
  });
}

std::expected<bool, Error> SqliteStore::burn(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(sql::kSoftDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, now()).bind(2, id);
    if (auto done = st->run(); !done) return std::unexpected(done.error());
    return c.changes() > 0;
  });
}

std::expected<std::optional<GoneReason>, Error> SqliteStore::goneReason(std::string_view idOrSlug,
                                                                        bool can) {
  return read([&](db::Connection& c) -> std::expected<std::optional<GoneReason>, Error> {
    auto st = c.prepare(can ? sql::kGoneCan : sql::kGonePaste);
    if (!st) return std::unexpected(st.error());
    st->bind(1, idOrSlug);
    if (!can) st->bind(2, idOrSlug);
    int rc = st->step();
    if (rc == SQLITE_ROW) return goneReasonOf(st->optInt64(0), st->int64(1), st->int64(2) != 0);
    if (rc != SQLITE_DONE) return std::unexpected(c.error(rc));
    auto left = c.prepare(sql::kGoneRow);
    if (!left) return std::unexpected(left.error());
    left->bind(1, idOrSlug);
    rc = left->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return goneReasonNamed(left->text(0));
  });
}

std::expected<void, Error> SqliteStore::HardDelete(std::string_view id) {
  return write([&](db::Connection& c) -> std::expected<void, Error> {
    auto gone = c.prepare(sql::kRecordGone);
    if (!gone) return std::unexpected(gone.error());
    gone->bind(1, id).bind(2, std::string_view(sql::kGoneDeleted)).bind(3, now());
    if (auto r = gone->run(); !r) return r;
    auto st = c.prepare(sql::kHardDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return st->run();
  });
}

std::expected<SqliteStore::PublicPage, Error> SqliteStore::ListPublic(int64_t limit,
                                                                      int64_t offset) {
  return withViews(views_, [&] {
    return read([&](db::Connection& c) -> std::expected<PublicPage, Error> {
      PublicPage page;
      auto st = c.prepare(listPublic());
      if (!st) return std::unexpected(st.error());
      st->bind(1, now()).bind(2, limit).bind(3, offset < 0 ? 0 : offset);
      while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
        PasteRow r;
        const auto& listedColumns = columns::listedPasteColumns();
        columns::decode<PasteRow>(*st, 0, listedColumns, r);
        const int extra = static_cast<int>(listedColumns.size());
        const int64_t rowid = st->int64(extra);
        r.RowID = rowid;
        r.ExpiresAt = st->optInt64(extra + 1);
        auto chars = sizes_.charCount(r, [&]() -> std::expected<int64_t, Error> {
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
          total_.total(*clock_,
                       [&](int64_t second,
                           const std::function<void()>& pinned) -> std::expected<int64_t, Error> {
                         // One read transaction, its snapshot taken by a trivial read before the
                         // count.
                         if (auto begun = c.exec("BEGIN"); !begun)
                           return std::unexpected(begun.error());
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
                         if (int rc = count->step(); rc != SQLITE_ROW)
                           return std::unexpected(c.error(rc));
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
