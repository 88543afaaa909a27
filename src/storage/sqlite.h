// A thin RAII layer over the SQLite C API: connections, cached prepared statements, and the
// error text that reaches clients.
//
// A Connection and its statements belong to one thread at a time (connections are opened in
// SQLite's multi-thread mode); the Store's pools hand them out. Nothing here is shared.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace vorlane::db {

// Whether the result code `rc` (primary or extended) says the engine itself cannot serve: the
// file is full, read-only, unreadable, corrupt or not a database, the lock stayed taken past the
// busy timeout, or memory ran out. None of these is caused by the statement's values, and the
// same statement may succeed later; a constraint or a schema error is not among them.
bool engineUnavailable(int rc);

// The error of a failed call. Text: "<short description of the code>: <message> (<extended
// code>)", without the message when it equals the description, and with " (SQLITE_BUSY)"
// appended for the busy code. Kind: kUnavailable when engineUnavailable(rc), else kDatabase.
Error sqliteError(sqlite3* db, int rc);

class Connection;

// A prepared statement borrowed from its connection's cache. Values bind to positions from 1;
// columns read from 0. The statement is reset and its bindings cleared when the handle dies.
class Stmt {
 public:
  Stmt(Connection* conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Text is bound without copying: the caller keeps it alive until the statement is done.
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bindNull(int i);
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, const std::optional<int64_t>& v);

  // SQLITE_ROW, SQLITE_DONE, or an error code (see Connection::error).
  int step();
  // Steps to the end; the error when a step fails.
  std::expected<void, Error> run();

  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const;
  // The column's text without a copy, valid until the next step or reset.
  std::string_view textView(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char*>(p),
                                           static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::optional<std::string> optText(int col) const;
  std::optional<int64_t> optInt64(int col) const;

  sqlite3_stmt* raw() const { return s_; }
  // Ends the statement's current run (and its read transaction) before the handle dies.
  void reset() { sqlite3_reset(s_); }

 private:
  Connection* conn_;
  sqlite3_stmt* s_;
};

class Connection {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // Opens `path` (created when missing in kReadWrite mode) with a 5000 ms busy timeout set
  // before any other statement.
  static std::expected<std::unique_ptr<Connection>, Error> open(const std::string& path, Mode mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The prepared statement for `sql`, from the cache when this connection has prepared it
  // before. `sql` must be a string with static storage: the cache is keyed by its address.
  std::expected<Stmt, Error> prepare(const char* sql);
  // Runs one or more statements without results.
  std::expected<void, Error> exec(const char* sql);
  // Runs the one statement `sql` (static storage, as for prepare) through the statement cache,
  // for statements run over and over such as a transaction's BEGIN, SAVEPOINT and COMMIT.
  std::expected<void, Error> execCached(const char* sql);
  Error error(int rc) const { return sqliteError(db_, rc); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// Byte lengths of the values of one column of `main.TABLE` by rowid, without reading them. Any
// SQL expression of the length (LENGTH(CAST(x AS BLOB))) makes the engine load the whole value,
// which for a large paste means reading megabytes to learn one number; a blob handle learns the
// length from the record header alone. One handle is moved from row to row. `table` and
// `column` must have static storage; the connection must outlive the sizer.
class BlobSizer {
 public:
  BlobSizer(Connection& c, const char* table, const char* column)
      : c_(c), table_(table), column_(column) {}
  ~BlobSizer() { sqlite3_blob_close(blob_); }
  BlobSizer(const BlobSizer&) = delete;
  BlobSizer& operator=(const BlobSizer&) = delete;

  std::expected<int64_t, Error> bytes(int64_t rowid) {
    int rc = blob_ == nullptr
                 ? sqlite3_blob_open(c_.raw(), "main", table_, column_, rowid, 0, &blob_)
                 : sqlite3_blob_reopen(blob_, rowid);
    if (rc != SQLITE_OK) return std::unexpected(c_.error(rc));
    return sqlite3_blob_bytes(blob_);
  }

 private:
  Connection& c_;
  const char* table_;
  const char* column_;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace vorlane::db
