#include "storage/postgres_store.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "storage/columns.h"
#include "storage/identifiers.h"
#include "storage/schema.h"
#include "storage/statements.h"

namespace vorlane {
namespace {

// The tables, columns, defaults and indexes are the SQLite file's (their migrations are in
// schema.cpp). Every integer is BIGINT (SQLite's INTEGER holds 64 bits); the content is BYTEA,
// since a paste or an uploaded file may hold bytes that PostgreSQL's text refuses (NUL, invalid
// UTF-8) and SQLite keeps as they are. `rowid` stands in for SQLite's implicit one: the order in
// which rows were stored, which orders a can's items and rows created in the same second.
// `settings` holds what every process on the database must agree on.
//
// The version the schema is at: one row, absent in databases made before versions were stored.
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";
constexpr const char* kHasVersionTable = "SELECT to_regclass('schema_version') IS NOT NULL";
constexpr const char* kReadVersion = "SELECT version FROM schema_version";
constexpr const char* kClearVersion = "DELETE FROM schema_version";
constexpr const char* kWriteVersion = "INSERT INTO schema_version (version) VALUES ($1)";
// Whether a table of the connection's schema has a column (for databases that store no version).
constexpr const char* kHasColumn =
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "
    "current_schema() AND table_name::text = $1::text AND column_name::text = $2::text)";

// Advisory lock keys of this service (any two 64-bit numbers no other user of the database
// takes): the schema's migration, and the sweep.
constexpr const char* kLockMigration = "SELECT pg_advisory_xact_lock(7661727300000001)";
constexpr const char* kTrySweepLock = "SELECT pg_try_advisory_xact_lock(7661727300000002)";
constexpr const char* kSweepLock = "SELECT pg_advisory_xact_lock(7661727300000002)";

// Answered writes must survive a crash of the server: whatever the server's default, this
// service's commits wait for the server's log to be on disk.
constexpr const char* kSessionSettings = "SET synchronous_commit = on";

// A generated id that collides with an existing row inserts nothing and is drawn again; a
// custom slug taken meanwhile still fails with the server's uniqueness error.
const char* insertPasteSql() {
  static const std::string kSql = columns::pasteInsert() + " ON CONFLICT (id) DO NOTHING";
  return kSql.c_str();
}

const char* listPublic() {
  static const std::string kSql =
      "SELECT " + columns::listedSelect() +
      " FROM pastes WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL "
      "AND burn_after_read = 0 AND password_hash IS NULL "
      "AND (expires_at IS NULL OR expires_at > $1) "
      "ORDER BY created_at DESC, rowid LIMIT $2 OFFSET $3";
  return kSql.c_str();
}
// The characters are counted here by SQLite's rule (textLength), once per paste.
constexpr const char* kListedContent =
    "SELECT content FROM pastes WHERE id = $1 AND created_at = $2";

// A new can is pending from its first step to its last.
constexpr const char* kInsertCan =
    "INSERT INTO paste_cans (id, title, description, visibility, password_hash, created_at, "
    "expires_at, pending_at, deletion_token, creator_network) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (id) DO NOTHING";
constexpr const char* kInsertCanItem =
    "INSERT INTO pastes (id, content, content_type, language, title, visibility, can_id, "
    "created_at) VALUES ($1, $2, $3, $4, $5, 'unlisted', $6, $7) ON CONFLICT (id) DO NOTHING";
constexpr const char* kAppendCanItem = "UPDATE pastes SET content = content || $1 WHERE id = $2";
// octet_length reads a stored value's size from its header, not the value.
const char* listCanItems() {
  static const std::string kSql = "SELECT " + columns::pasteSelect(false, "") +
                                  ", octet_length(content)::bigint FROM pastes "
                                  "WHERE can_id = $1 AND deleted_at IS NULL ORDER BY created_at, "
                                  "rowid";
  return kSql.c_str();
}

// Operators' reads: every row, deleted, expired and pending ones included. octet_length reads a
// value's size from its header.
const char* operatorListSql() {
  static const std::string kSql = "SELECT " + columns::pasteSelect(false, "") +
                                  ", octet_length(content)::bigint FROM pastes "
                                  "ORDER BY created_at DESC, rowid DESC LIMIT $1";
  return kSql.c_str();
}
const char* operatorFindPasteSql() {
  static const std::string kSql = "SELECT " + columns::pasteSelect(false, "") +
                                  ", octet_length(content)::bigint, "
                                  "CASE WHEN $1::bigint = 1 THEN content END, id = $2 "
                                  "FROM pastes WHERE id = $2 OR custom_slug = $2";
  return kSql.c_str();
}
const char* operatorCanItemsSql() {
  static const std::string kSql = "SELECT " + columns::pasteSelect(false, "") +
                                  ", octet_length(content)::bigint FROM pastes "
                                  "WHERE can_id = $1 ORDER BY created_at, rowid";
  return kSql.c_str();
}
constexpr const char* kOperatorFindCan =
    "SELECT id, title, visibility, password_hash IS NOT NULL, created_at, expires_at, deleted_at "
    "FROM paste_cans WHERE id = $1";
constexpr const char* kOperatorRemoveCan = "DELETE FROM paste_cans WHERE id = $1";
constexpr const char* kOperatorRemoveCanItems = "DELETE FROM pastes WHERE can_id = $1";

constexpr const char* kPutSetting =
    "INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE name = $1";
// One statement, so atomic: the old value is read from the statement's snapshot, before either
// row is written.
constexpr const char* kReplaceSetting =
    "WITH old AS (SELECT value FROM settings WHERE name = $1) "
    "INSERT INTO settings (name, value) "
    "SELECT $2::text, value FROM old UNION ALL SELECT $1::text, $3::text "
    "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";

// Inside a transaction: whether this transaction now holds the sweep's lock.
std::expected<bool, Error> trySweepLock(pg::Connection& c) {
  auto r = c.run(kTrySweepLock);
  if (!r) return std::unexpected(r.error());
  return r->boolean(0, 0);
}

// One row of a result, read by column as a SQLite statement is (columns::decode).
struct RowOf {
  const pg::Result& r;
  int row;
  std::string text(int col) const { return r.text(row, col); }
  std::optional<std::string> optText(int col) const { return r.optText(row, col); }
  int64_t int64(int col) const { return r.int64(row, col); }
  std::optional<int64_t> optInt64(int col) const { return r.optInt64(row, col); }
};

// The columns of getPaste (or kListCanItems without content), read as the SQLite engine reads
// them.
PasteRow pasteColumns(const pg::Result& r, int row, bool withContent) {
  PasteRow p;
  columns::decode<PasteRow>(RowOf{r, row}, 0, columns::sharedPasteColumns(withContent), p);
  return p;
}

Error noIdLeft(std::string_view table, int kAttempts) {
  return Error::database(fmt::format("no free id for {} after {} attempts", table, kAttempts));
}

}  // namespace

PostgresStore::PostgresStore(std::string url, size_t connections)
    : url_(std::move(url)),
      maxConnections_(connections == 0 ? kDefaultConnections : connections),
      maxWriters_(writeShare(maxConnections_)) {
  path_ = pg::redactedUrl(url_);
}

std::expected<std::unique_ptr<PostgresStore>, Error> PostgresStore::open(const std::string& url,
                                                                         const Clock& clock,
                                                                         size_t connections) {
  std::unique_ptr<PostgresStore> s(new PostgresStore(url, connections));
  s->clock_ = &clock;
  if (auto m = s->migrate(); !m) {
    Error e = m.error();
    e.message = fmt::format("{}: {}", s->path_, e.message);
    return std::unexpected(std::move(e));
  }
  s->viewsRunning_.store(true, std::memory_order_relaxed);
  s->viewsThread_ = std::thread([p = s.get()] {
    p->viewsLoop();
    p->viewsRunning_.store(false, std::memory_order_relaxed);
  });
  return s;
}

PostgresStore::~PostgresStore() {
  sweep_.stop();
  stopViews();
}

std::expected<int, Error> PostgresStore::storedVersion(pg::Connection& c, bool* judgedByColumns) {
  auto has = c.run(kHasVersionTable);
  if (!has) return std::unexpected(has.error());
  if (has->boolean(0, 0)) {
    auto v = c.run(kReadVersion);
    if (!v) return std::unexpected(v.error());
    if (v->rows() == 1) return static_cast<int>(v->int64(0, 0));
  }
  if (judgedByColumns != nullptr) *judgedByColumns = true;
  std::optional<Error> failed;
  const int judged = schema::versionFromColumns([&](std::string_view table, std::string_view col) {
    auto r = c.run(kHasColumn, pg::Params().add(table).add(col));
    if (!r) {
      failed = r.error();
      return false;
    }
    return r->boolean(0, 0);
  });
  if (failed) return std::unexpected(*failed);
  return judged;
}

std::expected<void, Error> PostgresStore::migrate() {
  return withConnection([](pg::Connection& c) -> std::expected<void, Error> {
    return pg::inTransaction(c, [](pg::Connection& t) -> std::expected<void, Error> {
      // Processes starting together would otherwise race to create the same tables.
      if (auto lock = t.run(kLockMigration); !lock) return std::unexpected(lock.error());
      bool unversioned = false;
      auto from = storedVersion(t, &unversioned);
      if (!from) return std::unexpected(from.error());
      if (*from > schema::kVersion) {
        return std::unexpected(Error::invalid(schema::tooNewMessage(*from)));
      }
      if (*from == schema::kVersion && !unversioned) return {};
      // A new database gets the current layout at once; the migrations lead an old one to it.
      if (*from == 0) {
        const std::string create = columns::createTables(columns::Engine::kPostgres);
        if (auto r = t.exec(create.c_str()); !r) return r;
      }
      for (const schema::Migration& m : schema::migrations()) {
        if (*from == 0 || m.version <= *from) continue;
        if (auto r = t.exec(m.postgres); !r) {
          Error e = r.error();
          e.message = fmt::format("schema migration to version {}: {}", m.version, e.message);
          return std::unexpected(std::move(e));
        }
      }
      for (const char* stmt : {kVersionTable, kClearVersion}) {
        if (auto r = t.exec(stmt); !r) return r;
      }
      auto set = t.run(kWriteVersion, pg::Params().add(int64_t{schema::kVersion}));
      if (!set) return std::unexpected(set.error());
      return {};
    });
  });
}

std::expected<std::unique_ptr<pg::Connection>, Error> PostgresStore::acquire(Use use) {
  {
    MutexLock lock(poolMu_);
    const auto deadline = std::chrono::steady_clock::now() + kAcquireWait;
    bool free = connectionFree(use);
    while (!free) {
      const bool late = lock.waitUntil(poolCv_, deadline) == std::cv_status::timeout;
      free = connectionFree(use);
      if (late) break;
    }
    if (!free) {
      return std::unexpected(Error::unavailable(
          fmt::format("no database connection free within {} ms ({} in use, {} writing)",
                      kAcquireWait.count(), open_, writers_)));
    }
    if (use == Use::kWrite) ++writers_;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;
  }
  // Connected outside the lock: a slow server must not hold up those returning connections.
  auto c = pg::Connection::open(url_);
  if (c) {
    if (auto set = (*c)->exec(kSessionSettings); !set) c = std::unexpected(set.error());
  }
  if (!c) {
    {
      MutexLock lock(poolMu_);
      --open_;
      if (use == Use::kWrite) --writers_;
    }
    poolCv_.notify_all();
  }
  return c;
}

void PostgresStore::release(std::unique_ptr<pg::Connection> c, Use use) {
  {
    MutexLock lock(poolMu_);
    if (use == Use::kWrite) --writers_;
    if (c->ok()) {
      idle_.push_back(std::move(c));
    } else {
      // Dropped by the server or the network: the next acquire connects anew.
      --open_;
    }
  }
  // Waiters differ in what they wait for (a read takes any connection, a write also a place in
  // the write share), so each is asked.
  poolCv_.notify_all();
}

std::expected<bool, Error> PostgresStore::SlugTaken(std::string_view slug) {
  return withConnection([&](pg::Connection& c) -> std::expected<bool, Error> {
    auto pastes = c.run(sql::kSlugInPastes, pg::Params().add(slug).add(slug));
    if (!pastes) return std::unexpected(pastes.error());
    if (pastes->int64(0, 0) > 0) return true;
    auto cans = c.run(sql::kSlugInCans, pg::Params().add(slug));
    if (!cans) return std::unexpected(cans.error());
    return cans->int64(0, 0) > 0;
  });
}

std::expected<Paste, Error> PostgresStore::CreatePaste(Paste p, PreparedPaste checked) {
  return createPaste(
      std::move(p), std::move(checked), genId_, sizes_,
      [this](PasteRow& row, const PreparedPaste& prepared) { return insertPaste(row, prepared); });
}

std::expected<void, Error> PostgresStore::insertPaste(PasteRow& row, const PreparedPaste& checked) {
  return write(checked.listing(), [&](pg::Connection& c) -> std::expected<void, Error> {
    for (int attempt = 1; attempt <= kIdAttempts; ++attempt) {
      if (attempt > 1) row.ID = genId_(6);
      pg::Params params;
      columns::encode<PasteRow>(row, columns::writtenPasteColumns(),
                                [&](const auto& v) { params.add(v); });
      auto r = c.run(insertPasteSql(), params);
      if (!r) return std::unexpected(r.error());
      if (r->affected() == 1) return {};
    }
    return std::unexpected(noIdLeft("pastes", kIdAttempts));
  });
}

std::expected<std::optional<PasteRow>, Error> PostgresStore::findPaste(std::string_view idOrSlug,
                                                                       bool withContent) {
  return withViews(views_, [&] {
    return withConnection([&](pg::Connection& c) -> std::expected<std::optional<PasteRow>, Error> {
      auto r = c.run(sql::getPaste(withContent), pg::Params().add(idOrSlug).add(idOrSlug));
      if (!r) return std::unexpected(r.error());
      // At most two rows match: one by id, one by custom slug; the id wins.
      std::optional<PasteRow> found;
      for (int i = 0; i < r->rows(); ++i) {
        const bool byId = r->view(i, 0) == idOrSlug;
        if (found && !byId) continue;
        PasteRow row = pasteColumns(*r, i, true);
        row.DeletionToken = r->optText(i, sql::getPasteDeletionToken());
        found = std::move(row);
        if (byId) break;
      }
      if (found && !withContent) found->ContentLeftOut = true;
      return found;
    });
  });
}

std::expected<std::optional<std::string>, Error> PostgresStore::readContent(const PasteRow& head) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<std::string>, Error> {
    auto r = c.run(sql::kGetContent, pg::Params().add(head.ID).add(head.CreatedAt));
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return std::nullopt;
    return std::optional<std::string>(r->text(0, 0));
  });
}

