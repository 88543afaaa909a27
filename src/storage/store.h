// The Store: the storage interface that handlers and pages see, and the records it stores.
//
// Two engines implement it: SqliteStore (sqlite_store.h; one file, one writer thread with group
// commit) and PostgresStore (postgres_store.h; a pool of connections to a server that several
// Vorlane processes may share). OpenStore picks one from the VORLANE_DB value. Every operation
// behaves the same on both: same rows, order, answers, expiry and sweeper rules and error kinds;
// only the texts of the database's own errors differ. What both engines do alike is written once,
// in parts each engine composes: storing a creation its checks (service/creation_checks)
// completed and the listed sizes (store_parts.h), the coalescing of view counts in memory
// (view_counter.h), the cached public total (public_total.h) and the sweep with its thread
// (sweep.h).
//
// Thread-safety: every method of an engine may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "storage/view_counter.h"

namespace vorlane {

// The creation request of a paste, as decoded from the create body; completed by CreatePaste.
struct Paste {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::string Content;
  std::string ContentType;
  std::optional<std::string> Language;
  std::optional<std::string> Title;
  std::optional<std::string> Password;
  std::optional<std::string> ExpiresIn;
  bool BurnAfterRead = false;
  std::string Visibility;
  std::optional<std::string> CanID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> ExpiresAt;
  int64_t ViewCount = 0;
  std::string DeletionToken;  // never read from or written to JSON
};

// One row of `pastes` as read back.
struct PasteRow {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::string Content;
  std::string ContentType;
  std::optional<std::string> Language;
  std::optional<std::string> Title;
  std::optional<std::string> PasswordHash;
  std::optional<int64_t> ExpiresAt;
  bool BurnAfterRead = false;
  std::string Visibility;
  std::optional<std::string> CanID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  int64_t ViewCount = 0;
  // Size of the content: characters in ListPublic, bytes in ListCanItems; 0 elsewhere.
  int64_t Size = 0;
  std::optional<std::string> DeletionToken;  // GetPaste and GetPasteHead only
  // The keyed hash of the creator's network (service/creator_network); written at creation only.
  std::optional<std::string> CreatorNetwork;
  // Set by GetPasteHead: Content was not read (it is empty).
  bool ContentLeftOut = false;
  // Set by the SQLite engine's ListPublic: the row's rowid, which orders listed rows of one
  // creation time and expiry.
  int64_t RowID = 0;
};

// One row of `paste_cans`.
struct CanRow {
  std::string ID;
  std::optional<std::string> Title;
  std::optional<std::string> Description;  // copied between engines; no answer shows it
  std::string Visibility;
  std::optional<std::string> PasswordHash;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> ExpiresAt;
  // The deletion token's digest (deletion_token.h); none for a can made before cans had tokens,
  // which only the operator's command removes.
  std::optional<std::string> DeletionToken;
  // The keyed hash of the creator's network; copied between engines only (no read gives it).
  std::optional<std::string> CreatorNetwork;
};

// A paste or can item as operators see it (the command line, and pages for operators): metadata
// only, never the password hash or the deletion token, and the content only when asked for.
struct OperatorPaste {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::optional<std::string> Title;
  std::string Visibility;
  std::string ContentType;
  std::optional<std::string> Language;
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;
  std::optional<int64_t> DeletedAt;
  int64_t ViewCount = 0;
  int64_t Bytes = 0;  // size of the content in bytes
  bool BurnAfterRead = false;
  bool Protected = false;  // has a password
  std::optional<std::string> CanID;
  std::optional<std::string> Content;  // operatorFindPaste with `withContent` only
};

// A can as operators see it, with its items.
struct OperatorCan {
  std::string ID;
  std::optional<std::string> Title;
  std::string Visibility;
  bool Protected = false;
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;
  std::optional<int64_t> DeletedAt;
  std::vector<OperatorPaste> Items;  // in the order they were stored, deleted ones included
};

// A can to create, as the creation endpoint has checked and completed it.
struct NewCan {
  std::string Title;
  std::string Description;
  std::string Visibility;  // "public" or "unlisted"
  std::optional<std::string> PasswordHash;
  int64_t CreatedAt = 0;  // also the creation time of every item
  std::optional<int64_t> ExpiresAt;
  // deletionTokenDigest of the token its creator is given; none stores NULL.
  std::optional<std::string> DeletionTokenDigest;
  // The keyed hash of the creator's network; none stores NULL.
  std::optional<std::string> CreatorNetwork;
};

// The bytes of a can item that are not held in memory (an uploaded file in a temporary file),
// which CreateCan reads in pieces of at most Store::kCanStepBytes. Read by the one thread that
// runs CreateCan; implementations need no synchronisation of their own.
class ItemBytes {
 public:
  virtual ~ItemBytes() = default;
  virtual int64_t size() const = 0;
  // Replaces `out` with exactly the `n` bytes from `offset` (the caller keeps offset + n within
  // size()). Failure: the error of the read, which fails the creation.
  virtual std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const = 0;
};

// One item of a new can. The views (and `Bytes`) must stay valid until CreateCan returns; the
// content is bound in place, or read from `Bytes` piece by piece, never copied whole on its way
// to the database.
struct CanItem {
  std::string_view Title;
  std::string_view Content;  // ignored when Bytes is set
  std::string_view ContentType;
  std::optional<std::string_view> Language;  // none: NULL (uploaded files)
  const ItemBytes* Bytes = nullptr;

