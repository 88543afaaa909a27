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

// Creates, looks up, lists and deletes pastes in SQLite, and keeps their view counts. A creation
// is checked and filled in by preparePaste before its INSERT goes through writeStatement; lookups
// and listings go through read. Views take a slower route: they gather in sharded maps in memory,
// applyViews turns them into updates, and settleViews lets them go once the outcome of the commit
// is known. Until then addViews adds them to rows read from the database. Sizes and the public
// total are cached, each with what is needed to notice that it has gone stale.
constexpr const char* kInsertPaste =
    "INSERT INTO pastes (id, custom_slug, content, content_type, language, title, password_hash, "
    "expires_at, burn_after_read, visibility, created_at, deletion_token) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// There is no test of deleted_at, so a soft-deleted paste still holds its id and slug. Ids count
// too, because lookups accept either in the same place.
constexpr const char* kSlugInPastes = "SELECT COUNT(*) FROM pastes WHERE custom_slug = ? OR id = ?";
constexpr const char* kSlugInCans = "SELECT COUNT(*) FROM paste_cans WHERE id = ?";

// An item of a can has neither a password nor an expiry of its own; it carries its can's, so that
// whatever path serves it asks for the can's password and ends with the can. An item of a deleted
// can is gone with it.
#define VORLANE_GET_PASTE(CONTENT)                                                        \
  "SELECT p.id, p.custom_slug, " CONTENT                                                  \
  ", p.content_type, p.language, p.title, "                                               \
  "COALESCE(p.password_hash, c.password_hash), COALESCE(p.expires_at, c.expires_at), "    \
  "p.burn_after_read, p.visibility, p.can_id, p.created_at, p.deleted_at, p.view_count, " \
  "p.deletion_token "                                                                     \
  "FROM pastes p LEFT JOIN paste_cans c ON p.can_id IS NOT NULL AND c.id = p.can_id "     \
  "WHERE (p.id = ? OR p.custom_slug = ?) AND p.deleted_at IS NULL AND c.deleted_at IS NULL"
constexpr const char* kGetPaste = VORLANE_GET_PASTE("p.content");
// The empty literal stands where the content would be, so both queries have the same column
// positions and one reader serves them.
constexpr const char* kGetPasteHead = VORLANE_GET_PASTE("''");
#undef VORLANE_GET_PASTE
// The content of the live paste a head was read for: the same id and creation time, so that a
// row deleted and created again under the id meanwhile is not taken for it.
constexpr const char* kGetContent =
    "SELECT content FROM pastes WHERE id = ? AND created_at = ? AND deleted_at IS NULL";

// Matches ids only: views counted under a custom slug update no row.
constexpr const char* kAddViews = "UPDATE pastes SET view_count = view_count + ? WHERE id = ?";
// A deleted paste keeps its row (and so its id and custom slug) until the purge, but nothing its
// author wrote: content, title and password hash go at once.
constexpr const char* kSoftDelete =
    "UPDATE pastes SET deleted_at=?, content='', title=NULL, password_hash=NULL "
    "WHERE id=? AND deleted_at IS NULL";
constexpr const char* kHardDelete = "DELETE FROM pastes WHERE id = ?";

// INDEXED BY makes the statement fail to prepare if the index is missing or cannot serve it,
// instead of falling back to a table scan. The rowid is selected for kCharCount, so that the size
// can be looked up without a search by id.
constexpr const char* kListPublic =
    "SELECT id, custom_slug, content_type, language, title, visibility, created_at, view_count, "
    "rowid FROM pastes INDEXED BY idx_pastes_listed "
    "WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL "
    "AND (expires_at IS NULL OR expires_at > ?) "
    "ORDER BY created_at DESC LIMIT ? OFFSET ?";
