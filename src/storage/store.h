// The Store: the one owner of the database. Every SQL statement of the service is issued here.
//
// Reads run on pooled read-only connections and never wait for writes. Writes go through one
// writer thread that owns the write connection: requests queue their statements as jobs, the
// writer runs every job waiting at that moment inside one transaction, each job inside its own
// savepoint (a failing job rolls back alone and fails only its own request) and commits once. The
// commit does not wait for the disk: the group goes to a sync thread, which syncs the write-ahead
// log and only then answers the group's jobs, in order, while the writer already runs the next
// group. One sync thus serves many requests (every group committed before it began), the disk's
// wait overlaps the next group's work, and durability and every answer stay as if each request
// had committed on its own: nothing is answered before its commit is on disk.
//
// Thread-safety: every public method may be called from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "storage/sqlite.h"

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
  // Set by GetPasteHead: Content was not read (it is empty).
  bool ContentLeftOut = false;
};

// One row of `paste_cans`.
struct CanRow {
  std::string ID;
  std::optional<std::string> Title;
  std::string Visibility;
  std::optional<std::string> PasswordHash;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> ExpiresAt;
};

// A can to create, as the creation endpoint has checked and completed it.
struct NewCan {
  std::string Title;
  std::string Description;
  std::string Visibility;  // "public" or "unlisted"
  std::optional<std::string> PasswordHash;
  int64_t CreatedAt = 0;  // also the creation time of every item
  std::optional<int64_t> ExpiresAt;
};

// One item of a new can. The views must stay valid until CreateCan returns; the content is bound
// in place, never copied on its way to the database.
struct CanItem {
  std::string_view Title;
  std::string_view Content;
  std::string_view ContentType;
  std::optional<std::string_view> Language;  // none: NULL (uploaded files)
};

// Whether a paste or can with this expiry has expired at `now`: expiry present and strictly before
// the current second (a paste whose expiry is this very second is still served). Every path that
// serves a paste, a can or an item decides expiry here.
inline bool isExpired(const std::optional<int64_t>& expiresAt, int64_t now) {
  return expiresAt && *expiresAt < now;
}

// The expiry of a paste or can created at `createdAt` that asked for `expiresIn`: none when the
// text is empty, else `createdAt` plus the duration in whole seconds (the fraction dropped toward
// zero). Failure: the duration reader's message, which callers word into their own refusal.
std::expected<std::optional<int64_t>, std::string> expiryFrom(std::string_view expiresIn,
                                                              int64_t createdAt);

// The visibility a paste or can is stored with: "public" when `requested` is empty, else
// `requested` when it is "public" or "unlisted". Failure (kInvalid): "visibility must be public or
// unlisted". Returns a string literal on success.
std::expected<std::string_view, Error> storedVisibility(std::string_view requested);

// What CreatePaste stores beyond the record's own fields, as preparePaste worked it out.
struct PreparedPaste {
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;
  std::optional<std::string> PasswordHash;
  std::optional<std::string> CustomSlug;  // none when the record's is missing or empty
  std::string_view Visibility;            // "public" or "unlisted" (a literal)
  std::string_view ContentType;           // the record's, or "text/plain" when it is empty
};

// Whether `slug` names an existing paste or can; the database's error on failure.
using SlugLookup = std::function<std::expected<bool, Error>(std::string_view slug)>;

// Checks and completes a creation request `p` made at `now`, without touching the database but
// through `slugTaken`. Reads `ExpiresIn`, hashes the password, checks the custom slug (its form,
// then `slugTaken`), the visibility and the content type, in that order; the first failure
// decides the error, whose text is fit for the client. The result's views point into `p` (or are
// literals): `p` must outlive it and stay unchanged.
std::expected<PreparedPaste, Error> preparePaste(const Paste& p, int64_t now,
                                                 const SlugLookup& slugTaken);

// Told by the writer thread of every group it ran: the number of jobs and the time from the
// group's BEGIN to its COMMIT returning (or its last job, when no transaction could begin). Called
// on the writer thread only, between groups' work; it must be cheap and must not block or call
// back into the store.
class WriterObserver {
 public:
  virtual ~WriterObserver() = default;
  virtual void groupDone(size_t jobs, std::chrono::nanoseconds took) noexcept = 0;
};