std::expected<void, Error> PostgresStore::SoftDelete(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<void, Error> {
    auto r = c.run(sql::kSoftDelete, pg::Params().add(now()).add(id));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<bool, Error> PostgresStore::burn(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<bool, Error> {
    auto r = c.run(sql::kSoftDelete, pg::Params().add(now()).add(id));
    if (!r) return std::unexpected(r.error());
    return r->affected() > 0;
  });
}

std::expected<std::optional<GoneReason>, Error> PostgresStore::goneReason(std::string_view idOrSlug,
                                                                          bool can) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<GoneReason>, Error> {
    pg::Params params;
    params.add(idOrSlug);
    if (!can) params.add(idOrSlug);
    auto r = c.run(can ? sql::kGoneCan : sql::kGonePaste, params);
    if (!r) return std::unexpected(r.error());
    if (r->rows() > 0) return goneReasonOf(r->optInt64(0, 0), r->int64(0, 1), r->int64(0, 2) != 0);
    auto left = c.run(sql::kGoneRow, pg::Params().add(idOrSlug));
    if (!left) return std::unexpected(left.error());
    if (left->rows() == 0) return std::nullopt;
    return goneReasonNamed(left->text(0, 0));
  });
}

std::expected<void, Error> PostgresStore::HardDelete(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<void, Error> {
    return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<void, Error> {
      auto gone = t.run(sql::kRecordGone, pg::Params().add(id).add(sql::kGoneDeleted).add(now()));
      if (!gone) return std::unexpected(gone.error());
      auto r = t.run(sql::kHardDelete, pg::Params().add(id));
      if (!r) return std::unexpected(r.error());
      return {};
    });
  });
}

