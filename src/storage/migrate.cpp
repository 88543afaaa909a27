#include "storage/migrate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "storage/columns.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"

namespace vorlane {
namespace {

// A column's value as either engine stores it: NULL, an integer, or text (bytes, for content).
using Value = std::variant<std::monostate, int64_t, std::string>;
using Row = std::vector<Value>;

// Rows per committed batch: bounded so that a batch of the largest pastes stays in memory.
constexpr int64_t kBatch = 32;

enum class Table { kPastes, kCans };

// Every column of each table that a row struct holds (columns.h), in the schema's order, the id
// first; a can item written in steps on SQLite holds its content in large_content, and the copy
// holds it in content like every other row. Which ones hold integers, by position.
struct Statements {
  std::string after;
  std::string insert;
  std::string find;
};
struct Layout {
  Statements sqlitePastes, sqliteCans, postgresPastes, postgresCans;
  std::vector<bool> pasteInts, canInts;
  size_t viewCount = 0;  // may have grown in a target a server used meanwhile
};

template <class Row>
std::string placeholders(std::span<const columns::Column<Row>> cols, bool numbered) {
  std::string out;
  int n = 0;
  for (const auto& c : cols) {
    if (std::holds_alternative<std::monostate>(c.member)) continue;
    ++n;
    out += (n > 1 ? ", " : "") + (numbered ? fmt::format("${}", n) : std::string("?"));
  }
  return out;
}

template <class Row>
std::vector<bool> integers(std::span<const columns::Column<Row>> cols) {
  std::vector<bool> out;
  for (const auto& c : cols) {
    if (!std::holds_alternative<std::monostate>(c.member)) out.push_back(c.integer());
  }
  return out;
}

const Layout& layout() {
  static const Layout kLayout = [] {
    const auto pastes = columns::pastes();
    const auto cans = columns::cans();
    const std::string pasteNames = columns::copiedNames(pastes, false);
    const std::string pasteRead = columns::copiedNames(pastes, true);
    const std::string canNames = columns::copiedNames(cans, false);
    // A can still being written (or left half written by a crash) is not copied, nor its items.
    const std::string notPending =
        " AND (can_id IS NULL OR can_id NOT IN (SELECT id FROM paste_cans WHERE pending_at IS "
        "NOT NULL))";
    Layout out;
    out.sqlitePastes = {"SELECT rowid, " + pasteRead + " FROM pastes WHERE rowid > ?" + notPending +
                            " ORDER BY rowid LIMIT ?",
                        "INSERT OR IGNORE INTO pastes (" + pasteNames + ") VALUES (" +
                            placeholders(pastes, false) + ")",
                        "SELECT " + pasteRead + " FROM pastes WHERE id = ?"};
    // Cans are walked by id: their order carries no meaning.
    out.sqliteCans = {"SELECT 0, " + canNames +
                          " FROM paste_cans WHERE id > ? AND pending_at IS NULL ORDER BY id "
                          "LIMIT ?",
                      "INSERT OR IGNORE INTO paste_cans (" + canNames + ") VALUES (" +
                          placeholders(cans, false) + ")",
                      "SELECT " + canNames + " FROM paste_cans WHERE id = ?"};
    out.postgresPastes = {"SELECT rowid, " + pasteRead + " FROM pastes WHERE rowid > $1" +
                              notPending + " ORDER BY rowid LIMIT $2",
                          "INSERT INTO pastes (" + pasteNames + ") VALUES (" +
                              placeholders(pastes, true) + ") ON CONFLICT (id) DO NOTHING",
                          "SELECT " + pasteRead + " FROM pastes WHERE id = $1"};
    out.postgresCans = {"SELECT 0::bigint, " + canNames +
                            " FROM paste_cans WHERE id > $1 AND pending_at IS NULL ORDER BY id "
                            "LIMIT $2",
                        "INSERT INTO paste_cans (" + canNames + ") VALUES (" +
                            placeholders(cans, true) + ") ON CONFLICT (id) DO NOTHING",
                        "SELECT " + canNames + " FROM paste_cans WHERE id = $1"};
    out.pasteInts = integers(pastes);
    out.canInts = integers(cans);
    size_t k = 0;
    for (const auto& c : pastes) {
      if (std::holds_alternative<std::monostate>(c.member)) continue;
      if (std::string_view(c.name) == "view_count") out.viewCount = k;
      ++k;
    }
    return out;
  }();
  return kLayout;
}

const std::vector<bool>& intsOf(Table t) {
  return t == Table::kPastes ? layout().pasteInts : layout().canInts;
}

// Where a walk through a table stands: the last row number (pastes) or id (cans) read.
struct Cursor {
  // The queries ask for strictly greater keys, so a fresh cursor starts at the first row number
  // above 0 or the first non-empty id.
  int64_t rowid = 0;
  std::string id;
};

// One database, as the copy sees it.
class Side {
 public:
  virtual ~Side() = default;
  // The next rows after `at`, at most kBatch; `at` moves past them.
  virtual std::expected<std::vector<Row>, Error> next(Table t, Cursor& at) = 0;
  // Inserts each row unless its id is taken, in one transaction; which ones were inserted.
  virtual std::expected<std::vector<bool>, Error> insert(Table t, const std::vector<Row>& rows) = 0;
  virtual std::expected<std::optional<Row>, Error> find(Table t, const std::string& id) = 0;
};

class SqliteSide final : public Side {
 public:
  explicit SqliteSide(std::unique_ptr<SqliteStore> s) : s_(std::move(s)) {}
  ~SqliteSide() override { (void)s_->close(); }

