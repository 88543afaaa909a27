// Opening a store: the engine the database's name selects.
#include "storage/store.h"

#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"

namespace vorlane {
bool Store::isPostgresUrl(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::expected<std::unique_ptr<Store>, Error> Store::OpenStore(const std::string& db,
                                                              const Clock& clock,
                                                              StoreOptions options) {
  if (isPostgresUrl(db)) {
    auto s = PostgresStore::open(db, clock, options.connections);
    if (!s) return std::unexpected(s.error());
    (*s)->setCreatorRetention(options.creatorRetention);
    return std::unique_ptr<Store>(std::move(*s));
  }
  auto s = SqliteStore::open(db, clock);
  if (!s) return std::unexpected(s.error());
  (*s)->setCreatorRetention(options.creatorRetention);
  return std::unique_ptr<Store>(std::move(*s));
}

}  // namespace vorlane