std::expected<Store::PublicPage, Error> PostgresStore::ListPublic(int64_t limit, int64_t offset) {
  return withViews(views_, [&] {
    return withConnection([&](pg::Connection& c) -> std::expected<PublicPage, Error> {
      PublicPage page;
      auto r = c.run(listPublic(), pg::Params().add(now()).add(limit).add(offset < 0 ? 0 : offset));
      if (!r) return std::unexpected(r.error());
      for (int i = 0; i < r->rows(); ++i) {
        PasteRow row;
        columns::decode<PasteRow>(RowOf{*r, i}, 0, columns::listedPasteColumns(), row);
        auto chars = sizes_.charCount(row, [&]() -> std::expected<int64_t, Error> {
          auto content = c.run(kListedContent, pg::Params().add(row.ID).add(row.CreatedAt));
          if (!content) return std::unexpected(content.error());
          return content->rows() == 0 ? 0 : listedSize(row.ContentType, content->view(0, 0));
        });
        if (!chars) return std::unexpected(chars.error());
        row.Size = *chars;
        page.rows.push_back(std::move(row));
      }
      // The engine's writes commit concurrently, so every listed one is counted again anyway
      // (total_.changed): the count's own snapshot needs no pinning.
      page.total =
          total_.total(*clock_,
                       [&](int64_t second,
                           const std::function<void()>& pinned) -> std::expected<int64_t, Error> {
                         pinned();
                         auto n = c.run(sql::kCountPublic, pg::Params().add(second));
                         if (!n) return std::unexpected(n.error());
                         return n->int64(0, 0);
                       });
      return page;
    });
  });
}