  int64_t size() const {
    return Bytes != nullptr ? Bytes->size() : static_cast<int64_t>(Content.size());
  }
};

// One API key as stored: its digest only (service/api_keys.h makes keys and digests), never the
// key itself.
struct ApiKeyRow {
  std::string Name;
  std::string Digest;
  int64_t CreatedAt = 0;
  std::optional<int64_t> RatePerMinute;  // creates a minute; none: no limit of its own
  std::optional<int64_t> QuotaBytes;     // bytes created per UTC day; none: no quota
  bool Admin = false;
  std::optional<int64_t> RevokedAt;
  std::optional<int64_t> LastUsedAt;
};

// Whether a paste or can with this expiry has expired at `now`: expiry present and strictly before
// the current second (a paste whose expiry is this very second is still served). Every path that
// serves a paste, a can or an item decides expiry here.
inline bool isExpired(const std::optional<int64_t>& expiresAt, int64_t now) {
  return expiresAt && *expiresAt < now;
}

// Why a paste or can that was there is no longer served, as its dead link's page words it.
enum class GoneReason {
  kExpired,    // it reached the expiry its author gave it
  kBurned,     // it burned after its first reading
  kDeleted,    // deleted with its deletion token (by its owner) or by the operator's command
  kTakenDown,  // taken down by the operator
};

// The reason a row deleted at `deletedAt` went, from what the row keeps: the sweeper deletes an
// expired row after its expiry (a deletion after the expiry reads so too: the row was gone for
// its readers already), a burn-after-read row is deleted by its reading, anything else by a
// deletion.
inline GoneReason goneReasonOf(const std::optional<int64_t>& expiresAt, int64_t deletedAt,
                               bool burnAfterRead) {
  if (expiresAt && *expiresAt < deletedAt) return GoneReason::kExpired;
  return burnAfterRead ? GoneReason::kBurned : GoneReason::kDeleted;
}

// The reason gone_rows stores, read back: "deleted" and "taken_down"; none for any other text.
inline std::optional<GoneReason> goneReasonNamed(std::string_view reason) {
  if (reason == "deleted") return GoneReason::kDeleted;
  if (reason == "taken_down") return GoneReason::kTakenDown;
  return std::nullopt;
}

// What a write may do to the public listing, so that kept listings and the kept public total
// outlive the writes that cannot change it (unlisted pastes, cans) and the total follows those
// that only add one listed paste each.
enum class ListingEffect {
  kMayChange,  // anything: a deletion, a sweep
  kAddsOne,    // stores one paste that stays listed for the rest of the second (public, no expiry)
  kNone,
};

// What CreatePaste stores beyond the record's own fields, as the creation checks (above storage,
// in service/creation_checks) worked them out; the store takes them as they are.
struct PreparedPaste {
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;
  std::optional<std::string> PasswordHash;
  std::optional<std::string> CustomSlug;  // none when the record's is missing or empty
  std::string_view Visibility;            // "public" or "unlisted" (a literal)
  std::string ContentType;                // the record's, or "text/plain" when it is empty
  int64_t Chars = 0;  // the content's listed size (listedSize), counted only for a public paste
  // The record's flag, which CreatePaste sets.
  bool BurnAfterRead = false;
  // The keyed hash of the creator's network (service/creator_network); none stores NULL.
  std::optional<std::string> CreatorNetwork;