// A paste's size in characters, counted once: LENGTH reads the whole content.
constexpr const char* kCharCount = "SELECT LENGTH(content) FROM pastes WHERE rowid = ?";
// The conditions must stay the same as those of kListPublic, or the total would disagree with the
// pages.
constexpr const char* kCountPublic =
    "SELECT COUNT(*) FROM pastes INDEXED BY idx_pastes_listed WHERE visibility='public' AND "
    "deleted_at IS NULL AND can_id IS NULL AND (expires_at IS NULL OR expires_at > ?)";

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Asks the pastes first and the cans only if no paste holds the slug. The answer can be outdated
// by the time of an insert, so the insert must still be ready for a refusal.
std::expected<bool, Error> Store::SlugTaken(std::string_view slug) {
  return read([&](db::Connection& c) -> std::expected<bool, Error> {
    auto st = c.prepare(kSlugInPastes);
    if (!st) return std::unexpected(st.error());
    st->bind(1, slug).bind(2, slug);
    int rc = st->step();
    // COUNT gives one row even when nothing matches, so any other result here is a failure.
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

// The duration is in nanoseconds and the division drops the fraction: "1.9s" adds 1 second and
// "500ms" adds 0, which makes the paste expire in the second of its creation. A negative duration
// is accepted and gives a time in the past. Empty input means no expiry.
std::expected<std::optional<int64_t>, std::string> expiryFrom(std::string_view expiresIn,
                                                              int64_t createdAt) {
  if (expiresIn.empty()) return std::nullopt;
  auto d = text::parseDuration(expiresIn);
  if (!d) return std::unexpected(std::move(d.error()));
  return createdAt + *d / 1'000'000'000;
}

// The comparison is exact, so "Public" is refused. The views returned point at literals and not
// into the request, so they stay valid after it is gone.
std::expected<std::string_view, Error> storedVisibility(std::string_view requested) {
  if (requested.empty() || requested == "public") return "public";
  if (requested == "unlisted") return "unlisted";
  return std::unexpected(Error::invalid("visibility must be public or unlisted"));
}

// The order of the checks decides which error a request with several mistakes gets: expiry,
// password, slug, visibility, content type. The lookup is passed in, so this runs without a
// database, and it is called only for a slug that is well formed.
std::expected<PreparedPaste, Error> preparePaste(const Paste& p, int64_t now,
                                                 const SlugLookup& slugTaken) {
  PreparedPaste out;
  out.CreatedAt = now;

  auto expiresAt = expiryFrom(p.ExpiresIn.value_or(""), now);
  if (!expiresAt)
    return std::unexpected(Error::invalid("invalid expires_in: " + expiresAt.error()));
  out.ExpiresAt = *expiresAt;

  // An empty password counts as none, so no hash is stored for it.
  if (nonEmpty(p.Password)) {
    auto h = hashPassword(*p.Password);
    if (!h) return std::unexpected(h.error());
    out.PasswordHash = std::move(*h);
  }

  if (nonEmpty(p.CustomSlug)) {
    if (auto v = ValidateCustomSlug(*p.CustomSlug); !v) return std::unexpected(v.error());
    auto taken = slugTaken(*p.CustomSlug);
    if (!taken) return std::unexpected(taken.error());
    // This gives the friendly message in the usual case. If another request takes the slug after
    // this check, the insert fails with the database's own error.
    if (*taken) return std::unexpected(errSlugTaken);
    out.CustomSlug = p.CustomSlug;
  }

  auto visibility = storedVisibility(p.Visibility);
  if (!visibility) return std::unexpected(visibility.error());
  out.Visibility = *visibility;

  out.ContentType =
      p.ContentType.empty() ? std::string_view("text/plain") : std::string_view(p.ContentType);
  // The type is served as a header of raw answers; a control character in it would corrupt or
  // split that header.
  for (unsigned char c : out.ContentType) {
    // Tab is the one control character let through. The loop variable is unsigned so that bytes
    // from 0x80 up, as in UTF-8, do not turn negative and fail the first comparison.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(Error::invalid("invalid content_type"));
    }
  }
  return out;
}

// Returns the paste as it was sent, completed with id, times, visibility and the plain deletion
// token. Defaults such as the content type go into the row but not into the returned record.
std::expected<Paste, Error> Store::CreatePaste(Paste p) {
  // Drawn here, off the writer thread, which then draws again only on a collision.
  std::string id = genId_(6);
  auto prepared = preparePaste(p, now(), [this](std::string_view slug) { return SlugTaken(slug); });
  if (!prepared) return std::unexpected(prepared.error());
  const PreparedPaste& row = *prepared;

  std::string token = genDeletionToken();
  // Only the digest is bound to the row; the plain token leaves through the returned paste and
  // cannot be read back later.
  auto digest = deletionTokenDigest(token);
  if (!digest) return std::unexpected(digest.error());

  auto inserted = writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    for (int attempt = 1;; ++attempt) {
      auto st = c.prepare(kInsertPaste);
      if (!st) return std::unexpected(st.error());
      st->bind(1, id)
          .bind(2, row.CustomSlug)
          .bind(3, p.Content)
          .bind(4, row.ContentType)
          .bind(5, p.Language)
          .bind(6, p.Title)
          .bind(7, row.PasswordHash)
          .bind(8, row.ExpiresAt)
          .bind(9, int64_t{p.BurnAfterRead ? 1 : 0})
          .bind(10, row.Visibility)
          .bind(11, row.CreatedAt)
          .bind(12, *digest);
      int rc = st->step();
      if (rc == SQLITE_DONE) return {};
      // Only a clash of the generated id is worth another draw. A clash on the custom slug has a
      // different extended code and would recur with any id, so it is returned at once. The first
      // try counts towards kIdAttempts.
      if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || attempt == kIdAttempts) {
        return std::unexpected(c.error(rc));
      }
      // Assigns the captured variable, so after the write it holds the id that was really stored.
      id = genId_(6);
    }
  });
  if (!inserted) return std::unexpected(inserted.error());

  p.ID = std::move(id);
  p.CreatedAt = row.CreatedAt;
  p.ExpiresAt = row.ExpiresAt;
  p.Visibility = std::string(row.Visibility);
  p.DeletionToken = std::move(token);
  return p;
}

