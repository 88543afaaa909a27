// A thin RAII layer over libpq: connections, statements prepared once per connection, bound
// parameters and results, and the error text that reaches clients.
//
// Used by PostgresStore (and by migrate-db and the tests through it). A Connection and its
// results belong to one thread at a time; the store's pool hands connections out. Every value
// travels in binary form, so text and bytes are sent as they are (no escaping, no NUL needed at
// their end) and integers as 8 bytes: the schema's integer columns are all BIGINT, so the
// server infers int8 for every integer parameter.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vorlane::pg {

// The error of a failed call on `conn` whose result is `res` (may be null). Text: the server's
// primary message followed by " (SQLSTATE xxxxx)", or libpq's own message for a connection that
// failed. Kind: kUnavailable when the server cannot serve now (the connection is lost, the
// server is shutting down or out of resources: SQLSTATE classes 08, 53, 57 and 58), else
// kDatabase.
Error pgError(PGconn* conn, const PGresult* res);

// The parameters of one statement, numbered from $1 in the order they are added. Views are
// sent without a copy: the caller keeps them alive until the statement has run.
class Params {
 public:
  Params& add(std::string_view v);
  Params& add(const std::string& v) { return add(std::string_view(v)); }
  Params& add(const char* v) { return add(std::string_view(v)); }
  Params& add(int64_t v);
  Params& addNull();
  Params& add(const std::optional<std::string>& v) { return v ? add(*v) : addNull(); }
  Params& add(const std::optional<std::string_view>& v) { return v ? add(*v) : addNull(); }
  Params& add(const std::optional<int64_t>& v) { return v ? add(*v) : addNull(); }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::deque<std::array<char, 8>> ints_;  // stable storage of the integers sent
};

// The rows of a statement, in binary form.
class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }

  int rows() const { return PQntuples(r_); }
  // Rows the statement changed (INSERT, UPDATE, DELETE).
  int64_t affected() const;
  bool isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string_view view(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
  }
  std::string text(int row, int col) const { return std::string(view(row, col)); }
  std::optional<std::string> optText(int row, int col) const;
  // An integer column of 2, 4 or 8 bytes; 0 when NULL.
  int64_t int64(int row, int col) const;
  std::optional<int64_t> optInt64(int row, int col) const;
  bool boolean(int row, int col) const { return view(row, col) == std::string_view("\1", 1); }

 private:
  PGresult* r_;
};

class Connection {
 public:
  // Connects to `url` (any connection string libpq takes). Failure: kUnavailable with libpq's
  // message.
  static std::expected<std::unique_ptr<Connection>, Error> open(const std::string& url);
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql` with `params`, preparing it on this connection the first time. `sql` must be a
  // string with static storage: prepared statements are keyed by its address. Its parameters are
  // $1, $2, ... or SQLite's `?`, which are numbered in order (outside quoted literals).
  std::expected<Result, Error> run(const char* sql, const Params& params = {});
  // Runs one or more statements without parameters or results (transaction control, the schema).
  std::expected<void, Error> exec(const char* sql);
  // Runs `sql` with `params` unprepared, for statements built at run time (tests, migrate-db).
  std::expected<Result, Error> runOnce(const std::string& sql, const Params& params = {});
  // Whether the connection still works: false once the server or the network dropped it, after
  // which it must not go back to a pool.
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Inside an open transaction (also one that failed and awaits its ROLLBACK).
  bool inTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

 private:
  explicit Connection(PGconn* c) : conn_(c) {}
  std::expected<Result, Error> check(PGresult* r);
  PGconn* conn_;
  std::unordered_map<const char*, std::string> prepared_;  // sql -> statement name
};

// Runs `f(c)`, which returns std::expected<T, Error>, inside one transaction on `c`: committed
// when `f` succeeds and the commit does, rolled back otherwise. Failure: f's error or the
// commit's.
template <typename F>
auto inTransaction(Connection& c, F&& f) -> decltype(f(c)) {
  if (auto begin = c.exec("BEGIN"); !begin) return std::unexpected(begin.error());
  auto r = f(c);
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto commit = c.exec("COMMIT"); !commit) {
    if (c.inTransaction()) (void)c.exec("ROLLBACK");
    return std::unexpected(commit.error());
  }
  return r;
}

// `sql` with each `?` outside a quoted literal replaced by $1, $2, ... in order.
std::string numberedPlaceholders(std::string_view sql);

// `url` as it may be logged: a password, in the URL's user part or as a parameter, becomes
// "***".
std::string redactedUrl(std::string_view url);

}  // namespace vorlane::pg
