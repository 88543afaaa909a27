// PostgresStore's API keys: single statements on the `api_keys` and `api_key_usage` tables that
// every process on the database shares.
#include "storage/postgres_store.h"

namespace vorlane {
namespace {

constexpr const char* kAddKey =
    "INSERT INTO api_keys (name, digest, created_at, rate_per_minute, quota_bytes, admin) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (name) DO NOTHING";
constexpr const char* kListKeys =
    "SELECT name, digest, created_at, rate_per_minute, quota_bytes, admin, revoked_at, "
    "last_used_at FROM api_keys ORDER BY name";
constexpr const char* kFindKey =
    "SELECT name, digest, created_at, rate_per_minute, quota_bytes, admin, revoked_at, "
    "last_used_at FROM api_keys WHERE digest = $1";
constexpr const char* kRevokeKey =
    "UPDATE api_keys SET revoked_at = $1 WHERE name = $2 AND revoked_at IS NULL";
constexpr const char* kKeyUsed = "UPDATE api_keys SET last_used_at = $1 WHERE name = $2";
// The row lock the conflict's update takes orders concurrent charges, and each sees the sum the
// one before it left.
constexpr const char* kChargeKey =
    "INSERT INTO api_key_usage (name, day, bytes) "
    "SELECT $1::text, $2::bigint, $3::bigint WHERE $3::bigint <= $4::bigint "
    "ON CONFLICT (name, day) DO UPDATE SET bytes = api_key_usage.bytes + excluded.bytes "
    "WHERE api_key_usage.bytes + excluded.bytes <= $4::bigint";

ApiKeyRow keyFrom(const pg::Result& r, int row) {
  ApiKeyRow k;
  k.Name = r.text(row, 0);
  k.Digest = r.text(row, 1);
  k.CreatedAt = r.int64(row, 2);
  k.RatePerMinute = r.optInt64(row, 3);
  k.QuotaBytes = r.optInt64(row, 4);
  k.Admin = r.int64(row, 5) != 0;
  k.RevokedAt = r.optInt64(row, 6);
  k.LastUsedAt = r.optInt64(row, 7);
  return k;
}

}  // namespace

std::expected<bool, Error> PostgresStore::addApiKey(const ApiKeyRow& key) {
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<bool, Error> {
    auto r = c.run(kAddKey, pg::Params()
                                .add(key.Name)
                                .add(key.Digest)
                                .add(key.CreatedAt)
                                .add(key.RatePerMinute)
                                .add(key.QuotaBytes)
                                .add(int64_t{key.Admin ? 1 : 0}));
    if (!r) return std::unexpected(r.error());
    return r->affected() == 1;
  });
}

std::expected<std::vector<ApiKeyRow>, Error> PostgresStore::listApiKeys() {
  return withConnection([&](pg::Connection& c) -> std::expected<std::vector<ApiKeyRow>, Error> {
    auto r = c.run(kListKeys);
    if (!r) return std::unexpected(r.error());
    std::vector<ApiKeyRow> out;
    for (int i = 0; i < r->rows(); ++i) out.push_back(keyFrom(*r, i));
    return out;
  });
}

std::expected<std::optional<ApiKeyRow>, Error> PostgresStore::findApiKey(std::string_view digest) {
  return withConnection([&](pg::Connection& c) -> std::expected<std::optional<ApiKeyRow>, Error> {
    auto r = c.run(kFindKey, pg::Params().add(digest));
    if (!r) return std::unexpected(r.error());
    if (r->rows() != 1) return std::nullopt;
    return keyFrom(*r, 0);
  });
}

std::expected<bool, Error> PostgresStore::revokeApiKey(std::string_view name, int64_t at) {
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<bool, Error> {
    auto r = c.run(kRevokeKey, pg::Params().add(at).add(name));
    if (!r) return std::unexpected(r.error());
    return r->affected() == 1;
  });
}

std::expected<void, Error> PostgresStore::markApiKeyUsed(std::string_view name, int64_t at) {
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<void, Error> {
    auto r = c.run(kKeyUsed, pg::Params().add(at).add(name));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<bool, Error> PostgresStore::chargeApiKeyBytes(std::string_view name, int64_t day,
                                                            int64_t bytes, int64_t quota) {
  return write(ListingEffect::kNone, [&](pg::Connection& c) -> std::expected<bool, Error> {
    auto r = c.run(kChargeKey, pg::Params().add(name).add(day).add(bytes).add(quota));
    if (!r) return std::unexpected(r.error());
    return r->affected() == 1;
  });
}

}  // namespace vorlane
