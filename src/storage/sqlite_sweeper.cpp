// The SQLite engine's side of the sweep (sweep.cpp): each sweep job is one job of the writer.
#include "storage/sqlite_store.h"

namespace vorlane {

std::expected<void, Error> SqliteStore::sweepJob(
    SweepTurn, const std::function<std::expected<void, Error>(const SweepExec&)>& f) {
  // One process writes the file at a time, so the turn is always this one's.
  return write([&](db::Connection& c) -> std::expected<void, Error> {
    const SweepExec exec = [&c](const char* sql,
                                std::span<const int64_t> params) -> std::expected<int64_t, Error> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(st.error());
      int at = 0;
      for (int64_t v : params) st->bind(++at, v);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      return c.changes();
    };
    return f(exec);
  });
}

}  // namespace vorlane