  std::expected<std::vector<Row>, Error> next(Table t, Cursor& at) override {
    const Statements& q = t == Table::kPastes ? layout().sqlitePastes : layout().sqliteCans;
    return s_->read([&](db::Connection& c) -> std::expected<std::vector<Row>, Error> {
      auto st = c.prepare(q.after.c_str());
      if (!st) return std::unexpected(st.error());
      if (t == Table::kPastes) {
        st->bind(1, at.rowid);
      } else {
        st->bind(1, at.id);
      }
      st->bind(2, kBatch);
      std::vector<Row> rows;
      while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
        at.rowid = st->int64(0);
        rows.push_back(readRow(*st, 1, intsOf(t)));
        at.id = std::get<std::string>(rows.back()[0]);
      }
      return rows;
    });
  }

  std::expected<std::vector<bool>, Error> insert(Table t, const std::vector<Row>& rows) override {
    const Statements& q = t == Table::kPastes ? layout().sqlitePastes : layout().sqliteCans;
    return s_->write([&](db::Connection& c) -> std::expected<std::vector<bool>, Error> {
      std::vector<bool> inserted;
      for (const Row& row : rows) {
        auto st = c.prepare(q.insert.c_str());
        if (!st) return std::unexpected(st.error());
        for (size_t i = 0; i < row.size(); ++i) {
          const int at = static_cast<int>(i) + 1;
          if (const auto* n = std::get_if<int64_t>(&row[i])) {
            st->bind(at, *n);
          } else if (const auto* text = std::get_if<std::string>(&row[i])) {
            st->bind(at, *text);
          } else {
            st->bindNull(at);
          }
        }
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        inserted.push_back(c.changes() == 1);
      }
      return inserted;
    });
  }

  std::expected<std::optional<Row>, Error> find(Table t, const std::string& id) override {
    const Statements& q = t == Table::kPastes ? layout().sqlitePastes : layout().sqliteCans;
    return s_->read([&](db::Connection& c) -> std::expected<std::optional<Row>, Error> {
      auto st = c.prepare(q.find.c_str());
      if (!st) return std::unexpected(st.error());
      st->bind(1, id);
      int rc = st->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
      return readRow(*st, 0, intsOf(t));
    });
  }

 private:
  static Row readRow(const db::Stmt& st, int from, const std::vector<bool>& ints) {
    Row row;
    for (size_t i = 0; i < ints.size(); ++i) {
      const int col = from + static_cast<int>(i);
      if (st.isNull(col)) {
        row.emplace_back();
      } else if (ints[i]) {
        row.emplace_back(st.int64(col));
      } else {
        row.emplace_back(std::string(st.textView(col)));
      }
    }
    return row;
  }
  std::unique_ptr<SqliteStore> s_;
};

class PostgresSide final : public Side {
 public:
  explicit PostgresSide(std::unique_ptr<PostgresStore> s) : s_(std::move(s)) {}
  ~PostgresSide() override { (void)s_->close(); }

  std::expected<std::vector<Row>, Error> next(Table t, Cursor& at) override {
    const Statements& q = t == Table::kPastes ? layout().postgresPastes : layout().postgresCans;
    return s_->withConnection([&](pg::Connection& c) -> std::expected<std::vector<Row>, Error> {
      pg::Params params;
      if (t == Table::kPastes) {
        params.add(at.rowid);
      } else {
        params.add(at.id);
      }
      params.add(kBatch);
      auto r = c.run(q.after.c_str(), params);
      if (!r) return std::unexpected(r.error());
      std::vector<Row> rows;
      for (int i = 0; i < r->rows(); ++i) {
        at.rowid = r->int64(i, 0);
        rows.push_back(readRow(*r, i, 1, intsOf(t)));
        at.id = std::get<std::string>(rows.back()[0]);
      }
      return rows;
    });
  }