// Reads by position, so the column order of the queries must not change without this function. The
// deletion token is left to the caller.
PasteRow Store::readPasteColumns(const db::Stmt& st, bool withContent) {
  PasteRow r;
  r.ID = st.text(0);
  r.CustomSlug = st.optText(1);
  if (withContent) r.Content = st.text(2);
  // Without a content column everything after the slug moves down by one: the content type is
  // column 3 with content and 2 without, the view count 13 or 12.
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

// Finds a paste by id or custom slug; an empty optional means no live row. Expired pastes are
// still returned with their ExpiresAt, so the caller has to check it.
std::expected<std::optional<PasteRow>, Error> Store::findPaste(std::string_view idOrSlug,
                                                               bool withContent) {
  return withViews([&] {
    return read([&](db::Connection& c) -> std::expected<std::optional<PasteRow>, Error> {
      auto st = c.prepare(withContent ? kGetPaste : kGetPasteHead);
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
        // Once a row is held, only a match by id may replace it, whichever order the rows arrive
        // in.
        if (found && !byId) continue;
        // True for heads as well, since their query yields an empty string in the content column.
        PasteRow r = readPasteColumns(*st, true);
        r.DeletionToken = st->optText(14);
        found = std::move(r);
        if (byId) break;
      }
      if (found && !withContent) found->ContentLeftOut = true;
      return found;
    });
  });
}

std::expected<std::optional<PasteRow>, Error> Store::GetPaste(std::string_view idOrSlug) {
  return findPaste(idOrSlug, true);
}

std::expected<std::optional<PasteRow>, Error> Store::GetPasteHead(std::string_view idOrSlug) {
  return findPaste(idOrSlug, false);
}

