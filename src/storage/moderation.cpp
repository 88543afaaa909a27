#include "storage/moderation.h"

#include <charconv>
#include <initializer_list>
#include <variant>

#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"

namespace vorlane::moderation {
namespace {

using Value = std::variant<std::monostate, int64_t, std::string_view>;
using Row = std::vector<std::optional<std::string>>;
struct Outcome {
  std::vector<Row> rows;
  int64_t changed = 0;
};

// Runs `sql` (static storage; `?` placeholders) with `params` on `store`'s engine, reading
// `columns` text columns of each row. A write runs as one write of the engine.
std::expected<Outcome, Error> run(Store& store, bool write, const char* sql, int columns,
                                  std::initializer_list<Value> params) {
  if (auto* pg = dynamic_cast<PostgresStore*>(&store)) {
    auto job = [&](pg::Connection& c) -> std::expected<Outcome, Error> {
      pg::Params ps;
      for (const Value& v : params) {
        if (const auto* i = std::get_if<int64_t>(&v)) {
          ps.add(*i);
        } else if (const auto* s = std::get_if<std::string_view>(&v)) {
          ps.add(*s);
        } else {
          ps.addNull();
        }
      }
      auto r = c.run(sql, ps);
      if (!r) return std::unexpected(r.error());
      Outcome out;
      out.changed = r->affected();
      for (int i = 0; i < r->rows(); ++i) {
        Row row;
        for (int col = 0; col < columns; ++col) row.push_back(r->optText(i, col));
        out.rows.push_back(std::move(row));
      }
      return out;
    };
    return pg->withConnection(write ? PostgresStore::Use::kWrite : PostgresStore::Use::kRead, job);
  }
  auto* file = dynamic_cast<SqliteStore*>(&store);
  if (file == nullptr) return std::unexpected(Error::internal("no engine for operators' records"));
  auto job = [&](db::Connection& c) -> std::expected<Outcome, Error> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int at = 0;
    for (const Value& v : params) {
      ++at;
      if (const auto* i = std::get_if<int64_t>(&v)) {
        st->bind(at, *i);
      } else if (const auto* s = std::get_if<std::string_view>(&v)) {
        st->bind(at, *s);
      } else {
        st->bind(at, std::optional<int64_t>());
      }
    }
    Outcome out;
    while (true) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
      Row row;
      for (int col = 0; col < columns; ++col) row.push_back(st->optText(col));
      out.rows.push_back(std::move(row));
    }
    out.changed = c.changes();
    return out;
  };
  if (write) return file->write(ListingEffect::kNone, job);
  return file->read(job);
}

int64_t number(const std::optional<std::string>& s) {
  int64_t v = 0;
  if (s) std::from_chars(s->data(), s->data() + s->size(), v);
  return v;
}
std::optional<int64_t> optNumber(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return number(s);
}

constexpr const char* kPutSetting =
    "INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE name = ?";
constexpr const char* kAddBan =
    "INSERT INTO bans (network, label, created_at, expires_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (network) DO UPDATE SET label = excluded.label, created_at = "
    "excluded.created_at, expires_at = excluded.expires_at";
constexpr const char* kRemoveBan = "DELETE FROM bans WHERE network = ? OR label = ?";
constexpr const char* kBans =
    "SELECT network, label, CAST(created_at AS TEXT), CAST(expires_at AS TEXT) FROM bans "
    "WHERE expires_at IS NULL OR expires_at > ? ORDER BY created_at DESC, network";
constexpr const char* kPasteCreator =
    "SELECT creator_network, CASE WHEN id = ? THEN '1' ELSE '0' END FROM pastes "
    "WHERE id = ? OR custom_slug = ?";
constexpr const char* kCanCreator = "SELECT creator_network FROM paste_cans WHERE id = ?";
constexpr const char* kAudit =
    "INSERT INTO audit (at, who, action, target, detail) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kAuditTrail =
    "SELECT CAST(at AS TEXT), who, action, target, detail FROM audit ORDER BY id DESC LIMIT ?";

}  // namespace

std::expected<std::string, Error> keptSetting(Store& store, std::string_view name,
                                              std::string_view fresh) {
  if (auto put = run(store, true, kPutSetting, 0, {name, fresh}); !put) {
    return std::unexpected(put.error());
  }
  auto got = run(store, false, kGetSetting, 1, {name});
  if (!got) return std::unexpected(got.error());
  if (got->rows.empty() || !got->rows[0][0]) {
    return std::unexpected(Error::database("setting " + std::string(name) + " is missing"));
  }
  return std::move(*got->rows[0][0]);
}

std::expected<void, Error> addBan(Store& store, const Ban& ban) {
  Value expires = ban.ExpiresAt ? Value(*ban.ExpiresAt) : Value();
  auto r = run(store, true, kAddBan, 0,
               {std::string_view(ban.Network), std::string_view(ban.Label), ban.CreatedAt, expires});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<int64_t, Error> removeBan(Store& store, std::string_view networkOrLabel) {
  auto r = run(store, true, kRemoveBan, 0, {networkOrLabel, networkOrLabel});
  if (!r) return std::unexpected(r.error());
  return r->changed;
}

std::expected<std::vector<Ban>, Error> bans(Store& store, int64_t now) {
  auto r = run(store, false, kBans, 4, {now});
  if (!r) return std::unexpected(r.error());
  std::vector<Ban> out;
  for (Row& row : r->rows) {
    out.push_back({row[0].value_or(""), row[1].value_or(""), number(row[2]), optNumber(row[3])});
  }
  return out;
}

std::expected<std::optional<std::string>, Error> creatorOf(Store& store,
                                                           std::string_view idOrSlug) {
  auto pastes = run(store, false, kPasteCreator, 2, {idOrSlug, idOrSlug, idOrSlug});
  if (!pastes) return std::unexpected(pastes.error());
  if (!pastes->rows.empty()) {
    // The id wins over another row's custom slug, as it does for readers.
    for (Row& row : pastes->rows) {
      if (row[1] == "1") {
        return std::move(row[0]);
      }
    }
    return std::move(pastes->rows[0][0]);
  }
  auto cans = run(store, false, kCanCreator, 1, {idOrSlug});
  if (!cans) return std::unexpected(cans.error());
  if (cans->rows.empty()) return std::nullopt;
  return std::move(cans->rows[0][0]);
}

std::expected<void, Error> audit(Store& store, const AuditEntry& e) {
  auto r = run(store, true, kAudit, 0,
               {e.At, std::string_view(e.Who), std::string_view(e.Action),
                std::string_view(e.Target), std::string_view(e.Detail)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<AuditEntry>, Error> auditTrail(Store& store, int64_t limit) {
  auto r = run(store, false, kAuditTrail, 5, {limit});
  if (!r) return std::unexpected(r.error());
  std::vector<AuditEntry> out;
  for (Row& row : r->rows) {
    out.push_back({number(row[0]), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""),
                   row[4].value_or("")});
  }
  return out;
}

}  // namespace vorlane::moderation