// What a liveness check needs to know of the writer thread.
struct WriterHealth {
  bool running = false;             // the thread has started and not left its loop
  std::chrono::nanoseconds busy{};  // how long the group it runs now has taken; 0 when idle
  size_t queued = 0;                // jobs waiting for the next group
};

class Store {
 public:
  // Opens (creating when missing) the database at `path` and migrates its schema; every timestamp
  // is read from `clock`, which must outlive the store. Fails with the database's error when the
  // file cannot be opened or the schema cannot be created, its text prefixed with `path` and
  // followed by what the file system says is wrong ("directory not writable"), if anything.
  static std::expected<std::unique_ptr<Store>, Error> OpenStore(const std::string& path,
                                                                const Clock& clock = systemClock());
  // Stops the sweeper and lets the writer finish its queue (as Close does), without a checkpoint.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Pastes ----

  // Creates a paste: checks and completes the request through preparePaste, makes the deletion
  // token, then inserts the row under a fresh id; the first failure decides the error, whose text
  // is fit for the client. On success the record comes back with ID, CreatedAt, ExpiresAt,
  // Visibility and DeletionToken (the plain token; the row keeps only its digest) filled in.
  std::expected<Paste, Error> CreatePaste(Paste p);
  // Whether any paste (live or not) has `slug` as id or custom slug, or any can has it as id.
  std::expected<bool, Error> SlugTaken(std::string_view slug);
  // The live (not soft-deleted) paste whose id or custom slug is `idOrSlug`; none when there is
  // none. Expired, protected, unlisted pastes and can items are all returned. A can item carries
  // its can's password hash and expiry, so every path that serves it asks for the can's password
  // and refuses it once the can has expired; an item of a deleted can is none.
  std::expected<std::optional<PasteRow>, Error> GetPaste(std::string_view idOrSlug);
  // GetPaste without the content, for a reader that may not need it (a page whose markup is
  // cached): Content stays empty and ContentLeftOut is set.
  std::expected<std::optional<PasteRow>, Error> GetPasteHead(std::string_view idOrSlug);
  // The content of the paste `head` describes (same id and creation time, not deleted); none
  // when it is gone since.
  std::expected<std::optional<std::string>, Error> ReadContent(const PasteRow& head);
  // Counts one view of the paste with generated id `id`, without waiting for a write: views are
  // counted in memory and the writer adds them to the rows in a group within kViewsDelay (100
  // ms), one statement per paste. Every read that returns a view count (GetPaste, GetPasteHead,
  // ListPublic, ListCanItems) adds the views its snapshot lacks, so a count is never seen to go
  // back. A crash may lose the views of that last window, never anything else; an orderly stop
  // writes them. A failure to write them is logged (throttled) and they are dropped.
  void IncrementViews(std::string_view id);
  static constexpr std::chrono::milliseconds kViewsDelay{100};
  // Marks the paste with generated id `id` deleted unless it already is, and clears its content,
  // title and password hash; the row stays, keeping its id and slug reserved, until the purge.
  std::expected<void, Error> SoftDelete(std::string_view id);
  // SoftDelete(row.ID) when the row is burn-after-read, else nothing. A caller serves a burned
  // paste's content only on success: content that could not be burned would stay readable.
  std::expected<void, Error> maybeBurn(const PasteRow& row);
  // Removes the row with generated id `id` at once.
  std::expected<void, Error> HardDelete(std::string_view id);

  struct PublicPage {
    std::vector<PasteRow> rows;
    int64_t total = 0;
  };
  // The live, unexpired, public pastes that are not can items, newest first: one page and the
  // size of the whole set (0 when counting fails, which is logged, throttled). A negative offset
  // counts as 0.
  std::expected<PublicPage, Error> ListPublic(int64_t limit, int64_t offset);

  // ---- Cans ----