  // What storing it does to the public listing: only a public paste that neither burns after
  // reading nor has a password joins it; one that expires may leave it within the second, which
  // only a count tells.
  ListingEffect listing() const {
    if (Visibility != "public" || BurnAfterRead || PasswordHash) return ListingEffect::kNone;
    return ExpiresAt ? ListingEffect::kMayChange : ListingEffect::kAddsOne;
  }
};

// Told by the writer thread of every group it ran: the number of jobs and the time from the
// group's BEGIN to its COMMIT returning (or its last job, when no transaction could begin). Called
// on the writer thread only, between groups' work; it must be cheap and must not block or call
// back into the store.
class WriterObserver {
 public:
  virtual ~WriterObserver() = default;
  virtual void groupDone(size_t jobs, std::chrono::nanoseconds took) noexcept = 0;
};

// A paste a create added to the public listing, as the listing shows it.
struct ListedPaste {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::optional<std::string> Language;
  std::optional<std::string> Title;
  int64_t CreatedAt = 0;
  int64_t Size = 0;   // as listedSize counts it
  int64_t RowID = 0;  // see PasteRow::RowID
};

// Told of each commit whose only change to the listing is pastes added without expiry, so that
// kept listings can take them in instead of being made again. The writer calls pastesListing on
// its thread once the jobs have run and before the commit, under the listed generation `before`
// (see Store::listedGeneration), with the pastes `added` in commit order; once the commit can be
// seen, and before the generation reaches `after`, it calls `landed` on what that returned (a
// failed commit drops it). Both must be quick and must not call into the store.
class ListingObserver {
 public:
  class Landing {
   public:
    virtual ~Landing() = default;
    virtual void landed() noexcept = 0;
  };
  virtual ~ListingObserver() = default;
  virtual std::unique_ptr<Landing> pastesListing(std::span<const ListedPaste> added,
                                                 uint64_t before, uint64_t after) noexcept = 0;
};

// What a liveness check needs to know of the writer thread.
struct WriterHealth {
  bool running = false;             // the thread has started and not left its loop
  std::chrono::nanoseconds busy{};  // how long the group it runs now has taken; 0 when idle
  size_t queued = 0;                // jobs waiting for the next group
};

// What OpenStore needs beyond the database's name.
struct StoreOptions {
  // Connections a server engine keeps at most; 0: the engine's default. The worker pool's size is
  // what callers pass, so that no worker waits for a connection while another sits idle.
  size_t connections = 0;
  // How long a row keeps its creator's network hash before the sweeps clear it.
  std::chrono::seconds creatorRetention{std::chrono::days(30)};
};

// The storage interface. It holds no state: each engine composes the parts it shares with the
// other (store_parts.h, view_counter.h, public_total.h, sweep.h, row_cache.h) and implements every
// operation here.
class Store {
 public:
  // Opens the database named by `db` and migrates its schema; every timestamp is read from
  // `clock`, which must outlive the store. A `postgres://` or `postgresql://` URL selects the
  // PostgreSQL engine; anything else is a SQLite file path (created when missing). Failure: the
  // engine's error, its text prefixed with the file (or the URL without its password) and, for a
  // file, what the file system says is wrong with it ("directory not writable"), if anything.
  static std::expected<std::unique_ptr<Store>, Error> OpenStore(const std::string& db,
                                                                const Clock& clock = systemClock(),
                                                                StoreOptions options = {});
  // Whether `db` names a PostgreSQL database rather than a SQLite file.
  static bool isPostgresUrl(std::string_view db);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Pastes ----

