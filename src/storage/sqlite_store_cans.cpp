// Can operations of the SQLite engine.
#include <algorithm>
#include <limits>

#include "storage/admin.h"
#include "storage/sqlite_store.h"
#include "storage/statements.h"

namespace vorlane {
namespace {

// A new can is pending from its first step to its last.
constexpr const char* kInsertCan =
    "INSERT INTO paste_cans (id, title, description, visibility, password_hash, created_at, "
    "expires_at, pending_at, deletion_token, creator_network) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The content is bound whole when it fits in one step; a larger one is reserved as a zeroblob
// of its length in large_content, the row's last column (written as zeroed pages, never held:
// see kAddLargeContent), and filled by later steps through a blob handle.
constexpr const char* kInsertCanItem =
    "INSERT INTO pastes (id, content, content_type, language, title, visibility, can_id, "
    "created_at) VALUES (?, ?, ?, ?, ?, 'unlisted', ?, ?)";
constexpr const char* kInsertCanItemReserved =
    "INSERT INTO pastes (id, large_content, content, content_type, language, title, visibility, "
    "can_id, created_at) VALUES (?, zeroblob(?), '', ?, ?, ?, 'unlisted', ?, ?)";

// All items of a can share its creation time; the rowid, which grows with every insert, keeps
// them in the order they were stored.
const char* listCanItems() {
  static const std::string kSql = "SELECT " + columns::pasteSelect(false, "") +
                                  ", rowid, large_content IS NOT NULL FROM pastes "
                                  "WHERE can_id = ? AND deleted_at IS NULL ORDER BY created_at, "
                                  "rowid";
  return kSql.c_str();
}

// A can's deletion (deleteCan): the can hidden, marked deleted and cleared (kept deleted when it
// already was), then each of its items cleared or removed.
constexpr const char* kHideCan =
    "UPDATE paste_cans SET deleted_at=COALESCE(deleted_at, ?), title=NULL, description=NULL, "
    "password_hash=NULL WHERE id=? AND pending_at IS NULL";
constexpr const char* kClearItem =
    "UPDATE pastes SET deleted_at=?, content='', large_content=NULL, title=NULL, "
    "password_hash=NULL WHERE id=? AND can_id=? AND deleted_at IS NULL";
constexpr const char* kRemoveItem = "DELETE FROM pastes WHERE id=? AND can_id=?";

// Inside a step of a pending can: notes the step's time, or fails when the can is gone (taken
// for abandoned by a sweep).
std::expected<void, Error> touchCan(db::Connection& c, std::string_view id, int64_t now) {
  auto st = c.prepare(sql::kTouchCan);
  if (!st) return std::unexpected(st.error());
  st->bind(1, now).bind(2, id);
  if (auto r = st->run(); !r) return r;
  if (c.changes() != 1) return std::unexpected(Error::database("can removed while written"));
  return {};
}

// Runs `sql` with `id` bound to every parameter.
std::expected<int64_t, Error> runWithId(db::Connection& c, const char* sql, std::string_view id,
                                        int params) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (int i = 1; i <= params; ++i) st->bind(i, id);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return c.changes();
}

}  // namespace

std::expected<void, Error> SqliteStore::insertCan(db::Connection& c, const NewCan& can,
                                                  std::string& id) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    id = genId_(8);
    auto st = c.prepare(kInsertCan);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id)
        .bind(2, can.Title)
        .bind(3, can.Description)
        .bind(4, can.Visibility)
        .bind(5, can.PasswordHash)
        .bind(6, can.CreatedAt)
        .bind(7, can.ExpiresAt)
        .bind(8, now())
        .bind(9, can.DeletionTokenDigest)
        .bind(10, can.CreatorNetwork);
    int rc = st->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt + 1 == kIdAttempts) {
      return std::unexpected(c.error(rc));
    }
  }
  return std::unexpected(Error::internal("no id attempts"));  // not reached: kIdAttempts > 0
}

std::expected<int64_t, Error> SqliteStore::insertCanItem(db::Connection& c, std::string_view canID,
                                                         const CanItem& item,
                                                         std::optional<std::string_view> content,
                                                         int64_t created) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const std::string id = genId_(6);
    auto st = c.prepare(content ? kInsertCanItem : kInsertCanItemReserved);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    if (content) {
      st->bind(2, *content);
    } else {
      st->bind(2, item.size());
    }
    st->bind(3, item.ContentType);
    if (item.Language) {
      st->bind(4, *item.Language);
    } else {
      st->bindNull(4);
    }
    st->bind(5, item.Title).bind(6, canID).bind(7, created);
    int rc = st->step();
    if (rc == SQLITE_DONE) return sqlite3_last_insert_rowid(c.raw());
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt + 1 == kIdAttempts) {
      return std::unexpected(c.error(rc));
    }
  }
  return std::unexpected(Error::internal("no id attempts"));  // not reached: kIdAttempts > 0
}

