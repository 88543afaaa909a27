// Paste operations of the Store.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/deletion_token.h"
#include "storage/identifiers.h"
#include "storage/password.h"
#include "storage/store.h"
#include "text/duration.h"

namespace vorlane {
namespace {

constexpr const char* kInsertPaste =
    "INSERT INTO pastes (id, custom_slug, content, content_type, language, title, password_hash, "
    "expires_at, burn_after_read, visibility, created_at, deletion_token) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kSlugInPastes = "SELECT COUNT(*) FROM pastes WHERE custom_slug = ? OR id = ?";
constexpr const char* kSlugInCans = "SELECT COUNT(*) FROM paste_cans WHERE id = ?";

// An item of a can has no password of its own; it carries its can's, so that whatever path
// serves it asks for the can's password.
constexpr const char* kGetPaste =
    "SELECT p.id, p.custom_slug, p.content, p.content_type, p.language, p.title, "
    "COALESCE(p.password_hash, c.password_hash), p.expires_at, p.burn_after_read, p.visibility, "
    "p.can_id, p.created_at, p.deleted_at, p.view_count, p.deletion_token "
    "FROM pastes p LEFT JOIN paste_cans c ON p.can_id IS NOT NULL AND c.id = p.can_id "
    "WHERE (p.id = ? OR p.custom_slug = ?) AND p.deleted_at IS NULL";

constexpr const char* kIncrementViews =
    "UPDATE pastes SET view_count = view_count + 1 WHERE id = ?";
constexpr const char* kSoftDelete =
    "UPDATE pastes SET deleted_at=? WHERE id=? AND deleted_at IS NULL";
constexpr const char* kHardDelete = "DELETE FROM pastes WHERE id = ?";

constexpr const char* kListPublic =
    "SELECT id, custom_slug, content_type, language, title, visibility, created_at, view_count, "
    "LENGTH(content) FROM pastes "
    "WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL "
    "AND (expires_at IS NULL OR expires_at > ?) "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kCountPublic =
    "SELECT COUNT(*) FROM pastes WHERE visibility='public' AND deleted_at IS NULL AND can_id IS "
    "NULL AND (expires_at IS NULL OR expires_at > ?)";

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::expected<bool, Error> Store::SlugTaken(std::string_view slug) {
  return read([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kSlugInPastes);
    if (!st) return std::unexpected(st.error());
    st->bind(1, slug).bind(2, slug);
    int rc = st->step();
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    if (st->int64(0) > 0) return true;
    auto cans = c.prepare(kSlugInCans);
    if (!cans) return std::unexpected(cans.error());
    cans->bind(1, slug);
    rc = cans->step();
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return cans->int64(0) > 0;
  });
}

std::expected<Paste, Error> Store::CreatePaste(Paste p) {
  std::string id = genId_(6);
  const int64_t createdAt = now();

  std::optional<int64_t> expiresAt;
  if (nonEmpty(p.ExpiresIn)) {
    auto d = text::parseDuration(*p.ExpiresIn);
    if (!d) return std::unexpected(Error::invalid("invalid expires_in: " + d.error()));
    // Whole seconds, the fraction dropped toward zero.
    expiresAt = createdAt + *d / 1'000'000'000;
  }

  std::optional<std::string> passwordHash;
  if (nonEmpty(p.Password)) {
    auto h = hashPassword(*p.Password);
    if (!h) return std::unexpected(h.error());
    passwordHash = std::move(*h);
  }

  std::optional<std::string> customSlug;
  if (nonEmpty(p.CustomSlug)) {
    if (auto v = ValidateCustomSlug(*p.CustomSlug); !v) return std::unexpected(v.error());
    auto taken = SlugTaken(*p.CustomSlug);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(errSlugTaken);
    customSlug = p.CustomSlug;
  }

  std::string visibility = p.Visibility.empty() ? "public" : p.Visibility;
  if (visibility != "public" && visibility != "unlisted") {
    return std::unexpected(Error::invalid("visibility must be public or unlisted"));
  }

  const std::string_view contentType =
      p.ContentType.empty() ? std::string_view("text/plain") : std::string_view(p.ContentType);
  // The type is served as a header of raw answers; a control character in it would corrupt or
  // split that header.
  for (unsigned char c : contentType) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(Error::invalid("invalid content_type"));
    }
  }

  std::string token = genDeletionToken();
  auto digest = deletionTokenDigest(token);
  if (!digest) return std::unexpected(digest.error());

  std::optional<Error> insertErr;
  auto w = write([&](db::Connection& c) {
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
      auto st = c.prepare(kInsertPaste);
      if (!st) {
        insertErr = st.error();
        return false;
      }
      st->bind(1, id)
          .bind(2, customSlug)
          .bind(3, p.Content)
          .bind(4, contentType)
          .bind(5, p.Language)
          .bind(6, p.Title)
          .bind(7, passwordHash)
          .bind(8, expiresAt)
          .bind(9, int64_t{p.BurnAfterRead ? 1 : 0})
          .bind(10, visibility)
          .bind(11, createdAt)
          .bind(12, *digest);
      int rc = st->step();
      if (rc == SQLITE_DONE) {
        insertErr.reset();
        return true;
      }
      insertErr = c.error(rc);
      if (rc != SQLITE_CONSTRAINT_PRIMARYKEY) return false;
      id = genId_(6);
    }
    return false;
  });
  if (!w) return std::unexpected(w.error());
  if (insertErr) return std::unexpected(*insertErr);

  p.ID = std::move(id);
  p.CreatedAt = createdAt;
  p.ExpiresAt = expiresAt;
  p.Visibility = std::move(visibility);
  p.DeletionToken = std::move(token);
  return p;
}