  // Stores paste `p` with the fields its creation checks made of it (`checked`): makes the
  // deletion token, then inserts the row under a fresh id. It checks nothing itself; the failure
  // is the engine's (a custom slug taken since it was checked among them). On success the record
  // comes back with ID, CreatedAt, ExpiresAt, Visibility and DeletionToken (the plain token; the
  // row keeps only its digest) filled in.
  virtual std::expected<Paste, Error> CreatePaste(Paste p, PreparedPaste checked) = 0;
  // Whether any paste (live or not) has `slug` as id or custom slug, or any can has it as id.
  virtual std::expected<bool, Error> SlugTaken(std::string_view slug) = 0;
  // The live (not soft-deleted) paste whose id or custom slug is `idOrSlug`; none when there is
  // none. Expired, protected, unlisted pastes and can items are all returned. A can item carries
  // its can's password hash and expiry, so every path that serves it asks for the can's password
  // and refuses it once the can has expired; an item of a deleted can is none. A generated id
  // that equals another paste's custom slug finds the paste with that id.
  virtual std::expected<std::optional<PasteRow>, Error> GetPaste(std::string_view idOrSlug) = 0;
  // GetPaste without the content, for a reader that may not need it (a page whose markup is
  // cached): Content stays empty and ContentLeftOut is set.
  virtual std::expected<std::optional<PasteRow>, Error> GetPasteHead(std::string_view idOrSlug) = 0;
  // The content of the paste `head` describes (same id and creation time, not deleted); none
  // when it is gone since.
  virtual std::expected<std::optional<std::string>, Error> readContent(const PasteRow& head) = 0;
  // Counts one view of the paste with generated id `id`, without waiting for a write: views are
  // counted in memory and the engine adds them to the rows within kViewsDelay (100 ms), one
  // statement per paste. Every read that returns a view count (GetPaste, GetPasteHead,
  // ListPublic, ListCanItems) adds the views its snapshot lacks, so a count is never seen to go
  // back. A crash may lose the views of that last window, never anything else; an orderly stop
  // writes them. A failure to write them is logged (throttled) and they are dropped.
  virtual void IncrementViews(std::string_view id) = 0;
  static constexpr std::chrono::milliseconds kViewsDelay{100};
  // Marks the paste with generated id `id` deleted unless it already is, and clears its content,
  // title and password hash; the row stays, keeping its id and slug reserved, until the purge.
  virtual std::expected<void, Error> SoftDelete(std::string_view id) = 0;
  // SoftDelete of the paste with generated id `id`, answering whether this call is the one that
  // deleted it: false when it was deleted already (by a reader that burned it first).
  virtual std::expected<bool, Error> burn(std::string_view id) = 0;
  // For a burn-after-read row, burns it and answers whether this reader may show the content:
  // only the reader whose call deleted it may, so two reads racing for one paste never both show
  // it. Any other row: true, nothing written. Content that could not be burned must not be shown
  // either: it would stay readable.
  std::expected<bool, Error> maybeBurn(const PasteRow& row) {
    if (!row.BurnAfterRead) return true;
    return burn(row.ID);
  }
  // Removes the row with generated id `id` at once, leaving in its place only the id and that it
  // was deleted (gone_rows, purged as deleted rows are).
  virtual std::expected<void, Error> HardDelete(std::string_view id) = 0;
  // Why the paste (or, with `can`, the can) named `idOrSlug` went, while its deleted row, or the
  // id a removal left, is kept (until the purge, seven days after the deletion); none when
  // nothing is kept of that name (never there, or purged; a removed row by its custom slug).
  // Expired rows the sweeper has not yet marked are live: GetPaste finds them.
  virtual std::expected<std::optional<GoneReason>, Error> goneReason(std::string_view idOrSlug,
                                                                     bool can) = 0;

