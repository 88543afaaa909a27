// Small parts that both engines of the Store compose: the shared creation of a paste, reads that
// add the views held in memory, the listed sizes in characters, the observers of writes, the
// drawing of fresh ids and the pieces of can items. The larger parts have headers of their own
// (view_counter.h, public_total.h, sweep.h, row_cache.h).
//
// Synchronisation: ListedSizes under its own mutex; WriteObservers through an atomic (the writer
// observer) and a mutex (the listing observer); the free functions hold no state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "storage/store.h"
#include "storage/view_counter.h"

namespace vorlane {

// Fresh ids are drawn again on a collision with an existing row: with hundreds of millions of
// possible ids a full table would otherwise fail one creation in a few thousand.
inline constexpr int kIdAttempts = 8;

// Draws a fresh id of the given length (genSlug unless a test replaced it).
using IdSource = std::function<std::string(size_t)>;
IdSource defaultIdSource();

// The `n` bytes of `item` from `offset`: a view of its Content, or of `scratch` once read from
// its Bytes.
std::expected<std::string_view, Error> itemPiece(const CanItem& item, int64_t offset, size_t n,
                                                 std::string& scratch);

// The sizes in characters of listed pastes, kept once counted: content never changes while a
// paste exists, and the creation time tells a paste from a later one under the same id.
class ListedSizes {
 public:
  // The size of the listed paste `row`, from the sizes kept or through `count` (which reads it
  // from the database) and then kept.
  std::expected<int64_t, Error> charCount(
      const PasteRow& row, const std::function<std::expected<int64_t, Error>()>& count)
      EXCLUDES(mu_);
  // Keeps `chars` as the size of the paste `id` created at `createdAt`.
  void keep(const std::string& id, int64_t createdAt, int64_t chars) EXCLUDES(mu_);

 private:
  static constexpr size_t kMaxKept = 65536;  // sizes kept; all dropped when full
  Mutex mu_;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>, IdHash, std::equal_to<>> sizes_
      GUARDED_BY(mu_);  // id -> (created_at, characters)
};

// Who is told of the engine's writes (Store::setWriterObserver, Store::setListingObserver).
class WriteObservers {
 public:
  void setWriter(WriterObserver* o) { writer_.store(o, std::memory_order_release); }
  void setListing(std::shared_ptr<ListingObserver> o) EXCLUDES(listingMu_) {
    MutexLock lock(listingMu_);
    listing_ = std::move(o);
  }
  // After every write transaction committed (or group of them), before any of it is answered.
  void groupDone(size_t jobs, std::chrono::nanoseconds took) {
    if (auto* o = writer_.load(std::memory_order_acquire)) o->groupDone(jobs, took);
  }
  std::shared_ptr<ListingObserver> listing() EXCLUDES(listingMu_) {
    MutexLock lock(listingMu_);
    return listing_;
  }

 private:
  std::atomic<WriterObserver*> writer_{nullptr};
  Mutex listingMu_;
  std::shared_ptr<ListingObserver> listing_ GUARDED_BY(listingMu_);
};

// Inserts `row`, the paste as its creation made it (the columns written at creation filled in,
// its deletion token as the token's digest), under row.ID, drawing a fresh id into row.ID on each
// collision, at most kIdAttempts times. `checked`: what its creation checks worked out.
using InsertPaste =
    std::function<std::expected<void, Error>(PasteRow& row, const PreparedPaste& checked)>;

// Store::CreatePaste for an engine: draws the id and the deletion token, counts a listed paste's
// size (kept in `sizes`), makes the row to insert (its content moved in and back, never copied)
// and inserts it through `insert`, then completes the record.
std::expected<Paste, Error> createPaste(Paste p, PreparedPaste checked, const IdSource& genId,
                                        ListedSizes& sizes, const InsertPaste& insert);

// The number of characters SQLite's LENGTH() gives for `text`: those before the first NUL, a
// lead byte (0xC0 and above) counted with the continuation bytes that follow it, any other byte
// on its own. Both engines list sizes by this rule, so invalid UTF-8 counts alike on both.
int64_t textLength(std::string_view text);

// The size a listing shows for content stored under `contentType`: its bytes for a file or text
// in another encoding (text/content_sniff's storedAsBytes), which characters would miscount (a
// NUL ends them), else textLength.
int64_t listedSize(std::string_view contentType, std::string_view content);

// `row` (read without its content) as operators see it, its content `bytes` long: the password
// hash and the deletion token left out.
OperatorPaste operatorPaste(PasteRow row, int64_t bytes);

namespace detail {
inline void addViewsTo(ViewCounter& views, PasteRow& row) { views.addTo(row.ID, row.ViewCount); }
inline void addViewsTo(ViewCounter& views, std::optional<PasteRow>& row) {
  if (row) addViewsTo(views, *row);
}
inline void addViewsTo(ViewCounter& views, std::vector<PasteRow>& rows) {
  for (PasteRow& row : rows) addViewsTo(views, row);
}
inline void addViewsTo(ViewCounter& views, Store::PublicPage& page) {
  addViewsTo(views, page.rows);
}
}  // namespace detail

// Runs `read`, which returns std::expected of rows, of an optional row or of a page, and adds to
// each row the views counted in `views` that its snapshot of the database lacks. Retried when a
// commit of views overlapped it (a sequence lock: the engine makes the counter's odd while such a
// commit runs).
template <typename F>
auto withViews(ViewCounter& views, F&& read) -> decltype(read()) {
  while (true) {
    const uint64_t seq = views.seq();
    if (seq & 1) {
      // A commit of views is landing: a snapshot taken now may hold them or not.
      std::this_thread::yield();
      continue;
    }
    auto r = read();
    if (!r) return r;
    if (views.anyHeld()) detail::addViewsTo(views, *r);
    // Also when none are held now: the snapshot may predate the commit that wrote them.
    if (views.seq() == seq) return r;
  }
}

}  // namespace vorlane