  // Creates a can and its items in one savepoint: the can row with a fresh 8-character id, then
  // each item, in order, as an unlisted row of `pastes` with a fresh 6-character id, the can's id
  // and the can's creation time. Ids that collide with existing rows are drawn again. Either all
  // rows are stored or none: on any failure nothing is left behind. Only SQL runs inside the
  // writer job, so callers do their parsing, file reading and hashing before calling.
  // Success: the can's id. Failure: the database's error.
  std::expected<std::string, Error> CreateCan(const NewCan& can, std::span<const CanItem> items);
  // The live (not soft-deleted) can with id `id`; none when there is none. Expired and protected
  // cans are returned; callers decide.
  std::expected<std::optional<CanRow>, Error> GetCan(std::string_view id);
  // The live items of can `canID` in the order they were stored; empty when there are none. The
  // rows carry every column but the content itself: Content stays empty and Size holds the
  // content's length in bytes, so listing a can of large files reads no file into memory.
  std::expected<std::vector<PasteRow>, Error> ListCanItems(std::string_view canID);

  // ---- Sweeper ----

  // Starts the sweeper thread: every `every`, SweepExpired then ReleaseCustomSlugs. The first
  // sweep runs one period after start; sweeps never overlap, and ticks missed while one runs
  // collapse into one.
  void StartSweeper(std::chrono::milliseconds every);
  // Soft-deletes expired cans with their items and expired pastes (clearing what their authors
  // wrote, as SoftDelete does), then purges rows soft-deleted more than seven days ago.
  void SweepExpired();
  struct SweepCounts {
    int64_t expired = 0;  // expired pastes and can items marked deleted
    int64_t removed = 0;  // deleted pastes and can items removed for good (cans go with them)
  };
  // What SweepExpired does, at once, in one write and with counts, for operators: with
  // `allDeleted` every deleted row goes (those just marked included), not only those past the
  // grace.
  std::expected<SweepCounts, Error> SweepNow(bool allDeleted);
  // Frees the custom slugs of pastes that expired or were created more than 30 days ago;
  // returns how many were freed and logs the count when it is above 0.
  std::expected<int64_t, Error> ReleaseCustomSlugs();

  // Runs `f` on a read-only connection of the pool. `f` must not keep the connection.
  template <typename F>
  auto read(F&& f) -> decltype(f(std::declval<db::Connection&>()));

  // Runs the job `f` on the writer thread inside its own savepoint and returns once the
  // transaction that holds it has committed. `f` returns std::expected<T, Error>: a value keeps
  // its changes and comes back once committed; an error rolls the job back to its savepoint and
  // comes back as it is. Failures of the transaction around the job (its savepoint, the engine
  // rolling everything back, the commit) come back as the database's error instead. `f` must not
  // block on anything but the database and must leave the connection's transactions as it found
  // them.
  template <typename F>
  auto write(F&& f) -> decltype(f(std::declval<db::Connection&>()));
  // `write` for a job whose every change comes from one statement that lands whole or not at all
  // (retrying a statement the engine refused counts: a refused statement changes nothing). Such
  // a job runs without a savepoint of its own, which the engine's statement atomicity makes
  // needless, and so costs the writer two statements less.
  template <typename F>
  auto writeStatement(F&& f) -> decltype(f(std::declval<db::Connection&>()));

  // Replaces the sync of the write-ahead log that each group waits for before it is answered
  // (fdatasync of the log; 0 on success, else an errno value); for tests. Call before any write.
  void setLogSync(std::function<int()> sync) { logSync_ = std::move(sync); }

  // The clock every timestamp is read from; `clock` must outlive the store.
  void setClock(const Clock& clock) { clock_ = &clock; }
  int64_t now() const { return clock_->unixSeconds(); }
  // The generator of fresh ids (genSlug by default); tests replace it to force collisions.
  void setIdSource(std::function<std::string(size_t)> gen) { genId_ = std::move(gen); }

  const std::string& path() const { return path_; }

  // ---- Health and figures (cheap; never queue a write) ----

  // One trivial read on a pooled read connection (the first row of pastes, if any), for health
  // checks: success when the engine answers, else its error. Waits at most the busy timeout.
  std::expected<void, Error> Ping();
  // The writer thread's state, read from two atomics and the queue's length under its mutex
  // (held by the writer only to take a group); `busy` is measured on the store's clock.
  WriterHealth writerHealth();
  // Groups the writer has committed, and views counted, since the store opened: a reader that
  // sees both unchanged knows that no row changed in between (for caches of rendered answers).
  uint64_t writeGeneration() const { return writeGeneration_.load(std::memory_order_acquire); }
  uint64_t viewsCounted() const { return viewsCounted_.load(std::memory_order_acquire); }
  // Sets who is told of each group; null: nobody. The observer must outlive the store's writes.
  void setWriterObserver(WriterObserver* o) { writerObserver_.store(o, std::memory_order_release); }