  struct PublicPage {
    std::vector<PasteRow> rows;
    int64_t total = 0;
  };
  // The live, unexpired, public pastes that are not can items, do not burn after reading and
  // have no password, newest first: one page and the size of the whole set (0 when counting
  // fails, which is logged, throttled). A negative offset counts as 0. The total is counted at most
  // once per second and write generation of this process, so with several processes on one database
  // it may lag another's writes by a second.
  virtual std::expected<PublicPage, Error> ListPublic(int64_t limit, int64_t offset) = 0;

  // ---- Cans ----

  // Creates a can and its items: the can row with a fresh 8-character id, then each item, in
  // order, as an unlisted row of `pastes` with a fresh 6-character id, the can's id and the can's
  // creation time. Ids that collide with existing rows are drawn again. The rows are written in
  // short steps of at most kCanStepBytes of content each, so that a large can never holds the
  // writer (or a pooled connection) for long and its bytes are never all in memory; until the
  // last step the can is pending (`paste_cans.pending_at` holds the time of its latest step), and
  // no read, listing or item lookup sees a pending can or its items. The last step makes it
  // visible whole. On a failure the rows written so far are removed; those a crash leaves
  // behind are removed by dropAbandonedCans. Callers do their parsing and hashing before
  // calling. Success: the can's id. Failure: the database's error, or the error of an item's
  // Bytes.
  virtual std::expected<std::string, Error> CreateCan(const NewCan& can,
                                                      std::span<const CanItem> items) = 0;
  // Content bytes one step of CreateCan writes at most. Measured on SQLite with a 400 MB can of
  // 25 MB files beside 16 connections of creates (bench/faults.py bigcan, two runs each, beside
  // other work): 1 MiB gave creates a p99 of 40-42 ms and the can 3.2-3.6 s; 4 MiB 40-43 ms and
  // 2.9-3.0 s, the server's resident size rising by 6 MB; 16 MiB 51-69 ms and 2.7-2.8 s, rising
  // by 18-29 MB. Below 4 MiB the p99 hardly moves: the largest step is then the one that
  // reserves each 25 MB item (its zeroed pages, written at once).
  static constexpr size_t kCanStepBytes = 4 << 20;
  // A pending can whose latest step is older than this is taken for abandoned (its upload's
  // process died) and removed: a live upload steps far more often, each step waiting at most
  // for the writer's queue or a pooled connection (5 s).
  static constexpr int64_t kPendingStaleSeconds = 120;
  // Removes pending cans with their items: those stale for kPendingStaleSeconds and, `atStart`
  // (before this process has written any can), every one where no other process may be writing
  // it (SQLite, whose file one process owns; on PostgreSQL others may share the database).
  // StartSweeper calls it at start, then at every sweep. Success: the number of cans removed.
  virtual std::expected<int64_t, Error> dropAbandonedCans(bool atStart) = 0;
  // The live (not soft-deleted) can with id `id`; none when there is none. Expired and protected
  // cans are returned; callers decide.
  virtual std::expected<std::optional<CanRow>, Error> GetCan(std::string_view id) = 0;
  // The live items of can `canID` in the order they were stored; empty when there are none. The
  // rows carry every column but the content itself: Content stays empty and Size holds the
  // content's length in bytes, so listing a can of large files reads no file into memory.
  virtual std::expected<std::vector<PasteRow>, Error> ListCanItems(std::string_view canID) = 0;
  // Marks the can `id` and its live items deleted, clearing what their author wrote as SoftDelete
  // does; the rows stay (keeping the ids taken) until the purge. The can and all its items leave
  // every read at once, in one commit; on SQLite their bytes are cleared in steps after it,
  // before this returns (a crash between steps leaves them to the next sweep). A pending can is
  // left as it is.
  virtual std::expected<void, Error> softDeleteCan(std::string_view id) = 0;
  // Removes the can `id` and every row of its items: they leave every read at once, as with
  // softDeleteCan, and their rows are gone when this returns (after a crash between SQLite's
  // steps the can stays marked deleted: the next sweep clears its items, the purge removes all).
  virtual std::expected<void, Error> hardDeleteCan(std::string_view id) = 0;

