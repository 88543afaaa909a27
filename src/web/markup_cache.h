// Highlighted markup of pastes, kept because a paste's content and language never change while
// it exists: repeated views of a paste then skip the highlighter.
//
// Entries are keyed by the paste's id and creation time together with its language, content
// length and a hash of its content, so that a row purged and later replaced under the same id
// can never be answered with another paste's markup. Beside the markup an entry keeps the parts of
// the page that follow from the content alone, as they are and as gzip pieces, so each is made
// once per entry and the answers share them rather than copy them. The cache is bounded by the
// bytes it keeps, markup, parts and pieces, and drops the least recently used entries first;
// markup larger than a tenth of the bound is not kept. An entry, kept or not, lives as long as an
// answer still holds what it gave: lookups meanwhile find it, and concurrent lookups of one paste
// wait for a single making of its markup and parts (20 cold views of one large paste highlight it
// once). The process makes one at start and gives it to the page handlers; tests make their own.
//
// Thread-safe: one mutex guards the index and the LRU list; each entry has its own mutex, held
// while its markup or parts are made, never while the cache's is taken (a new entry's is taken
// under the cache's, before anyone else can see the entry).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/compression.h"
#include "storage/store.h"

namespace vorlane {

// The size the process gives its cache of paste-page markup.
inline constexpr size_t kPageMarkupCacheBytes = 32u << 20;

class MarkupCache {
 public:
  explicit MarkupCache(size_t maxBytes) : maxBytes_(maxBytes) {}
  MarkupCache(const MarkupCache&) = delete;
  MarkupCache& operator=(const MarkupCache&) = delete;

  // The markup of `row`'s content in its stored language, from the cache or freshly made.
  std::shared_ptr<const std::string> markup(const PasteRow& row);

  // What a page keeps beside the markup: the parts it splices into its frame, as they are and
  // as gzip pieces, in the maker's order, and a hash of their bytes, which names them in tags. A
  // part may be the markup itself (then counted once).
  struct Pieces {
    std::vector<std::shared_ptr<const std::string>> parts;
    std::vector<http::DeflatePiece> pieces;
    std::string hash;
    size_t bytes() const;
  };
  using PiecesMaker =
      std::function<std::optional<Pieces>(const std::shared_ptr<const std::string>& markup)>;
  // The pieces of `row` from its entry, or made by `make` from its markup and kept with it; none
  // when `make` gives none. What is returned keeps the entry alive, for other lookups to find.
  // With `release`, the caller's copy of the content (which `make` must not read through it):
  // when the entry's pieces are found already made or being made by another lookup, `*release` is
  // emptied and its memory freed before waiting, so that many views of one large paste hold one
  // copy of it rather than one each (100 concurrent views of a 5 MB paste held 400 MB waiting).
  // Such a lookup never makes the pieces itself: if the other lookup made none, it gets none.
  std::shared_ptr<const Pieces> pieces(const PasteRow& row, const PiecesMaker& make,
                                       std::string* release = nullptr);

  size_t bytes();
  size_t entries();
  // Lookups answered from the cache, and those that had to highlight, since construction. Relaxed
  // counters, read without the mutex.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    explicit Slot(std::string k) : key(std::move(k)) {}
    const std::string key;
    std::mutex making;                        // held while html or pieces are made
    std::shared_ptr<const std::string> html;  // guarded by making
    std::shared_ptr<const Pieces> pieces;     // guarded by making; none until first asked for
    size_t bytes() const;                     // call with making held
    // Whether pieces are there, or being made by a lookup; read without making held.
    std::atomic<bool> piecesReady{false};
    std::atomic<bool> piecesMaking{false};
    bool kept = false;                              // in lru_; guarded by mu_
    std::list<std::shared_ptr<Slot>>::iterator at;  // its place in lru_ when kept; guarded by mu_
    size_t counted = 0;                             // its bytes in bytes_; guarded by mu_
  };
  // The slot of `key`, alive or new, moved to the front when kept. `found` (given by lookups for
  // pieces only) tells which; a new slot is then marked as having its pieces made, and its lock
  // is taken into `making` before any other lookup can find it.
  std::shared_ptr<Slot> slotFor(std::string key, bool* found = nullptr,
                                std::unique_lock<std::mutex>* making = nullptr);
  // Keeps `slot` (or leaves it out when its markup is too large) and counts its `bytes`.
  void settle(const std::shared_ptr<Slot>& slot, size_t markupBytes, size_t bytes);
  void evictLocked();

  const size_t maxBytes_;
  std::mutex mu_;
  std::list<std::shared_ptr<Slot>> lru_;  // kept slots, most recently used first; guarded by mu_
  // Every slot still alive, kept or only held by answers; guarded by mu_. Dead ones are swept
  // when the map has doubled since the last sweep.
  std::unordered_map<std::string, std::weak_ptr<Slot>> slots_;
  size_t sweepAt_ = 64;  // guarded by mu_
  size_t bytes_ = 0;     // guarded by mu_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vorlane