// Second half of a lookup begun with GetPasteHead. An empty optional means the paste was deleted,
// or its id reused, since the head was read.
std::expected<std::optional<std::string>, Error> Store::ReadContent(const PasteRow& head) {
  return read([&](db::Connection& c) -> std::expected<std::optional<std::string>, Error> {
    auto st = c.prepare(kGetContent);
    if (!st) return std::unexpected(st.error());
    st->bind(1, head.ID).bind(2, head.CreatedAt);
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return std::optional<std::string>(st->text(0));
  });
}

// An id maps to the same shard each time, which lets IncrementViews and addViews lock just one.
Store::ViewShard& Store::viewShard(std::string_view id) {
  return views_[std::hash<std::string_view>{}(id) % kViewShards];
}

// Counts in memory without touching the database, and expects the paste's id, not its slug. The
// shard lock is released before writeMu_ is taken, so the two are not held together here.
void Store::IncrementViews(std::string_view id) {
  ViewShard& s = viewShard(id);
  {
    std::lock_guard lock(s.mu);
    auto it = s.pending.find(id);
    if (it == s.pending.end()) it = s.pending.emplace(std::string(id), 0).first;
    ++it->second;
    // Inside the lock, so a reader that finds none held has no view in the shards to miss.
    viewsCounted_.fetch_add(1);
  }
  // The first view since the writer took them gives it a deadline; later ones ride along, and
  // find the flag set without writing it.
  if (!viewsArmed_.load(std::memory_order_relaxed) && !viewsArmed_.exchange(true)) {
    {
      // A deadline already set is kept, so a steady stream of views cannot keep pushing the write
      // back.
      std::lock_guard lock(writeMu_);
      if (!viewsDueAt_) viewsDueAt_ = std::chrono::steady_clock::now() + kViewsDelay;
    }
    writeCv_.notify_one();
  }
}

// Adds both maps under one lock, so views on their way from pending to applying are neither missed
// nor counted twice. With 10 in the row, 3 pending and 2 applying, the result is 15.
void Store::addViews(PasteRow& row) {
  ViewShard& s = viewShard(row.ID);
  std::lock_guard lock(s.mu);
  if (auto it = s.pending.find(row.ID); it != s.pending.end()) row.ViewCount += it->second;
  if (auto it = s.applying.find(row.ID); it != s.applying.end()) row.ViewCount += it->second;
}

// Moves the pending views to applying, then adds them to the rows inside the caller's transaction;
// settleViews must follow. The flag is cleared first: if it were cleared after the shards were
// emptied, a view arriving in between would find it set and get no deadline. Returns whether there
// was anything to write.
bool Store::applyViews(db::Connection& c) {
  // Views counted from here on arm the next deadline; those already counted are taken now.
  viewsArmed_.store(false);
  std::vector<std::pair<std::string, int64_t>> taken;
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.pending) {
      s.applying[id] += n;
      taken.emplace_back(id, n);
    }
    s.pending.clear();
  }
  // Runs from the copy with no shard locked, so counting and reading views do not wait for the
  // database.
  for (const auto& [id, n] : taken) {
    auto st = c.prepare(kAddViews);
    if (!st) {
      viewsFailed_.report("storage failure: views not counted: " + st.error().message);
      break;
    }
    st->bind(1, n).bind(2, id);
    if (auto done = st->run(); !done) {
      viewsFailed_.report("storage failure: views not counted: " + done.error().message);
    }
    if (!c.inTransaction()) break;  // rolled back: settleViews counts them again
  }
  return !taken.empty();
}

// Ends what applyViews began. The entries leave applying whether or not the commit succeeded; with
// 3 and 2 views held and a failed commit, viewsLanded_ grows by 5 and the loss is reported.
void Store::settleViews(bool committed) {
  int64_t lost = 0;
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.applying) {
      viewsLanded_.fetch_add(n);
      if (!committed) lost += n;
    }
    s.applying.clear();
  }
  if (lost > 0) viewsFailed_.report("storage failure: views not counted: the commit failed");
}

