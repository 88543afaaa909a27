#include "storage/sqlite.h"

#include <fmt/format.h>

namespace vorlane::db {

bool engineUnavailable(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

Error sqliteError(sqlite3* db, int rc) {
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection's last code can lag behind `rc` for calls that do not set it (e.g. open
  // failures without a handle); the code we were handed decides then.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  std::string desc = sqlite3_errstr(rc & 0xff);
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : desc;
  std::string busy = (rc & 0xff) == SQLITE_BUSY ? " (SQLITE_BUSY)" : "";
  Error e{engineUnavailable(rc) ? Error::Kind::kUnavailable : Error::Kind::kDatabase, ""};
  e.message = msg == desc ? fmt::format("{} ({}){}", desc, extended, busy)
                          : fmt::format("{}: {} ({}){}", desc, msg, extended, busy);
  return e;
}

Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bindNull(i);
}

Stmt& Stmt::bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bindNull(i); }

int Stmt::step() { return sqlite3_step(s_); }

std::expected<void, Error> Stmt::run() {
  while (true) {
    int rc = step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(conn_->error(rc));
  }
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Stmt::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& path,
                                                                   Mode mode) {
  sqlite3* db = nullptr;
  int flags =
      SQLITE_OPEN_NOMUTEX |
      (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  // The busy timeout comes first, so that every later statement on this connection waits for
  // the lock rather than failing at once.
  sqlite3_busy_timeout(db, 5000);
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

std::expected<Stmt, Error> Connection::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(this, it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  cache_.emplace(sql, s);
  return Stmt(this, s);
}

std::expected<void, Error> Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, Error> Connection::execCached(const char* sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

}  // namespace vorlane::db
