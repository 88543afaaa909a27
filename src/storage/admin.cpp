#include "storage/admin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "storage/columns.h"
#include "storage/schema.h"
#include "storage/store_parts.h"

namespace vorlane::admin {
namespace {

// Pages copied per backup step. The snapshot is fixed for the whole copy, so the step size
// bounds only how long each call runs between checks of the result, not what writers wait for.
constexpr int kPagesPerStep = 1024;

constexpr const char* kBeginRead = "BEGIN";
constexpr const char* kEndRead = "COMMIT";
constexpr const char* kCountPastes = "SELECT COUNT(*) FROM pastes";
constexpr const char* kCountCans = "SELECT COUNT(*) FROM paste_cans";
constexpr const char* kIntegrity = "PRAGMA integrity_check";
constexpr const char* kQuickCheck = "PRAGMA quick_check";

// The statements that read pastes as PasteInfo: the columns paste queries share (columns.h),
// then the content's size in bytes (a text's LENGTH counts characters). `large` is the column that
// holds a can item written in steps: NULL in files of a layout from before that column, which no
// server has opened since.
struct PasteStatements {
  std::string listRecent;
  std::string findPaste;
  std::string canItems;
};

const PasteStatements& pasteStatements(bool hasLarge) {
  static const auto kMake = [](std::string_view large) {
    const std::string info = columns::pasteSelect(false, "") +
                             fmt::format(", LENGTH(CAST(COALESCE({}, content) AS BLOB))", large);
    return PasteStatements{
        // Sorting picks the rows first, so that only the rows listed have their content's size
        // read.
        "SELECT " + info +
            " FROM pastes WHERE rowid IN (SELECT rowid FROM pastes ORDER BY created_at DESC, "
            "rowid DESC LIMIT ?) ORDER BY created_at DESC, rowid DESC",
        "SELECT " + info +
            fmt::format(", CASE WHEN ? THEN COALESCE({}, content) END, id = ? ", large) +
            "FROM pastes WHERE id = ? OR custom_slug = ?",
        "SELECT " + info + " FROM pastes WHERE can_id = ? ORDER BY rowid"};
  };
  static const PasteStatements kCurrent = kMake("large_content");
  static const PasteStatements kOld = kMake("NULL");
  return hasLarge ? kCurrent : kOld;
}

constexpr const char* kHasLargeContent =
    "SELECT COUNT(*) FROM pragma_table_info('pastes') WHERE name = 'large_content'";
constexpr const char* kTableCount = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'";

constexpr const char* kFindCan =
    "SELECT id, title, visibility, password_hash IS NOT NULL, created_at, expires_at, deleted_at "
    "FROM paste_cans WHERE id = ?";
constexpr const char* kDeleteCan = "DELETE FROM paste_cans WHERE id = ?";
constexpr const char* kDeleteCanItems = "DELETE FROM pastes WHERE can_id = ?";

// Where the columns after the shared ones start.
int infoColumns() { return static_cast<int>(columns::sharedPasteColumns(false).size()) + 1; }

PasteInfo readInfo(const db::Stmt& st) {
  PasteRow r;
  const auto& shared = columns::sharedPasteColumns(false);
  columns::decode<PasteRow>(st, 0, shared, r);
  return operatorPaste(std::move(r), st.int64(static_cast<int>(shared.size())));
}

std::expected<int64_t, Error> countOf(db::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  int rc = st->step();
  if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
  return st->int64(0);
}

Error systemError(std::string_view what, const std::string& path) {
  return Error::internal(fmt::format("{}: {}: {}", path, what, std::strerror(errno)));
}

// Makes the finished copy at `from` durable and puts it at `to`; removes `from` on failure.
std::expected<void, Error> install(const std::string& from, const std::string& to, bool overwrite) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    Error e = systemError("sync", from);
    if (fd >= 0) ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  // link() fails on an existing name, so a file that appeared meanwhile is never replaced.
  if (overwrite ? ::rename(from.c_str(), to.c_str()) != 0 : ::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return std::unexpected(Error::invalid(to + ": file exists"));
    return std::unexpected(systemError(overwrite ? "rename" : "link", to));
  }
  if (!overwrite) ::unlink(from.c_str());
  // The new name is durable once its directory is.
  auto dir = std::filesystem::path(to).parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Whether `a` and `b` name one file, existing (same inode) or not yet (same absolute path).
bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  std::error_code eca, ecb;
  auto ca = std::filesystem::weakly_canonical(a, eca);
  auto cb = std::filesystem::weakly_canonical(b, ecb);
  return !eca && !ecb && !ca.empty() && ca == cb;
}

struct BackupCloser {
  void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};

// Copies `src` into the empty database file `path`.
std::expected<BackupSummary, Error> copyInto(db::Connection& src, const std::string& path) {
  sqlite3* dest = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> destOwner(dest, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::unexpected(db::sqliteError(dest, rc));

  // The read transaction fixes the snapshot: each backup step then reads from it instead of
  // opening a new one, which would see newer commits and start the copy over.
  if (auto r = src.execCached(kBeginRead); !r) return std::unexpected(r.error());
  BackupSummary sum;
  auto copied = [&]() -> std::expected<void, Error> {
    auto pastes = countOf(src, kCountPastes);
    if (!pastes) return std::unexpected(pastes.error());
    auto cans = countOf(src, kCountCans);
    if (!cans) return std::unexpected(cans.error());
    sum.pastes = *pastes;
    sum.cans = *cans;
    std::unique_ptr<sqlite3_backup, BackupCloser> b(
        sqlite3_backup_init(dest, "main", src.raw(), "main"));
    if (!b) return std::unexpected(db::sqliteError(dest, sqlite3_errcode(dest)));
    int step;
    while ((step = sqlite3_backup_step(b.get(), kPagesPerStep)) == SQLITE_OK) {
    }
    if (step != SQLITE_DONE) return std::unexpected(db::sqliteError(dest, step));
    sum.pages = sqlite3_backup_pagecount(b.get());
    int fin = sqlite3_backup_finish(b.release());
    if (fin != SQLITE_OK) return std::unexpected(db::sqliteError(dest, fin));
    return {};
  }();
  (void)src.execCached(kEndRead);
  if (!copied) return std::unexpected(copied.error());

  auto st = src.prepare("PRAGMA page_size");
  if (st && st->step() == SQLITE_ROW) sum.pageSize = st->int64(0);
  return sum;
}

}  // namespace

std::expected<std::unique_ptr<db::Connection>, Error> openExisting(const std::string& path,
                                                                   bool requireSchema) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(Error::invalid(path + ": no such database file"));
  }
  auto c = db::Connection::open(path, db::Connection::Mode::kReadOnly);
  if (!c) return std::unexpected(Error::database(path + ": " + c.error().message));
  if (requireSchema) {
    // A file of any layout this service has written is read as it is: upgrading it is a
    // server's start, which a read-only look must not stand in for.
    auto version = SqliteStore::storedVersion(**c);
    if (!version) return std::unexpected(Error::database(path + ": " + version.error().message));
    if (*version > schema::kVersion) {
      return std::unexpected(Error::invalid(path + ": " + schema::tooNewMessage(*version)));
    }
    if (*version == 0) {
      auto tables = countOf(**c, kTableCount);
      if (!tables) return std::unexpected(Error::database(path + ": " + tables.error().message));
      if (*tables == 0) {
        return std::unexpected(Error::invalid(
            path + ": an empty database, which no server has opened yet: it holds no pastes"));
      }
      return std::unexpected(Error::invalid(path + ": not a vorlane database"));
    }
  }
  return std::move(*c);
}