// Each step is one writer job of at most kCanStepBytes of content, so creates queued beside a
// large can wait for one step, not for the can; the bytes of a step are read (from the spooled
// body) before its job is queued, never on the writer thread. The one larger step is the row of
// an item over kCanStepBytes, whose zeroed pages (the item's size) are written at once.
std::expected<std::string, Error> SqliteStore::CreateCan(const NewCan& can,
                                                         std::span<const CanItem> items) {
  auto id =
      write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<std::string, Error> {
        std::string id;
        if (auto r = insertCan(c, can, id); !r) return std::unexpected(r.error());
        return id;
      });
  if (!id) return id;
  auto stored = writeCanItems(*id, can, items);
  if (!stored) {
    // Best effort: what stays behind is pending, never served, and dropped by the sweeper.
    (void)write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
      if (auto r = runWithId(c, sql::kDropPendingCanItems, *id, 2); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = runWithId(c, sql::kDropPendingCan, *id, 1); !r) {
        return std::unexpected(r.error());
      }
      return {};
    });
    return std::unexpected(stored.error());
  }
  return id;
}

std::expected<void, Error> SqliteStore::writeCanItems(const std::string& id, const NewCan& can,
                                                      std::span<const CanItem> items) {
  std::string scratch;
  for (const CanItem& item : items) {
    const int64_t size = item.size();
    const bool whole = size <= static_cast<int64_t>(kCanStepBytes);
    std::optional<std::string_view> content;
    if (whole) {
      auto piece = itemPiece(item, 0, static_cast<size_t>(size), scratch);
      if (!piece) return std::unexpected(piece.error());
      content = *piece;
    }
    auto rowid =
        write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<int64_t, Error> {
          if (auto r = touchCan(c, id, now()); !r) return std::unexpected(r.error());
          return insertCanItem(c, id, item, content, can.CreatedAt);
        });
    if (!rowid) return std::unexpected(rowid.error());
    if (whole) continue;
    for (int64_t offset = 0; offset < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kCanStepBytes, size - offset));
      auto piece = itemPiece(item, offset, n, scratch);
      if (!piece) return std::unexpected(piece.error());
      auto written =
          write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
            if (auto r = touchCan(c, id, now()); !r) return r;
            sqlite3_blob* blob = nullptr;
            int rc =
                sqlite3_blob_open(c.raw(), "main", "pastes", "large_content", *rowid, 1, &blob);
            if (rc == SQLITE_OK) {
              rc = sqlite3_blob_write(blob, piece->data(), static_cast<int>(piece->size()),
                                      static_cast<int>(offset));
            }
            const int closed = sqlite3_blob_close(blob);
            if (rc == SQLITE_OK) rc = closed;
            if (rc != SQLITE_OK) return std::unexpected(c.error(rc));
            return {};
          });
      if (!written) return written;
      offset += static_cast<int64_t>(n);
    }
  }
  return write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
    auto finished = runWithId(c, sql::kFinishCan, id, 1);
    if (!finished) return std::unexpected(finished.error());
    if (*finished != 1) return std::unexpected(Error::database("can removed while written"));
    return {};
  });
}