PasteRow Store::readPasteColumns(const db::Stmt& st, bool withContent) {
  PasteRow r;
  r.ID = st.text(0);
  r.CustomSlug = st.optText(1);
  if (withContent) r.Content = st.text(2);
  const int k = withContent ? 3 : 2;
  r.ContentType = st.text(k);
  r.Language = st.optText(k + 1);
  r.Title = st.optText(k + 2);
  r.PasswordHash = st.optText(k + 3);
  r.ExpiresAt = st.optInt64(k + 4);
  r.BurnAfterRead = st.int64(k + 5) != 0;
  r.Visibility = st.text(k + 6);
  r.CanID = st.optText(k + 7);
  r.CreatedAt = st.int64(k + 8);
  r.DeletedAt = st.optInt64(k + 9);
  r.ViewCount = st.int64(k + 10);
  return r;
}

std::expected<std::optional<PasteRow>, Error> Store::GetPaste(std::string_view idOrSlug) {
  return read([&](db::Connection& c) -> std::expected<std::optional<PasteRow>, Error> {
    auto st = c.prepare(kGetPaste);
    if (!st) return std::unexpected(st.error());
    st->bind(1, idOrSlug).bind(2, idOrSlug);
    // At most two rows match: one by id, one by custom slug. A generated id can equal another
    // paste's custom slug; the id wins.
    std::optional<PasteRow> found;
    while (true) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
      bool byId = st->textView(0) == idOrSlug;
      if (found && !byId) continue;
      PasteRow r = readPasteColumns(*st, true);
      r.DeletionToken = st->optText(14);
      found = std::move(r);
      if (byId) break;
    }
    return found;
  });
}

void Store::IncrementViews(std::string_view id) {
  (void)write([&](db::Connection& c) {
    auto st = c.prepare(kIncrementViews);
    if (!st) return false;
    st->bind(1, id);
    return st->run().has_value();
  });
}

std::expected<void, Error> Store::SoftDelete(std::string_view id) {
  std::optional<Error> err;
  auto w = write([&](db::Connection& c) {
    auto st = c.prepare(kSoftDelete);
    if (!st) {
      err = st.error();
      return false;
    }
    st->bind(1, now()).bind(2, id);
    if (auto r = st->run(); !r) {
      err = r.error();
      return false;
    }
    return true;
  });
  if (!w) return std::unexpected(w.error());
  if (err) return std::unexpected(*err);
  return {};
}

void Store::maybeBurn(const PasteRow& row) {
  if (row.BurnAfterRead) (void)SoftDelete(row.ID);
}

std::expected<void, Error> Store::HardDelete(std::string_view id) {
  std::optional<Error> err;
  auto w = write([&](db::Connection& c) {
    auto st = c.prepare(kHardDelete);
    if (!st) {
      err = st.error();
      return false;
    }
    st->bind(1, id);
    if (auto r = st->run(); !r) {
      err = r.error();
      return false;
    }
    return true;
  });
  if (!w) return std::unexpected(w.error());
  if (err) return std::unexpected(*err);
  return {};
}

std::expected<Store::PublicPage, Error> Store::ListPublic(int64_t limit, int64_t offset) {
  return read([&](db::Connection& c) -> std::expected<PublicPage, Error> {
    PublicPage page;
    auto st = c.prepare(kListPublic);
    if (!st) return std::unexpected(st.error());
    st->bind(1, now()).bind(2, limit).bind(3, offset < 0 ? 0 : offset);
    while (true) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
      PasteRow r;
      r.ID = st->text(0);
      r.CustomSlug = st->optText(1);
      r.ContentType = st->text(2);
      r.Language = st->optText(3);
      r.Title = st->optText(4);
      r.Visibility = st->text(5);
      r.CreatedAt = st->int64(6);
      r.ViewCount = st->int64(7);
      r.Size = st->int64(8);
      page.rows.push_back(std::move(r));
    }
    st->reset();  // end the page's read so the count sees the latest commit
    std::lock_guard lock(countMu_);
    const int64_t second = now();
    const uint64_t generation = writeGeneration_.load(std::memory_order_acquire);
    if (second == countSecond_ && generation == countGeneration_) {
      page.total = countValue_;
      return page;
    }
    auto count = c.prepare(kCountPublic);
    if (count) {
      count->bind(1, second);
      if (count->step() == SQLITE_ROW) {
        page.total = count->int64(0);
        countSecond_ = second;
        countGeneration_ = generation;
        countValue_ = page.total;
      }
    }
    return page;
  });
}

}  // namespace vorlane