  // ---- Sweeper ----

  // Runs dropAbandonedCans(true) (so call it before serving), then starts the sweeper thread:
  // every `every`, SweepExpired, dropAbandonedCans(false) and ReleaseCustomSlugs. The first sweep
  // runs one period after start; sweeps never overlap, and ticks missed while one runs collapse
  // into one.
  virtual void StartSweeper(std::chrono::milliseconds every) = 0;
  // Soft-deletes expired cans with their items and expired pastes (clearing what their authors
  // wrote, as SoftDelete does), then purges rows soft-deleted more than seven days ago. With
  // several processes on one database, a sweep that finds another process sweeping skips.
  virtual void SweepExpired() = 0;
  struct SweepCounts {
    int64_t expired = 0;  // expired pastes and can items marked deleted
    int64_t removed = 0;  // deleted pastes and can items removed for good (cans go with them)
  };
  // What SweepExpired does, at once, in one write and with counts, for operators: with
  // `allDeleted` every deleted row goes (those just marked included), not only those past the
  // grace.
  virtual std::expected<SweepCounts, Error> sweepNow(bool allDeleted) = 0;
  // Frees the custom slugs of pastes that expired or were created more than 30 days ago;
  // returns how many were freed and logs the count when it is above 0.
  virtual std::expected<int64_t, Error> ReleaseCustomSlugs() = 0;

  // ---- Operators' reads and removals (every row, deleted and expired ones included) ----

  // The `limit` most recently created rows of `pastes` (standalone pastes and can items), newest
  // first.
  virtual std::expected<std::vector<OperatorPaste>, Error> operatorList(int64_t limit) = 0;
  // The row whose id, else whose custom slug, is `idOrSlug`, deleted or not; none when no row
  // matches.
  virtual std::expected<std::optional<OperatorPaste>, Error> operatorFindPaste(
      std::string_view idOrSlug, bool withContent) = 0;
  // The can `id`, deleted or pending too, with all its items; none when there is no such can.
  virtual std::expected<std::optional<OperatorCan>, Error> operatorFindCan(std::string_view id) = 0;
  // Removes the can `id` and every row of its items in one transaction: all or nothing. Success:
  // the number of items removed, or none (and nothing changed) when there is no such can.
  virtual std::expected<std::optional<int64_t>, Error> operatorRemoveCan(std::string_view id) = 0;

  // ---- Settings shared by every process on the database ----

  // The value stored under `name`, storing `fresh` first when there is none; the first process
  // to store a value wins, and every process then reads that one. An engine that only one
  // process can use (SQLite) keeps nothing and returns `fresh`.
  virtual std::expected<std::string, Error> sharedSetting(std::string_view name,
                                                          std::string_view fresh) = 0;
  // The value stored under `name`, or none when there is none; an engine that keeps nothing
  // (SQLite) has none.
  virtual std::expected<std::optional<std::string>, Error> readSharedSetting(
      std::string_view name) = 0;
  // Stores `fresh` under `name` and, in the same transaction, the value `name` held until now
  // (if any) under `keptAs`, replacing what either held. An engine that keeps nothing (SQLite)
  // fails with kInvalid, storing nothing.
  virtual std::expected<void, Error> replaceSharedSetting(std::string_view name,
                                                          std::string_view keptAs,
                                                          std::string_view fresh) = 0;