  std::expected<std::vector<bool>, Error> insert(Table t, const std::vector<Row>& rows) override {
    const Statements& q = t == Table::kPastes ? layout().postgresPastes : layout().postgresCans;
    return s_->withConnection([&](pg::Connection& c) -> std::expected<std::vector<bool>, Error> {
      return pg::inTransaction(c,
                               [&](pg::Connection& tx) -> std::expected<std::vector<bool>, Error> {
                                 std::vector<bool> inserted;
                                 for (const Row& row : rows) {
                                   pg::Params params;
                                   for (const Value& v : row) {
                                     if (const auto* n = std::get_if<int64_t>(&v)) {
                                       params.add(*n);
                                     } else if (const auto* text = std::get_if<std::string>(&v)) {
                                       params.add(*text);
                                     } else {
                                       params.addNull();
                                     }
                                   }
                                   auto r = tx.run(q.insert.c_str(), params);
                                   if (!r) return std::unexpected(r.error());
                                   inserted.push_back(r->affected() == 1);
                                 }
                                 return inserted;
                               });
    });
  }

  std::expected<std::optional<Row>, Error> find(Table t, const std::string& id) override {
    const Statements& q = t == Table::kPastes ? layout().postgresPastes : layout().postgresCans;
    return s_->withConnection([&](pg::Connection& c) -> std::expected<std::optional<Row>, Error> {
      auto r = c.run(q.find.c_str(), pg::Params().add(id));
      if (!r) return std::unexpected(r.error());
      if (r->rows() == 0) return std::nullopt;
      return readRow(*r, 0, 0, intsOf(t));
    });
  }

 private:
  static Row readRow(const pg::Result& r, int i, int from, const std::vector<bool>& ints) {
    Row row;
    for (size_t k = 0; k < ints.size(); ++k) {
      const int col = from + static_cast<int>(k);
      if (r.isNull(i, col)) {
        row.emplace_back();
      } else if (ints[k]) {
        row.emplace_back(r.int64(i, col));
      } else {
        row.emplace_back(r.text(i, col));
      }
    }
    return row;
  }
  std::unique_ptr<PostgresStore> s_;
};

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::unique_ptr<Side>, Error> openSide(const std::string& db, bool mustExist) {
  if (Store::isPostgresUrl(db)) {
    auto s = PostgresStore::open(db, systemClock());
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Side>(new PostgresSide(std::move(*s)));
  }
  if (mustExist && !isFile(db)) {
    return std::unexpected(Error::invalid(fmt::format("{}: no such database file", db)));
  }
  auto s = SqliteStore::open(db, systemClock());
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Side>(new SqliteSide(std::move(*s)));
}

// Copies one table; counts what was copied and what was found.
std::expected<void, Error> copyTable(Side& from, Side& to, Table t, int64_t& copied,
                                     int64_t& found) {
  Cursor at;
  while (true) {
    auto rows = from.next(t, at);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    auto inserted = to.insert(t, *rows);
    if (!inserted) return std::unexpected(inserted.error());
    for (size_t i = 0; i < rows->size(); ++i) {
      if ((*inserted)[i]) {
        ++copied;
        continue;
      }
      const Row& want = (*rows)[i];
      const std::string& id = std::get<std::string>(want[0]);
      auto have = to.find(t, id);
      if (!have) return std::unexpected(have.error());
      const char* what = t == Table::kPastes ? "paste" : "can";
      if (!*have) {
        return std::unexpected(Error::invalid(fmt::format(
            "{} {}: not copied: its custom slug is another row's in the target", what, id)));
      }
      for (size_t k = 0; k < want.size(); ++k) {
        if (t == Table::kPastes && k == layout().viewCount) continue;
        if ((**have)[k] != want[k]) {
          return std::unexpected(Error::invalid(
              fmt::format("{} {}: the target holds another row under its id", what, id)));
        }
      }
      ++found;
    }
  }
}

// Whether `a` and `b` name one database: the same URL, or two paths of one file (compared by
// device and inode, so "./x.db", a symbolic or a hard link to x.db all count as x.db). A path
// that names no file yet is no other path's file.
bool sameDatabase(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (Store::isPostgresUrl(a) || Store::isPostgresUrl(b)) return false;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::expected<MigrationCounts, Error> migrateDatabase(const std::string& source,
                                                      const std::string& target) {
  if (sameDatabase(source, target)) {
    return std::unexpected(Error::invalid("source and target are the same database"));
  }
  auto from = openSide(source, true);
  if (!from) return std::unexpected(from.error());
  auto to = openSide(target, false);
  if (!to) return std::unexpected(to.error());
  MigrationCounts n;
  // Cans first, so that no item stands in the target without its can.
  if (auto r = copyTable(**from, **to, Table::kCans, n.cansCopied, n.cansFound); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = copyTable(**from, **to, Table::kPastes, n.pastesCopied, n.pastesFound); !r) {
    return std::unexpected(r.error());
  }
  return n;
}

}  // namespace vorlane