  // The orderly end of the store: stops the sweeper, lets the writer commit every job queued,
  // closes the read connections, copies the write-ahead log into the database file and empties
  // it (a TRUNCATE checkpoint), then closes the write connection, so the file alone holds every
  // committed row. The caller must guarantee that no other method runs or starts; the store may
  // only be destroyed afterwards. Failure: the checkpoint's error, or a database error when
  // another connection kept the log from being emptied; the connection is closed either way.
  std::expected<void, Error> Close();

 private:
  // Shared by the waiting request and the writer, so that the writer may still signal it after
  // the request has seen `done` and gone. Each job has its own wake-up: one broadcast for a whole
  // group would also wake the requests queued for the next group, only to put them back to
  // sleep after a fight for the queue's mutex.
  struct Job {
    std::function<std::expected<void, Error>(db::Connection&)> run;
    bool savepoint = true;     // runs inside a savepoint of its own
    std::optional<Error> err;  // written by the writer before `done`
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };

  // Fresh ids are drawn again on a collision with an existing row: with hundreds of millions of
  // possible ids a full table would otherwise fail one creation in a few thousand.
  static constexpr int kIdAttempts = 8;

  explicit Store(std::string path) : path_(std::move(path)) {}
  // Reads the columns that pastes queries share, in table order (id, custom_slug, [content],
  // content_type ... view_count) from the current row of `st`.
  static PasteRow readPasteColumns(const db::Stmt& st, bool withContent);
  // GetPaste, or GetPasteHead without `withContent`.
  std::expected<std::optional<PasteRow>, Error> findPaste(std::string_view idOrSlug,
                                                          bool withContent);
  std::expected<void, Error> migrate();
  // Inside a write job: the can row, under a fresh id stored into `id`.
  std::expected<void, Error> insertCan(db::Connection& c, const NewCan& can, std::string& id);
  // Inside a write job: one item of can `canID`, created at `now`, under a fresh id.
  std::expected<void, Error> insertCanItem(db::Connection& c, std::string_view canID,
                                           const CanItem& item, int64_t now);
  // The type-erased core of `write`: runs `job` as described there and hands back its error.
  std::expected<void, Error> runJob(std::function<std::expected<void, Error>(db::Connection&)> job,
                                    bool savepoint);
  // write and writeStatement.
  template <typename F>
  auto writeJob(F&& f, bool savepoint) -> decltype(f(std::declval<db::Connection&>()));
  void writerLoop();
  // Inside the writer's group transaction: takes the views counted so far (viewsTaken_) and adds
  // them to their rows; whether any were taken.
  bool applyViews(db::Connection& c);
  // After the group's commit: forgets the views taken, which are in the rows now or, when it
  // failed, lost (logged).
  void settleViews(bool committed);
  // Forgets the views counted so far, logging `why` (throttled).
  void dropViews(std::string_view why);
  // Runs `read`, which returns std::expected of rows or of an optional row, and adds to each row
  // the views counted in memory that its snapshot of the database lacks. Retried when a commit of
  // views overlapped it (a sequence lock: the writer makes viewsSeq_ odd while such a commit runs).
  template <typename F>
  auto withViews(F&& read) -> decltype(read());
  void addViews(PasteRow& row);
  void addViewsTo(std::optional<PasteRow>& row) {
    if (row) addViews(*row);
  }
  void addViewsTo(std::vector<PasteRow>& rows) {
    for (PasteRow& row : rows) addViews(row);
  }
  void addViewsTo(PublicPage& page) { addViewsTo(page.rows); }
  // Syncs the log through `fd` for the groups the writer committed and answers them.
  void syncLoop(int fd);
  // Answers every job of `group`.
  static void answer(std::vector<std::shared_ptr<Job>>& group);
  // Checkpoints leave the commit: once 1000 frames since the last one are in the log, the writer
  // wakes a checkpoint thread with a connection of its own, which copies them into the database
  // file while the writer goes on (a PASSIVE checkpoint never blocks a writer); without that
  // connection the writer checkpoints between groups. Measured under 64 creating connections: a
  // checkpoint on the writer stopped it for 6 ms (the sync of the database file) about fifteen
  // times a second, and every create queued behind it waited as long. The log restarts from its
  // beginning only at a group that begins with every frame copied, which a checkpoint beside a
  // busy writer never achieves, so once it holds kRestartFrames the writer copies the rest itself
  // and so bounds it (64 MiB of 4 KiB pages).
  void takeOverCheckpoints();
  void checkpointIfDue();
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kRestartFrames = 16000;
  void checkpointLoop();
  // Opens the write-ahead log for syncing it apart from the writer and lets commits skip their
  // own sync; without the log (another journal mode, no such file) commits stay synchronous.
  void startLogSync();
  // Ends the sweeper, then the writer once its queue is empty, then the sync thread once every
  // committed group is answered; idempotent.
  void stopThreads();
  std::unique_ptr<db::Connection> acquireReader();
  void releaseReader(std::unique_ptr<db::Connection> c);