std::expected<std::string, Error> PostgresStore::CreateCan(const NewCan& can,
                                                           std::span<const CanItem> items) {
  auto id =
      write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<std::string, Error> {
        for (int attempt = 1; attempt <= kIdAttempts; ++attempt) {
          std::string id = genId_(8);
          auto r = c.run(kInsertCan, pg::Params()
                                         .add(id)
                                         .add(can.Title)
                                         .add(can.Description)
                                         .add(can.Visibility)
                                         .add(can.PasswordHash)
                                         .add(can.CreatedAt)
                                         .add(can.ExpiresAt)
                                         .add(now())
                                         .add(can.DeletionTokenDigest)
                                         .add(can.CreatorNetwork));
          if (!r) return std::unexpected(r.error());
          if (r->affected() == 1) return id;
        }
        return std::unexpected(noIdLeft("paste_cans", kIdAttempts));
      });
  if (!id) return id;
  if (auto stored = writeCanItems(*id, can, items); !stored) {
    // Best effort: what stays behind is pending, never served, and dropped by a sweep.
    (void)write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<void, Error> {
      return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<void, Error> {
        if (auto r = t.run(sql::kDropPendingCanItems, pg::Params().add(*id).add(*id)); !r) {
          return std::unexpected(r.error());
        }
        if (auto r = t.run(sql::kDropPendingCan, pg::Params().add(*id)); !r) {
          return std::unexpected(r.error());
        }
        return {};
      });
    });
    return std::unexpected(stored.error());
  }
  return id;
}