// Gives up the pending views, for when they cannot be written. They are added to viewsLanded_ all
// the same, so that it keeps pace with viewsCounted_. Views already in applying are left to
// settleViews.
void Store::dropViews(std::string_view why) {
  viewsArmed_.store(false);
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.pending) viewsLanded_.fetch_add(n);
    s.pending.clear();
  }
  viewsFailed_.report(fmt::format("storage failure: views not counted: {}", why));
}

// Takes an id, not a slug. An unknown or already deleted id matches no row and still succeeds, and
// the first deletion time is kept.
std::expected<void, Error> Store::SoftDelete(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(kSoftDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, now()).bind(2, id);
    return st->run();
  });
}

std::expected<void, Error> Store::maybeBurn(const PasteRow& row) {
  if (!row.BurnAfterRead) return {};
  return SoftDelete(row.ID);
}

// Removes the row at once, which frees its id and slug without a grace period.
std::expected<void, Error> Store::HardDelete(std::string_view id) {
  return writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(kHardDelete);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return st->run();
  });
}

// The cache is keyed by id and checked against the creation time, so a paste that reuses an id is
// counted anew. The lock is not held during the query; two threads may then count the same paste,
// and both store the same number.
std::expected<int64_t, Error> Store::charCount(db::Connection& c, const PasteRow& row,
                                               int64_t rowid) {
  {
    std::lock_guard lock(charsMu_);
    auto it = chars_.find(row.ID);
    if (it != chars_.end() && it->second.first == row.CreatedAt) return it->second.second;
  }
  auto st = c.prepare(kCharCount);
  if (!st) return std::unexpected(st.error());
  st->bind(1, rowid);
  int rc = st->step();
  if (rc != SQLITE_ROW) return std::unexpected(c.error(rc));
  const int64_t n = st->int64(0);
  std::lock_guard lock(charsMu_);
  // A full cache is emptied as a whole; later listings fill it again.
  if (chars_.size() >= kCharCounts) chars_.clear();
  chars_.insert_or_assign(row.ID, std::pair{row.CreatedAt, n});
  return n;
}

// Returns one page of rows without content, plus the total over all pages. An error while reading
// rows fails the call, but an error while counting is only reported and the rows are still
// returned.
std::expected<Store::PublicPage, Error> Store::ListPublic(int64_t limit, int64_t offset) {
  return withViews([&] {
    return read([&](db::Connection& c) -> std::expected<PublicPage, Error> {
      PublicPage page;
      auto st = c.prepare(kListPublic);
      if (!st) return std::unexpected(st.error());
      // A negative offset is read as the first page.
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
        auto chars = charCount(c, r, st->int64(8));
        if (!chars) return std::unexpected(chars.error());
        r.Size = *chars;
        page.rows.push_back(std::move(r));
      }
      st->reset();  // end the page's read so the count sees the latest commit
      // Held through the count, so callers arriving together wait for one count and reuse it.
      std::lock_guard lock(countMu_);
      const int64_t second = now();
      // Views do not change the set, so the groups that only wrote views keep the count.
      const uint64_t generation = rowsGeneration_.load(std::memory_order_acquire);
      // The second has to match as well as the generation, because pastes expire without any
      // write: one with expires_at 101 is counted at 100 and no longer at 101.
      if (second == countSecond_ && generation == countGeneration_) {
        page.total = countValue_;
        return page;
      }
      auto count = c.prepare(kCountPublic);
      if (!count) {
        countFailed_.report("storage failure: public total not counted: " + count.error().message);
        return page;
      }
      count->bind(1, second);
      if (int rc = count->step(); rc != SQLITE_ROW) {
        countFailed_.report("storage failure: public total not counted: " + c.error(rc).message);
        return page;
      }
      page.total = count->int64(0);
      countSecond_ = second;
      // This is the generation loaded before the count. A write landing in between makes the
      // stored value old, so the next call counts again.
      countGeneration_ = generation;
      countValue_ = page.total;
      return page;
    });
  });
}

}  // namespace vorlane
