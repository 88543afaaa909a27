#include "storage/moderation.h"

#include <openssl/sha.h>

#include <charconv>
#include <initializer_list>
#include <variant>

#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"
#include "text/hex.h"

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
  // Taking a paste down takes it out of the listing: every write counts as one that may change it.
  if (write) return file->write(ListingEffect::kMayChange, job);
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

constexpr const char* kTakedowns =
    "SELECT name, CAST(legal AS TEXT), notice, CAST(at AS TEXT) FROM takedowns";
constexpr const char* kTakeDown =
    "INSERT INTO takedowns (name, legal, notice, at) VALUES (?, ?, ?, ?) ON CONFLICT (name) DO "
    "UPDATE SET legal = excluded.legal, notice = excluded.notice, at = excluded.at";
// The listing leaves out what is no longer public; the content goes, the row stays.
constexpr const char* kClearPaste =
    "UPDATE pastes SET content = '', large_content = NULL, title = NULL, password_hash = NULL, "
    "visibility = 'unlisted' WHERE id = ?";
constexpr const char* kClearCan =
    "UPDATE paste_cans SET title = NULL, description = NULL, password_hash = NULL, "
    "visibility = 'unlisted' WHERE id = ?";
constexpr const char* kBlocked = "SELECT hash FROM blocked_hashes";
constexpr const char* kBlock =
    "INSERT INTO blocked_hashes (hash, label, at) VALUES (?, ?, ?) ON CONFLICT (hash) DO NOTHING";
constexpr const char* kUnblock = "DELETE FROM blocked_hashes WHERE hash = ?";

constexpr const char* kAddReport =
    "INSERT INTO reports (target, kind, reason, note, network, at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kReports =
    "SELECT CAST(r.at AS TEXT), r.target, r.kind, r.reason, r.note, r.network, "
    "CAST((SELECT COUNT(*) FROM reports x WHERE x.target = r.target) AS TEXT) "
    "FROM reports r ORDER BY r.id DESC LIMIT ?";

}  // namespace

std::expected<void, Error> addReport(Store& store, const Report& rep) {
  Value network = rep.Network ? Value(std::string_view(*rep.Network)) : Value();
  auto r = run(store, true, kAddReport, 0,
               {std::string_view(rep.Target), std::string_view(rep.Kind),
                std::string_view(rep.Reason), std::string_view(rep.Note), network, rep.At});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<Report>, Error> reports(Store& store, int64_t limit) {
  auto r = run(store, false, kReports, 7, {limit});
  if (!r) return std::unexpected(r.error());
  std::vector<Report> out;
  for (Row& row : r->rows) {
    out.push_back({number(row[0]), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""),
                   row[4].value_or(""), std::move(row[5]), number(row[6])});
  }
  return out;
}

std::string contentDigest(std::string_view content) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), d);
  return "sha256:" + text::hexLower({d, sizeof d});
}

std::expected<std::vector<Takedown>, Error> takedowns(Store& store) {
  auto r = run(store, false, kTakedowns, 4, {});
  if (!r) return std::unexpected(r.error());
  std::vector<Takedown> out;
  for (Row& row : r->rows) {
    out.push_back({row[0].value_or(""), number(row[1]) != 0, row[2].value_or(""), number(row[3])});
  }
  return out;
}

std::expected<std::optional<std::vector<std::string>>, Error> takeDown(
    Store& store, std::string_view idOrSlug, bool legal, std::string_view notice, int64_t now) {
  std::vector<OperatorPaste> pastes;
  std::vector<std::string> names;
  std::optional<std::string> canId;
  auto paste = store.operatorFindPaste(idOrSlug, true);
  if (!paste) return std::unexpected(paste.error());
  if (*paste) {
    names.push_back((*paste)->ID);
    if ((*paste)->CustomSlug) names.push_back(*(*paste)->CustomSlug);
    pastes.push_back(std::move(**paste));
  } else {
    auto can = store.operatorFindCan(idOrSlug);
    if (!can) return std::unexpected(can.error());
    if (!*can) return std::nullopt;
    canId = (*can)->ID;
    names.push_back((*can)->ID);
    for (const OperatorPaste& item : (*can)->Items) {
      auto full = store.operatorFindPaste(item.ID, true);
      if (!full) return std::unexpected(full.error());
      if (!*full) continue;
      names.push_back(item.ID);
      pastes.push_back(std::move(**full));
    }
  }
  for (const std::string& name : names) {
    auto r = run(store, true, kTakeDown, 0, {std::string_view(name), int64_t{legal}, notice, now});
    if (!r) return std::unexpected(r.error());
  }
  std::vector<std::string> digests;
  for (const OperatorPaste& p : pastes) {
    if (p.Content && !p.Content->empty()) digests.push_back(contentDigest(*p.Content));
    auto r = run(store, true, kClearPaste, 0, {std::string_view(p.ID)});
    if (!r) return std::unexpected(r.error());
  }
  if (canId) {
    auto r = run(store, true, kClearCan, 0, {std::string_view(*canId)});
    if (!r) return std::unexpected(r.error());
  }
  return digests;
}

std::expected<std::vector<std::string>, Error> blockedDigests(Store& store) {
  auto r = run(store, false, kBlocked, 1, {});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (Row& row : r->rows) out.push_back(row[0].value_or(""));
  return out;
}

std::expected<void, Error> blockDigest(Store& store, std::string_view digest,
                                       std::string_view label, int64_t now) {
  auto r = run(store, true, kBlock, 0, {digest, label, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<int64_t, Error> unblockDigest(Store& store, std::string_view digest) {
  auto r = run(store, true, kUnblock, 0, {digest});
  if (!r) return std::unexpected(r.error());
  return r->changed;
}

std::expected<std::string, Error> keptSetting(Store& store, std::string_view name,
                                              std::string_view fresh) {
  // Read first: a database opened read-only still gives a value stored before.
  if (auto got = run(store, false, kGetSetting, 1, {name});
      got && !got->rows.empty() && got->rows[0][0]) {
    return std::move(*got->rows[0][0]);
  }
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
  auto r =
      run(store, true, kAddBan, 0,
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