// An item larger than one step is inserted with its first piece and grown by the rest, one
// piece a transaction. Each append rewrites the value so far (the server keeps no partial
// value), so an item of n steps costs about n/2 times its size in writes: bounded by the item
// limit, and in exchange no step holds a connection for more than one piece's work.
std::expected<void, Error> PostgresStore::writeCanItems(const std::string& id, const NewCan& can,
                                                        std::span<const CanItem> items) {
  auto touch = [&](pg::Connection& t) -> std::expected<void, Error> {
    auto r = t.run(sql::kTouchCan, pg::Params().add(now()).add(id));
    if (!r) return std::unexpected(r.error());
    if (r->affected() != 1) return std::unexpected(Error::database("can removed while written"));
    return {};
  };
  std::string scratch;
  for (const CanItem& item : items) {
    const int64_t size = item.size();
    const size_t first = static_cast<size_t>(std::min<int64_t>(size, kCanStepBytes));
    auto piece = itemPiece(item, 0, first, scratch);
    if (!piece) return std::unexpected(piece.error());
    auto itemID =
        write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<std::string, Error> {
          return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<std::string, Error> {
            if (auto r = touch(t); !r) return std::unexpected(r.error());
            for (int attempt = 1; attempt <= kIdAttempts; ++attempt) {
              std::string itemID = genId_(6);
              auto r = t.run(kInsertCanItem, pg::Params()
                                                 .add(itemID)
                                                 .add(*piece)
                                                 .add(item.ContentType)
                                                 .add(item.Language)
                                                 .add(item.Title)
                                                 .add(id)
                                                 .add(can.CreatedAt));
              if (!r) return std::unexpected(r.error());
              if (r->affected() == 1) return itemID;
            }
            return std::unexpected(noIdLeft("pastes", kIdAttempts));
          });
        });
    if (!itemID) return std::unexpected(itemID.error());
    for (int64_t offset = static_cast<int64_t>(first); offset < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kCanStepBytes, size - offset));
      piece = itemPiece(item, offset, n, scratch);
      if (!piece) return std::unexpected(piece.error());
      auto grown =
          write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<void, Error> {
            return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<void, Error> {
              if (auto r = touch(t); !r) return r;
              auto r = t.run(kAppendCanItem, pg::Params().add(*piece).add(*itemID));
              if (!r) return std::unexpected(r.error());
              if (r->affected() != 1)
                return std::unexpected(Error::database("item removed while written"));
              return {};
            });
          });
      if (!grown) return grown;
      offset += static_cast<int64_t>(n);
    }
  }
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<void, Error> {
    auto r = c.run(sql::kFinishCan, pg::Params().add(id));
    if (!r) return std::unexpected(r.error());
    if (r->affected() != 1) return std::unexpected(Error::database("can removed while written"));
    return {};
  });
}