std::expected<BackupSummary, Error> backup(db::Connection& src, const std::string& dest,
                                           bool overwrite) {
  std::error_code ec;
  // Replacing the database, or one of the files beside it that belong to it, under a running
  // server would pair its log with the wrong file.
  const char* name = sqlite3_db_filename(src.raw(), "main");
  const std::string srcPath = name != nullptr ? name : "";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (samePath(srcPath + suffix, dest)) {
      return std::unexpected(Error::invalid(dest + ": is the database's own file"));
    }
  }
  if (!overwrite && std::filesystem::exists(dest, ec)) {
    return std::unexpected(Error::invalid(dest + ": file exists"));
  }
  // The temporary file sits beside the destination so that putting it in place is a rename on
  // one file system.
  std::string tmp = dest + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(systemError("create", dest));
  ::close(fd);
  auto removeTemp = [&] {
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-journal").c_str());
  };

  auto sum = copyInto(src, tmp);
  if (!sum) {
    removeTemp();
    return sum;
  }
  if (auto r = install(tmp, dest, overwrite); !r) {
    removeTemp();
    return std::unexpected(r.error());
  }
  return sum;
}

std::vector<std::string> integrityCheck(db::Connection& c, bool quick) {
  std::vector<std::string> lines;
  auto st = c.prepare(quick ? kQuickCheck : kIntegrity);
  if (!st) return {st.error().message};
  while (true) {
    int rc = st->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      lines.push_back(c.error(rc).message);
      break;
    }
    lines.push_back(st->text(0));
  }
  if (lines.empty()) lines.push_back("the check gave no result");
  return lines;
}