  // ---- API keys, shared by every process on the database ----

  // Stores `key`. Success: false when a key (revoked or not) already has its name, storing
  // nothing.
  virtual std::expected<bool, Error> addApiKey(const ApiKeyRow& key) = 0;
  // Every key, by name.
  virtual std::expected<std::vector<ApiKeyRow>, Error> listApiKeys() = 0;
  // The key whose digest is `digest`, revoked or not; none when there is none. A read of its
  // own, never cached here, so a revocation by any process is seen by the next call.
  virtual std::expected<std::optional<ApiKeyRow>, Error> findApiKey(std::string_view digest) = 0;
  // Marks the key `name` revoked at `at`. Success: false when no unrevoked key has that name.
  virtual std::expected<bool, Error> revokeApiKey(std::string_view name, int64_t at) = 0;
  // Sets the key's last use to `at`.
  virtual std::expected<void, Error> markApiKeyUsed(std::string_view name, int64_t at) = 0;
  // Adds `bytes` to what key `name` created on UTC day `day` unless the sum would pass `quota`,
  // in one statement, so that concurrent charges from any number of processes never pass it
  // together. Success: whether they were added. `bytes` may be negative (a refund).
  virtual std::expected<bool, Error> chargeApiKeyBytes(std::string_view name, int64_t day,
                                                       int64_t bytes, int64_t quota) = 0;

  // Replaces the clock every timestamp is read from; `clock` must outlive the store. For tests:
  // call before any other method.
  virtual void setClock(const Clock& clock) = 0;
  // Replaces the generator of fresh ids (genSlug by default); tests replace it to force
  // collisions.
  virtual void setIdSource(std::function<std::string(size_t)> gen) = 0;

  // The database as operators read it in logs: the file path, or the URL without its password.
  virtual const std::string& path() const = 0;
  // Whether the database is a file of this machine (whose size the metrics report).
  virtual bool isFile() const = 0;

  // ---- Health and figures (cheap; never queue a write) ----

  // One trivial read, for health checks: success when the engine answers, else its error.
  virtual std::expected<void, Error> ping() = 0;
  // The bytes the database holds: on SQLite the pages in use (page_count less freelist_count,
  // times page_size, as a reader sees the file and its write-ahead log); on PostgreSQL
  // pg_database_size of the current database. One cheap read; failure: the engine's error.
  virtual std::expected<int64_t, Error> databaseBytes() = 0;
  // The state of the engine's writing: the writer thread of SQLite; for an engine without one,
  // running, idle and with nothing queued.
  virtual WriterHealth writerHealth() = 0;
  // Groups of writes this process has committed that may have changed the public listing (a
  // public paste created, a deletion, a sweep; not an unlisted or private paste, a can or views),
  // and views counted, since the store opened: a reader that sees both unchanged (within one
  // second, for writes of other processes) knows that no listed row changed in between (for
  // caches of rendered listings and for the public total).
  virtual uint64_t listedGeneration() const = 0;
  virtual uint64_t viewsCounted() const = 0;
  // Sets who is told of each group of writes; null: nobody. The observer must outlive the
  // store's writes.
  virtual void setWriterObserver(WriterObserver* o) = 0;
  // Sets who is told of pastes added to the listing (ListingObserver); null: nobody. Engines
  // whose writes may commit concurrently never tell.
  virtual void setListingObserver(std::shared_ptr<ListingObserver> o) = 0;

  // The orderly end of the store: stops the sweeper, writes the views counted, finishes every
  // write in progress and closes the connections (SQLite also empties its write-ahead log into
  // the file). The caller must guarantee that no other method runs or starts; the store may only
  // be destroyed afterwards. Failure: the engine's error; the connections are closed either way.
  virtual std::expected<void, Error> close() = 0;

 protected:
  Store() = default;
};

}  // namespace vorlane