std::expected<int64_t, Error> PostgresStore::dropAbandonedCans(bool) {
  const int64_t before = now() - kPendingStaleSeconds;
  auto any = withConnection([&](pg::Connection& c) -> std::expected<bool, Error> {
    auto r = c.run(sql::kAnyStaleCan, pg::Params().add(before));
    if (!r) return std::unexpected(r.error());
    return r->int64(0, 0) > 0;
  });
  if (!any) return std::unexpected(any.error());
  if (!*any) return 0;
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<int64_t, Error> {
    return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<int64_t, Error> {
      if (auto r = t.run(sql::kDropStaleCanItems, pg::Params().add(before)); !r) {
        return std::unexpected(r.error());
      }
      auto cans = t.run(sql::kDropStaleCans, pg::Params().add(before));
      if (!cans) return std::unexpected(cans.error());
      return cans->affected();
    });
  });
}

std::expected<std::optional<CanRow>, Error> PostgresStore::GetCan(std::string_view id) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<CanRow>, Error> {
    auto r = c.run(sql::kGetCan, pg::Params().add(id));
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return std::optional<CanRow>();
    CanRow row;
    row.ID = r->text(0, 0);
    row.Title = r->optText(0, 1);
    row.Visibility = r->text(0, 2);
    row.PasswordHash = r->optText(0, 3);
    row.CreatedAt = r->int64(0, 4);
    row.DeletedAt = r->optInt64(0, 5);
    row.ExpiresAt = r->optInt64(0, 6);
    row.DeletionToken = r->optText(0, 7);
    return std::optional<CanRow>(std::move(row));
  });
}

std::expected<void, Error> PostgresStore::softDeleteCan(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<void, Error> {
    return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<void, Error> {
      const int64_t at = now();
      auto can = t.run(sql::kSoftDeleteCan, pg::Params().add(at).add(id));
      if (!can) return std::unexpected(can.error());
      if (can->affected() == 0) return {};
      auto items = t.run(sql::kSoftDeleteCanItems, pg::Params().add(at).add(id));
      if (!items) return std::unexpected(items.error());
      return {};
    });
  });
}

std::expected<void, Error> PostgresStore::hardDeleteCan(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<void, Error> {
    return pg::inTransaction(c, [&](pg::Connection& t) -> std::expected<void, Error> {
      auto gone = t.run(sql::kRecordGone, pg::Params().add(id).add(sql::kGoneDeleted).add(now()));
      if (!gone) return std::unexpected(gone.error());
      for (const char* stmt : {sql::kHardDeleteCanItems, sql::kHardDeleteCan}) {
        if (auto r = t.run(stmt, pg::Params().add(id)); !r) return std::unexpected(r.error());
      }
      return {};
    });
  });
}

std::expected<std::vector<PasteRow>, Error> PostgresStore::ListCanItems(std::string_view canID) {
  return withViews(views_, [&] {
    return withConnection([&](pg::Connection& c) -> std::expected<std::vector<PasteRow>, Error> {
      auto r = c.run(listCanItems(), pg::Params().add(canID));
      if (!r) return std::unexpected(r.error());
      std::vector<PasteRow> items;
      for (int i = 0; i < r->rows(); ++i) {
        PasteRow row = pasteColumns(*r, i, false);
        row.Size = r->int64(i, static_cast<int>(columns::sharedPasteColumns(false).size()));
        items.push_back(std::move(row));
      }
      return items;
    });
  });
}