  std::string path_;
  const Clock* clock_ = &systemClock();
  std::function<std::string(size_t)> genId_;
  std::unique_ptr<db::Connection> writer_;  // used by the writer thread only (and migrate)

  std::mutex readMu_;
  std::vector<std::unique_ptr<db::Connection>> idleReaders_;  // guarded by readMu_

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by writeMu_
  bool stopping_ = false;                   // guarded by writeMu_
  bool sweeperStopping_ = false;            // guarded by writeMu_
  std::thread writerThread_;
  std::thread sweeperThread_;

  // The log's sync, apart from the writer: groups committed and waiting for it, oldest first.
  // The write-ahead log, opened read-only once for each sync thread; -1: commits sync.
  std::array<int, 2> logFds_{-1, -1};
  std::function<int()> logSync_;  // fdatasync of a thread's descriptor unless a test replaced it
  std::vector<std::thread> syncThreads_;
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  // Guarded by syncMu_: the groups awaiting their sync, by number in commit order; how many
  // were committed, and how many of those a sync that began after them covers.
  std::deque<std::pair<uint64_t, std::vector<std::shared_ptr<Job>>>> synced_;
  uint64_t committedGroups_ = 0;
  uint64_t coveredGroups_ = 0;
  bool syncStopping_ = false;
  ThrottledLog syncFailed_{std::chrono::minutes(1)};

  // Views counted and not yet in the database, by paste id, in shards by the id's hash so that
  // reads on many threads seldom meet on one mutex: `pending` since the writer last took them,
  // `applying` taken into the group it commits now.
  struct IdHash {
    using is_transparent = void;  // probed with string_views
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using ViewCounts = std::unordered_map<std::string, int64_t, IdHash, std::equal_to<>>;
  struct ViewShard {
    std::mutex mu;
    ViewCounts pending;   // guarded by mu
    ViewCounts applying;  // guarded by mu; changed by the writer
  };
  static constexpr size_t kViewShards = 16;
  std::array<ViewShard, kViewShards> views_;
  ViewShard& viewShard(std::string_view id);
  // Views counted by IncrementViews, and those since written or dropped by the writer: while the
  // two are equal no view sits in the shards, and reads skip them. One counter per view on the
  // read path, the other moved only by the writer.
  std::atomic<uint64_t> viewsCounted_{0};
  std::atomic<uint64_t> viewsLanded_{0};
  // Set by the first view counted after the writer took them, which then arms viewsDueAt_.
  std::atomic<bool> viewsArmed_{false};
  std::optional<std::chrono::steady_clock::time_point> viewsDueAt_;  // guarded by writeMu_
  std::atomic<uint64_t> viewsSeq_{0};
  // The size in characters of the listed paste `row` (its rowid `rowid`) read on `c`, from
  // chars_ or counted now and kept. Content never changes while a paste exists; the creation time
  // tells a paste from a later one under the same id.
  std::expected<int64_t, Error> charCount(db::Connection& c, const PasteRow& row, int64_t rowid);
  static constexpr size_t kCharCounts = 65536;  // sizes kept; all dropped when full
  std::mutex charsMu_;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>, IdHash, std::equal_to<>>
      chars_;  // guarded by charsMu_: id -> (created_at, characters)

