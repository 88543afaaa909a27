// Highlighted markup of pastes, kept because a paste's content and language never change while
// it exists: repeated views of a paste then skip the highlighter.
//
// Entries are keyed by the paste's id and creation time together with its language, content
// length and a hash of its content, so that a row purged and later replaced under the same id
// can never be answered with another paste's markup. Beside the markup an entry may keep the
// gzip pieces of the page parts that follow from the content alone (made the first time a client
// asks for the gzip page), so the page is compressed once per cached markup. The cache is bounded
// by the bytes it holds, markup and pieces, and drops the least recently used entries first;
// markup larger than a tenth of the bound is not kept. The process makes one at start and gives it
// to the page handlers; tests make their own. Thread-safe: one mutex guards the map and list, and
// highlighting runs outside it.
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
  // as gzip pieces, in the maker's order, and a hash of their bytes, which names them in tags.
  struct Pieces {
    std::vector<std::string> parts;
    std::vector<http::DeflatePiece> pieces;
    std::string hash;
    size_t bytes() const;
  };
  using PiecesMaker = std::function<std::optional<Pieces>(const std::string& markup)>;
  // The pieces of `row` from its entry, or made by `make` from its markup (outside the lock) and
  // kept with it; none when `make` gives none or the markup is too large to keep.
  std::shared_ptr<const Pieces> pieces(const PasteRow& row, const PiecesMaker& make);

  size_t bytes();
  size_t entries();
  // Lookups answered from the cache, and those that had to highlight, since construction. Relaxed
  // counters, read without the mutex.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> html;
    std::shared_ptr<const Pieces> pieces;  // none until first asked for
    size_t bytes() const;
  };
  void evictLocked();

  const size_t maxBytes_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
  size_t bytes_ = 0;                                                   // guarded by mu_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vorlane