std::expected<void, Error> PostgresStore::sweepJob(
    SweepTurn turn, const std::function<std::expected<void, Error>(const SweepExec&)>& f) {
  return write([&](pg::Connection& c) -> std::expected<void, Error> {
    auto execOn = [](pg::Connection& on) {
      return
          [&on](const char* sql, std::span<const int64_t> values) -> std::expected<int64_t, Error> {
            pg::Params params;
            for (int64_t v : values) params.add(v);
            auto r = on.run(sql, params);
            if (!r) return std::unexpected(r.error());
            return r->affected();
          };
    };
    if (turn == SweepTurn::kNone) return f(execOn(c));
    return pg::inTransaction(c, [&](pg::Connection& tx) -> std::expected<void, Error> {
      if (turn == SweepTurn::kWait) {
        if (auto lock = tx.run(kSweepLock); !lock) return std::unexpected(lock.error());
      } else {
        auto mine = trySweepLock(tx);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) return {};
      }
      return f(execOn(tx));
    });
  });
}

std::expected<std::string, Error> PostgresStore::sharedSetting(std::string_view name,
                                                               std::string_view fresh) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::string, Error> {
    // The first process to store a value wins; the others read the winner's back.
    if (auto put = c.run(kPutSetting, pg::Params().add(name).add(fresh)); !put) {
      return std::unexpected(put.error());
    }
    auto got = c.run(kGetSetting, pg::Params().add(name));
    if (!got) return std::unexpected(got.error());
    if (got->rows() != 1) return std::unexpected(Error::database("setting not stored"));
    return got->text(0, 0);
  });
}

std::expected<std::optional<std::string>, Error> PostgresStore::readSharedSetting(
    std::string_view name) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<std::string>, Error> {
    auto got = c.run(kGetSetting, pg::Params().add(name));
    if (!got) return std::unexpected(got.error());
    if (got->rows() != 1) return std::nullopt;
    return got->text(0, 0);
  });
}

std::expected<void, Error> PostgresStore::replaceSharedSetting(std::string_view name,
                                                               std::string_view keptAs,
                                                               std::string_view fresh) {
  return withConnection([&](pg::Connection& c) -> std::expected<void, Error> {
    auto put = c.run(kReplaceSetting, pg::Params().add(name).add(keptAs).add(fresh));
    if (!put) return std::unexpected(put.error());
    return {};
  });
}