  // Frames in the log after the last commit (the engine's log hook); read by the writer only.
  int logFrames_ = 0;
  // The checkpoint thread and its connection; null when it could not be opened.
  std::unique_ptr<db::Connection> checkpointer_;
  std::thread checkpointThread_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool checkpointDue_ = false;       // guarded by checkpointMu_
  bool checkpointStopping_ = false;  // guarded by checkpointMu_
  // Frames of the log the last checkpoint had copied, for the writer's threshold.
  std::atomic<int> checkpointedFrames_{0};
  // Written by the writer thread only (relaxed: each is a figure on its own, read without order).
  std::atomic<bool> writerRunning_{false};
  // The store clock's monotonic reading, in nanoseconds, when the current group began; 0 idle.
  std::atomic<int64_t> groupStartedAt_{0};
  std::atomic<WriterObserver*> writerObserver_{nullptr};

  // Bumped by the writer after every group, before its jobs are answered: a reader that sees the
  // same value twice knows no write landed in between.
  std::atomic<uint64_t> writeGeneration_{0};
  // The same for the groups that ran jobs (those that only wrote views leave it), for the count.
  std::atomic<uint64_t> rowsGeneration_{0};
  // The last public count, valid for the second and write generation it was taken at. Counting
  // visits every public row, so each listing would otherwise cost time in proportion to the
  // table; `countMu_` also makes concurrent listings wait for one count instead of all counting.
  std::mutex countMu_;
  int64_t countSecond_ = -1;           // guarded by countMu_
  uint64_t countGeneration_ = 0;       // guarded by countMu_
  int64_t countValue_ = 0;             // guarded by countMu_
  std::condition_variable sweeperCv_;  // wakes the sweeper to stop; waits on writeMu_
  // Failures nobody is answered about, logged at most once a minute each: under a full disk
  // every read would otherwise add a line.
  ThrottledLog viewsFailed_{std::chrono::minutes(1)};
  ThrottledLog countFailed_{std::chrono::minutes(1)};
  ThrottledLog sweepFailed_{std::chrono::minutes(1)};
  ThrottledLog checkpointFailed_{std::chrono::minutes(1)};
};

template <typename F>
auto Store::read(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  using R = decltype(f(std::declval<db::Connection&>()));
  auto conn = acquireReader();
  if (!conn) {
    // A reader could not be opened; the failure is reported like any statement's.
    auto c = db::Connection::open(path_, db::Connection::Mode::kReadOnly);
    if (!c) return R(std::unexpected(c.error()));
    conn = std::move(*c);
  }
  R result = f(*conn);
  releaseReader(std::move(conn));
  return result;
}

template <typename F>
auto Store::withViews(F&& read) -> decltype(read()) {
  while (true) {
    const uint64_t seq = viewsSeq_.load();
    if (seq & 1) {
      // A commit of views is landing: a snapshot taken now may hold them or not.
      std::this_thread::yield();
      continue;
    }
    auto r = read();
    if (!r) return r;
    // Landed first: counted can only have grown since, so equal means none held at that point.
    const uint64_t landed = viewsLanded_.load();
    if (landed != viewsCounted_.load()) addViewsTo(*r);
    // Also when none are held now: the snapshot may predate the commit that wrote them.
    if (viewsSeq_.load() == seq) return r;
  }
}

template <typename F>
auto Store::write(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  return writeJob(std::forward<F>(f), true);
}

template <typename F>
auto Store::writeStatement(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  return writeJob(std::forward<F>(f), false);
}

template <typename F>
auto Store::writeJob(F&& f, bool savepoint) -> decltype(f(std::declval<db::Connection&>())) {
  using R = decltype(f(std::declval<db::Connection&>()));
  using T = typename R::value_type;
  if constexpr (std::is_void_v<T>) {
    return runJob(std::forward<F>(f), savepoint);
  } else {
    // The value travels out of the job beside the writer's answer; it is set only when the job
    // succeeded, and read only when the whole write did.
    std::optional<T> value;
    auto done = runJob(
        [&](db::Connection& c) -> std::expected<void, Error> {
          R r = f(c);
          if (!r) return std::unexpected(std::move(r.error()));
          value.emplace(std::move(*r));
          return {};
        },
        savepoint);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
  }
}

}  // namespace vorlane