std::expected<std::vector<PasteInfo>, Error> listRecent(db::Connection& c, int64_t limit) {
  auto large = countOf(c, kHasLargeContent);
  if (!large) return std::unexpected(large.error());
  auto st = c.prepare(pasteStatements(*large != 0).listRecent.c_str());
  if (!st) return std::unexpected(st.error());
  st->bind(1, limit);
  std::vector<PasteInfo> out;
  while (true) {
    int rc = st->step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    out.push_back(readInfo(*st));
  }
}

std::expected<std::optional<PasteInfo>, Error> findPaste(db::Connection& c,
                                                         std::string_view idOrSlug,
                                                         bool withContent) {
  auto large = countOf(c, kHasLargeContent);
  if (!large) return std::unexpected(large.error());
  auto st = c.prepare(pasteStatements(*large != 0).findPaste.c_str());
  if (!st) return std::unexpected(st.error());
  st->bind(1, int64_t{withContent}).bind(2, idOrSlug).bind(3, idOrSlug).bind(4, idOrSlug);
  // One row may match by id and another by custom slug; the id wins, as it does for readers.
  std::optional<PasteInfo> found;
  while (true) {
    int rc = st->step();
    if (rc == SQLITE_DONE) return found;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    PasteInfo p = readInfo(*st);
    if (withContent) p.Content = st->text(infoColumns());
    bool byId = st->int64(infoColumns() + 1) != 0;
    found = std::move(p);
    if (byId) return found;
  }
}

std::expected<std::optional<CanInfo>, Error> findCan(db::Connection& c, std::string_view id) {
  auto st = c.prepare(kFindCan);
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  int rc = st->step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
  CanInfo can;
  can.ID = st->text(0);
  can.Title = st->optText(1);
  can.Visibility = st->text(2);
  can.Protected = st->int64(3) != 0;
  can.CreatedAt = st->int64(4);
  can.ExpiresAt = st->optInt64(5);
  can.DeletedAt = st->optInt64(6);
  st->reset();

  auto large = countOf(c, kHasLargeContent);
  if (!large) return std::unexpected(large.error());
  auto items = c.prepare(pasteStatements(*large != 0).canItems.c_str());
  if (!items) return std::unexpected(items.error());
  items->bind(1, id);
  while (true) {
    rc = items->step();
    if (rc == SQLITE_DONE) return can;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    can.Items.push_back(readInfo(*items));
  }
}

std::expected<std::optional<int64_t>, Error> deleteCan(SqliteStore& store, std::string_view id) {
  return store.write([&](db::Connection& c) -> std::expected<std::optional<int64_t>, Error> {
    auto can = c.prepare(kDeleteCan);
    if (!can) return std::unexpected(can.error());
    can->bind(1, id);
    if (auto r = can->run(); !r) return std::unexpected(r.error());
    if (c.changes() == 0) return std::nullopt;
    auto items = c.prepare(kDeleteCanItems);
    if (!items) return std::unexpected(items.error());
    items->bind(1, id);
    if (auto r = items->run(); !r) return std::unexpected(r.error());
    return c.changes();
  });
}

}  // namespace vorlane::admin