std::expected<void, Error> PostgresStore::ping() {
  return withConnection([](pg::Connection& c) -> std::expected<void, Error> {
    static constexpr const char* kPing = "SELECT 1 FROM pastes LIMIT 1";
    auto r = c.run(kPing);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<int64_t, Error> PostgresStore::databaseBytes() {
  return withConnection([](pg::Connection& c) -> std::expected<int64_t, Error> {
    auto r = c.run("SELECT pg_database_size(current_database())");
    if (!r) return std::unexpected(r.error());
    return r->int64(0, 0);
  });
}

WriterHealth PostgresStore::writerHealth() {
  WriterHealth h;
  h.running = viewsRunning_.load(std::memory_order_relaxed);
  return h;
}

void PostgresStore::viewsDue() {
  {
    MutexLock lock(viewsMu_);
    if (!viewsDueAt_) viewsDueAt_ = std::chrono::steady_clock::now() + kViewsDelay;
  }
  viewsCv_.notify_one();
}

void PostgresStore::viewsLoop() {
  while (true) {
    {
      MutexLock lock(viewsMu_);
      while (!viewsStopping_) {
        if (!viewsDueAt_) {
          lock.wait(viewsCv_);
        } else if (lock.waitUntil(viewsCv_, *viewsDueAt_) == std::cv_status::timeout) {
          break;
        }
      }
      // A stop writes those still counted.
      const bool due = viewsDueAt_.has_value();
      viewsDueAt_.reset();
      if (viewsStopping_ && !due) return;
    }
    flushViews();
  }
}

void PostgresStore::flushViews() {
  const auto taken = views_.take();
  if (taken.empty()) return;
  auto conn = acquire(Use::kWrite);
  if (!conn) {
    views_.settle(false, nullptr);
    views_.reportFailed("storage failure: views not counted: " + conn.error().message);
    return;
  }
  pg::Connection& c = **conn;
  bool committed = false;
  if (auto begin = c.exec("BEGIN"); !begin) {
    views_.settle(false, nullptr);
    views_.reportFailed("storage failure: views not counted: " + begin.error().message);
  } else {
    bool ok = true;
    for (const auto& [id, n] : taken) {
      if (auto r = c.run(sql::kAddViews, pg::Params().add(n).add(id)); !r) {
        views_.reportFailed("storage failure: views not counted: " + r.error().message);
        ok = false;
        break;
      }
    }
    // Readers that add views in memory wait while the commit lands (see withViews); the
    // updates before it are invisible to them until then.
    views_.landing();
    if (ok) committed = c.exec("COMMIT").has_value();
    if (!committed && c.inTransaction()) (void)c.exec("ROLLBACK");
    views_.settle(committed, nullptr);
    views_.landed();
  }
  release(std::move(*conn), Use::kWrite);
}

void PostgresStore::stopViews() {
  {
    MutexLock lock(viewsMu_);
    viewsStopping_ = true;
  }
  viewsCv_.notify_all();
  if (viewsThread_.joinable()) viewsThread_.join();
}

std::expected<void, Error> PostgresStore::close() {
  sweep_.stop();
  stopViews();
  MutexLock lock(poolMu_);
  open_ -= idle_.size();
  idle_.clear();
  return {};
}

std::expected<std::vector<OperatorPaste>, Error> PostgresStore::operatorList(int64_t limit) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::vector<OperatorPaste>, Error> {
    auto r = c.run(operatorListSql(), pg::Params().add(limit));
    if (!r) return std::unexpected(r.error());
    const int bytes = static_cast<int>(columns::sharedPasteColumns(false).size());
    std::vector<OperatorPaste> out;
    for (int i = 0; i < r->rows(); ++i) {
      out.push_back(operatorPaste(pasteColumns(*r, i, false), r->int64(i, bytes)));
    }
    return out;
  });
}

std::expected<std::optional<OperatorPaste>, Error> PostgresStore::operatorFindPaste(
    std::string_view idOrSlug, bool withContent) {
  return withConnection(
      [&](pg::Connection& c) -> std::expected<std::optional<OperatorPaste>, Error> {
        auto r =
            c.run(operatorFindPasteSql(), pg::Params().add(int64_t{withContent}).add(idOrSlug));
        if (!r) return std::unexpected(r.error());
        const int bytes = static_cast<int>(columns::sharedPasteColumns(false).size());
        // One row may match by id and another by custom slug; the id wins, as it does for
        // readers.
        std::optional<OperatorPaste> found;
        for (int i = 0; i < r->rows(); ++i) {
          OperatorPaste p = operatorPaste(pasteColumns(*r, i, false), r->int64(i, bytes));
          if (withContent) p.Content = r->text(i, bytes + 1);
          const bool byId = r->boolean(i, bytes + 2);
          found = std::move(p);
          if (byId) break;
        }
        return found;
      });
}

std::expected<std::optional<OperatorCan>, Error> PostgresStore::operatorFindCan(
    std::string_view id) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<OperatorCan>, Error> {
    auto r = c.run(kOperatorFindCan, pg::Params().add(id));
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return std::optional<OperatorCan>();
    OperatorCan can;
    can.ID = r->text(0, 0);
    can.Title = r->optText(0, 1);
    can.Visibility = r->text(0, 2);
    can.Protected = r->boolean(0, 3);
    can.CreatedAt = r->int64(0, 4);
    can.ExpiresAt = r->optInt64(0, 5);
    can.DeletedAt = r->optInt64(0, 6);
    auto items = c.run(operatorCanItemsSql(), pg::Params().add(id));
    if (!items) return std::unexpected(items.error());
    const int bytes = static_cast<int>(columns::sharedPasteColumns(false).size());
    for (int i = 0; i < items->rows(); ++i) {
      can.Items.push_back(operatorPaste(pasteColumns(*items, i, false), items->int64(i, bytes)));
    }
    return can;
  });
}

std::expected<std::optional<int64_t>, Error> PostgresStore::operatorRemoveCan(std::string_view id) {
  return write([&](pg::Connection& c) -> std::expected<std::optional<int64_t>, Error> {
    return pg::inTransaction(
        c, [&](pg::Connection& t) -> std::expected<std::optional<int64_t>, Error> {
          auto can = t.run(kOperatorRemoveCan, pg::Params().add(id));
          if (!can) return std::unexpected(can.error());
          if (can->affected() == 0) return std::optional<int64_t>();
          auto items = t.run(kOperatorRemoveCanItems, pg::Params().add(id));
          if (!items) return std::unexpected(items.error());
          return std::optional<int64_t>(items->affected());
        });
  });
}

}  // namespace vorlane