std::expected<int64_t, Error> SqliteStore::dropAbandonedCans(bool atStart) {
  // One process owns the file, so at start every pending can was left by one that died.
  const int64_t before =
      atStart ? std::numeric_limits<int64_t>::max() : now() - kPendingStaleSeconds;
  auto any = read([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(sql::kAnyStaleCan);
    if (!st) return std::unexpected(st.error());
    st->bind(1, before);
    if (int rc = st->step(); rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return st->int64(0) > 0;
  });
  if (!any) return std::unexpected(any.error());
  if (!*any) return 0;
  return write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<int64_t, Error> {
    for (const char* stmt : {sql::kDropStaleCanItems, sql::kDropStaleCans}) {
      auto st = c.prepare(stmt);
      if (!st) return std::unexpected(st.error());
      st->bind(1, before);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    return c.changes();
  });
}

std::expected<std::optional<CanRow>, Error> SqliteStore::GetCan(std::string_view id) {
  return read([&](db::Connection& c) -> std::expected<std::optional<CanRow>, Error> {
    auto st = c.prepare(sql::kGetCan);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<CanRow>();
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    CanRow r;
    r.ID = st->text(0);
    r.Title = st->optText(1);
    r.Visibility = st->text(2);
    r.PasswordHash = st->optText(3);
    r.CreatedAt = st->int64(4);
    r.DeletedAt = st->optInt64(5);
    r.ExpiresAt = st->optInt64(6);
    r.DeletionToken = st->optText(7);
    return std::optional<CanRow>(std::move(r));
  });
}

std::expected<void, Error> SqliteStore::softDeleteCan(std::string_view id) {
  return deleteCan(id, false);
}

std::expected<void, Error> SqliteStore::hardDeleteCan(std::string_view id) {
  return deleteCan(id, true);
}

// The can is hidden first, in one small write: every read of it or of an item joins the can and
// needs it live, so at that commit the can and all its items are gone together for every reader
// (and the rows kept for readers end: kMayChange). Their bytes go after it, in steps of at most
// kCanStepBytes of content, as CreateCan writes them: the engine overwrites the pages it frees.
// Deleting a 400 MB can of 25 MB files beside 16 connections of creates (bench/faults.py
// candelete): cleared in the hiding write, the slowest create waited 2.1 s; in steps, 171-176 ms
// (the step of one 25 MB item), the deletion itself taking about as long (1.6-1.8 s).
// A failure or a crash between steps leaves the rest to the sweeper, which clears the live items
// of deleted cans at its next sweep and purges them after the grace.
std::expected<void, Error> SqliteStore::deleteCan(std::string_view id, bool remove) {
  const int64_t at = now();
  auto hidden = write([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kHideCan);
    if (!st) return std::unexpected(st.error());
    st->bind(1, at).bind(2, id);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes() == 1;
  });
  if (!hidden) return std::unexpected(hidden.error());
  if (!*hidden) return {};
  auto items = ListCanItems(id);
  if (!items) return std::unexpected(items.error());
  // Nothing a reader keeps or lists can change any more: the can is hidden.
  for (size_t from = 0; from < items->size();) {
    size_t to = from;
    int64_t bytes = 0;
    do {
      bytes += (*items)[to++].Size;
    } while (to < items->size() &&
             bytes + (*items)[to].Size <= static_cast<int64_t>(kCanStepBytes));
    auto step = write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
      for (size_t i = from; i < to; ++i) {
        auto st = c.prepare(remove ? kRemoveItem : kClearItem);
        if (!st) return std::unexpected(st.error());
        if (remove) {
          st->bind(1, (*items)[i].ID).bind(2, id);
        } else {
          st->bind(1, at).bind(2, (*items)[i].ID).bind(3, id);
        }
        if (auto r = st->run(); !r) return r;
      }
      return {};
    });
    if (!step) return step;
    from = to;
  }
  if (!remove) return {};
  // What is left of it: items deleted before (their content already cleared) and the can's row.
  return write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
    auto gone = c.prepare(sql::kRecordGone);
    if (!gone) return std::unexpected(gone.error());
    gone->bind(1, id).bind(2, std::string_view(sql::kGoneDeleted)).bind(3, at);
    if (auto r = gone->run(); !r) return r;
    for (const char* stmt : {sql::kHardDeleteCanItems, sql::kHardDeleteCan}) {
      if (auto r = runWithId(c, stmt, id, 1); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

std::expected<std::vector<PasteRow>, Error> SqliteStore::ListCanItems(std::string_view canID) {
  return withViews(views_, [&] {
    return read([&](db::Connection& c) -> std::expected<std::vector<PasteRow>, Error> {
      auto st = c.prepare(listCanItems());
      if (!st) return std::unexpected(st.error());
      st->bind(1, canID);
      std::vector<PasteRow> items;
      db::BlobSizer sizer(c, "pastes", "content");
      db::BlobSizer largeSizer(c, "pastes", "large_content");
      while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
        PasteRow r = readPasteColumns(*st, false);
        const int rowid = static_cast<int>(columns::sharedPasteColumns(false).size());
        auto size = (st->int64(rowid + 1) != 0 ? largeSizer : sizer).bytes(st->int64(rowid));
        if (!size) return std::unexpected(size.error());
        r.Size = *size;
        items.push_back(std::move(r));
      }
      return items;
    });
  });
}

// Operators' reads run the command line's own statements on a connection of the pool.
std::expected<std::vector<OperatorPaste>, Error> SqliteStore::operatorList(int64_t limit) {
  return read([&](db::Connection& c) { return admin::listRecent(c, limit); });
}

std::expected<std::optional<OperatorPaste>, Error> SqliteStore::operatorFindPaste(
    std::string_view idOrSlug, bool withContent) {
  return read([&](db::Connection& c) { return admin::findPaste(c, idOrSlug, withContent); });
}

std::expected<std::optional<OperatorCan>, Error> SqliteStore::operatorFindCan(std::string_view id) {
  return read([&](db::Connection& c) { return admin::findCan(c, id); });
}

std::expected<std::optional<int64_t>, Error> SqliteStore::operatorRemoveCan(std::string_view id) {
  return admin::deleteCan(*this, id);
}

}  // namespace vorlane
