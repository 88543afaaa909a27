// SqliteStore's API keys: small statements on the `api_keys` and `api_key_usage` tables. Reads
// run on pooled readers, so a key another process (the command line) adds or revokes is seen by
// the next read after its commit.
#include "storage/sqlite_store.h"

namespace vorlane {
namespace {

constexpr const char* kAddKey =
    "INSERT INTO api_keys (name, digest, created_at, rate_per_minute, quota_bytes, admin) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING";
constexpr const char* kKeyColumns =
    "name, digest, created_at, rate_per_minute, quota_bytes, admin, revoked_at, last_used_at";
constexpr const char* kRevokeKey =
    "UPDATE api_keys SET revoked_at = ? WHERE name = ? AND revoked_at IS NULL";
constexpr const char* kKeyUsed = "UPDATE api_keys SET last_used_at = ? WHERE name = ?";
// The conflict's update runs only while the sum stays within the quota; a first charge of the
// day is checked by the caller's bound on `bytes` (at most the quota).
constexpr const char* kChargeKey =
    "INSERT INTO api_key_usage (name, day, bytes) SELECT ?1, ?2, ?3 WHERE ?3 <= ?4 "
    "ON CONFLICT (name, day) DO UPDATE SET bytes = bytes + excluded.bytes "
    "WHERE api_key_usage.bytes + excluded.bytes <= ?4";

ApiKeyRow keyFrom(const db::Stmt& st) {
  ApiKeyRow k;
  k.Name = st.text(0);
  k.Digest = st.text(1);
  k.CreatedAt = st.int64(2);
  k.RatePerMinute = st.optInt64(3);
  k.QuotaBytes = st.optInt64(4);
  k.Admin = st.int64(5) != 0;
  k.RevokedAt = st.optInt64(6);
  k.LastUsedAt = st.optInt64(7);
  return k;
}

}  // namespace

std::expected<bool, Error> SqliteStore::addApiKey(const ApiKeyRow& key) {
  return writeStatement(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kAddKey);
    if (!st) return std::unexpected(st.error());
    st->bind(1, key.Name).bind(2, key.Digest).bind(3, key.CreatedAt);
    st->bind(4, key.RatePerMinute).bind(5, key.QuotaBytes).bind(6, int64_t{key.Admin ? 1 : 0});
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes() == 1;
  });
}

std::expected<std::vector<ApiKeyRow>, Error> SqliteStore::listApiKeys() {
  return read([&](db::Connection& c) -> std::expected<std::vector<ApiKeyRow>, Error> {
    // Static: the connection caches its statements by the text's address.
    static const std::string kSql =
        std::string("SELECT ") + kKeyColumns + " FROM api_keys ORDER BY name";
    auto st = c.prepare(kSql.c_str());
    if (!st) return std::unexpected(st.error());
    std::vector<ApiKeyRow> out;
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) out.push_back(keyFrom(*st));
    if (rc != SQLITE_DONE) return std::unexpected(c.error(rc));
    return out;
  });
}

std::expected<std::optional<ApiKeyRow>, Error> SqliteStore::findApiKey(std::string_view digest) {
  return read([&](db::Connection& c) -> std::expected<std::optional<ApiKeyRow>, Error> {
    static const std::string kSql =
        std::string("SELECT ") + kKeyColumns + " FROM api_keys WHERE digest = ?";
    auto st = c.prepare(kSql.c_str());
    if (!st) return std::unexpected(st.error());
    st->bind(1, digest);
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return keyFrom(*st);
  });
}

std::expected<bool, Error> SqliteStore::revokeApiKey(std::string_view name, int64_t at) {
  return writeStatement(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kRevokeKey);
    if (!st) return std::unexpected(st.error());
    st->bind(1, at).bind(2, name);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes() == 1;
  });
}

std::expected<void, Error> SqliteStore::markApiKeyUsed(std::string_view name, int64_t at) {
  return writeStatement(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(kKeyUsed);
    if (!st) return std::unexpected(st.error());
    st->bind(1, at).bind(2, name);
    return st->run();
  });
}

std::expected<bool, Error> SqliteStore::chargeApiKeyBytes(std::string_view name, int64_t day,
                                                          int64_t bytes, int64_t quota) {
  return writeStatement(ListingEffect::kNone, [&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kChargeKey);
    if (!st) return std::unexpected(st.error());
    st->bind(1, name).bind(2, day).bind(3, bytes).bind(4, quota);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes() == 1;
  });
}

}  // namespace vorlane
