// Can operations of the SQLite engine.
#include "storage/sqlite_store.h"
#include "storage/statements.h"

namespace vorlane {
namespace {

// Stores a can, lists its items and looks it up by id. CreateCan runs as one write job: insertCan
// first settles the can's id, then insertCanItem stores each item under it, so an item's can_id
// names a row already written in the same job. Both inserts draw random ids and try again only
// when the id is already in use. GetCan and ListCanItems are separate reads, and each leaves out
// rows marked deleted.
constexpr const char* kInsertCan =
    "INSERT INTO paste_cans (id, title, description, visibility, password_hash, created_at, "
    "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kInsertCanItem =
    "INSERT INTO pastes (id, content, content_type, language, title, visibility, can_id, "
    "created_at) VALUES (?, ?, ?, ?, ?, 'unlisted', ?, ?)";

// All items of a can share its creation time; the rowid, which grows with every insert, keeps
// them in the order they were stored.
constexpr const char* kListCanItems =
    "SELECT id, custom_slug, content_type, language, title, password_hash, expires_at, "
    "burn_after_read, visibility, can_id, created_at, deleted_at, view_count, rowid FROM pastes "
    "WHERE can_id = ? AND deleted_at IS NULL ORDER BY created_at, rowid";

}  // namespace

// On success `id` holds the stored can's id. On failure it may hold an id that was tried but not
// stored, so use it only after checking the result.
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
        .bind(7, can.ExpiresAt);
    int rc = st->step();
    if (rc == SQLITE_DONE) return {};
    // Only a clash on the primary key is worth a new id; any other failure would come back the
    // same. The failed INSERT undoes just itself, so the job can go on. With kIdAttempts at 3,
    // attempts 0 and 1 would retry and attempt 2 would return the error.
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt + 1 == kIdAttempts) {
      return std::unexpected(c.error(rc));
    }
  }
  return std::unexpected(Error::internal("no id attempts"));  // not reached: kIdAttempts > 0
}

// The item gets no password or expiry here; sql::kGetPaste takes those from the can's row when the
// item is read by its id.
std::expected<void, Error> SqliteStore::insertCanItem(db::Connection& c, std::string_view canID,
                                                      const CanItem& item, int64_t now) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const std::string id = genId_(6);
    auto st = c.prepare(kInsertCanItem);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id).bind(2, item.Content).bind(3, item.ContentType);
    if (item.Language) {
      st->bind(4, *item.Language);
    } else {
      st->bindNull(4);
    }
    // Visibility is a literal in the SQL and takes no placeholder, so can_id is number 6 and
    // created_at number 7.
    st->bind(5, item.Title).bind(6, canID).bind(7, now);
    int rc = st->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt + 1 == kIdAttempts) {
      return std::unexpected(c.error(rc));
    }
  }
  return std::unexpected(Error::internal("no id attempts"));  // not reached: kIdAttempts > 0
}

std::expected<std::string, Error> SqliteStore::CreateCan(const NewCan& can,
                                                         std::span<const CanItem> items) {
  // A failure anywhere rolls the job back to its savepoint, taking the can row and every item
  // stored so far with it.
  return write(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<std::string, Error> {
    std::string id;
    if (auto r = insertCan(c, can, id); !r) return std::unexpected(r.error());
    for (const CanItem& item : items) {
      // Every item gets the can's creation time, which leaves the insertion order to decide the
      // listing order: keep storing them in the order of the span.
      if (auto r = insertCanItem(c, id, item, can.CreatedAt); !r) {
        return std::unexpected(r.error());
      }
    }
    return id;
  });
}

std::expected<std::optional<CanRow>, Error> SqliteStore::GetCan(std::string_view id) {
  return read([&](db::Connection& c) -> std::expected<std::optional<CanRow>, Error> {
    auto st = c.prepare(sql::kGetCan);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    int rc = st->step();
    // An unknown or deleted can is an empty optional, not an error. The query doesn't compare
    // expires_at with the clock, so a can past its expiry is still found until a sweep marks it.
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
    return std::optional<CanRow>(std::move(r));
  });
}

std::expected<std::vector<PasteRow>, Error> SqliteStore::ListCanItems(std::string_view canID) {
  return withViews([&] {
    return read([&](db::Connection& c) -> std::expected<std::vector<PasteRow>, Error> {
      auto st = c.prepare(kListCanItems);
      if (!st) return std::unexpected(st.error());
      st->bind(1, canID);
      std::vector<PasteRow> items;
      db::BlobSizer sizer(c, "pastes", "content");
      while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
        PasteRow r = readPasteColumns(*st, false);
        // Without content readPasteColumns reads columns 0 to 12, so the rowid is column 13. A
        // column added to kListCanItems before it shifts this index.
        auto size = sizer.bytes(st->int64(13));
        if (!size) return std::unexpected(size.error());
        r.Size = *size;
        items.push_back(std::move(r));
      }
      return items;
    });
  });
}

}  // namespace vorlane
