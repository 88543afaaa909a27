// One shared, immutable copy of each form in which the reads answer a large paste's content: the
// content itself (raw and item reads), its JSON string literal (the JSON read), and their
// compressed forms. A stalled or slow reader's answer holds the form it shares, not a copy, so N
// readers of one paste cost its size once (400 stalled readers of a 5 MB paste held 1.9 GB when
// each answer had its own copy).
//
// Entries are keyed by the form, the paste's id, creation time and stored deletion-token digest:
// content never changes while a paste exists, and a row deleted and replaced under the same id
// has another creation time and another (random) digest, so it can never be answered with the
// old paste's bytes. The caller has already read and checked the row (expiry, password, burn)
// before it asks; the cache decides nothing about access.
//
// An entry lives while an answer holds what it gave, so lookups meanwhile share it; beyond
// that, entries are kept by recent use up to a bound in bytes (which spares repeated reads the
// compression), and a form over a tenth of the bound is never kept, only shared while held.
// Concurrent lookups of one form wait for a single making of it.
//
// Thread-safe: one mutex (mu_) guards the index and the LRU list; each entry has its own mutex,
// held while its form is made. The two are never held together: an entry's is taken only after
// the cache's is let go of, and let go of before the cache's is taken again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/compression.h"
#include "storage/store.h"

namespace vorlane {

// The size the process gives its cache of answer contents.
inline constexpr size_t kContentCacheBytes = 32u << 20;

// Content above this size is answered from the cache, shared; smaller content is copied into each
// answer (a few kilobytes, less than the sharing costs).
inline constexpr size_t kSharedContentBytes = 16u << 10;

class ContentCache {
 public:
  // The forms kept per paste.
  enum class Kind : uint8_t {
    kContent,      // the content as stored
    kGzip,         // the content gzipped (the raw and item reads)
    kBrotli,       // the content in brotli
    kJsonString,   // the content as a JSON string literal, quotes included
    kJsonDeflate,  // that literal as a raw deflate piece, for a spliced gzip JSON answer
  };
  // A form's bytes. `made` is false for a compressed form that gains nothing (or failed): the
  // answer then goes out as it is, and the finding is kept like a form, so it is tried once.
  struct Form {
    bool made = true;
    std::string bytes;
    http::DeflatePiece piece;  // kJsonDeflate: the literal as a piece (`bytes` stays empty)
    bool utf8 = false;         // kContent: whether it is well-formed UTF-8
    size_t footprint() const { return bytes.capacity() + piece.deflated.capacity() + sizeof(Form); }
  };
  // Makes a form; none when it cannot be had (its content is gone or unreadable).
  using Maker = std::function<std::optional<Form>()>;

  explicit ContentCache(size_t maxBytes) : maxBytes_(maxBytes) {}
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // The form `kind` of `row`'s content: the one an entry holds, or made now by `make`, which
  // runs at most once among concurrent lookups of the same form and paste (with only that
  // entry's mutex held; a lookup after one that made none tries again). What is returned keeps
  // the entry alive and findable. Null when `make` gives none.
  std::shared_ptr<const Form> form(const PasteRow& row, Kind kind, const Maker& make) EXCLUDES(mu_);

  // The form `kind` of `row`'s content when an entry holds it made, without making or waiting
  // for it (for the I/O threads); null when there is none or it is being made.
  std::shared_ptr<const Form> find(const PasteRow& row, Kind kind) EXCLUDES(mu_);

  // Stops keeping every form of `row`'s content (a deleted paste): answers that hold one still
  // send it, and nothing finds it again. Other deletions (a burn, the sweeper, another process)
  // leave the forms to age out; they are never found either, since a read needs a live row.
  void forget(const PasteRow& row) EXCLUDES(mu_);

  // A hint for the I/O threads: ids and slugs whose paste had a content over
  // kSharedContentBytes when last read, so that such a read may look its row up without the
  // content and answer from made forms, rather than read the content only to hand itself to a
  // worker. A stale hint costs a hand-off, never a wrong answer (the forms are found by the
  // row's key). At most kLargeNames names, all dropped when full.
  static constexpr size_t kLargeNames = 4096;
  void noteLarge(std::string_view idOrSlug) EXCLUDES(namesMu_);
  bool knownLarge(std::string_view idOrSlug) EXCLUDES(namesMu_);

  // Bytes of the forms kept by recent use, and their number.
  size_t bytes() EXCLUDES(mu_);
  size_t entries() EXCLUDES(mu_);
  // Lookups that found their form, and those that made it, since construction.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Slot;
  // A slot's place in the cache, guarded by the cache's mu_. The analysis cannot name a mutex of
  // the enclosing object from a slot's member, so this is reached only through keepingOf, which
  // requires mu_.
  struct Keeping {
    bool kept = false;                              // in lru_
    std::list<std::shared_ptr<Slot>>::iterator at;  // its place in lru_ when kept
    size_t counted = 0;                             // its bytes in bytes_
  };
  struct Slot {
    explicit Slot(std::string k) : key(std::move(k)) {}
    const std::string key;
    Mutex making;  // held while the form is made; never together with the cache's mu_
    std::shared_ptr<const Form> form GUARDED_BY(making);  // set once
    Keeping keeping;                                      // only through keepingOf
  };
  Keeping& keepingOf(Slot& slot) REQUIRES(mu_) { return slot.keeping; }
  // The slot of `key`, alive or new, moved to the front when kept.
  std::shared_ptr<Slot> slotFor(std::string key) EXCLUDES(mu_);
  // Keeps `slot` (or leaves it out when its form is too large) and counts its `bytes`.
  void keep(const std::shared_ptr<Slot>& slot, size_t bytes) EXCLUDES(mu_);
  void evictLocked() REQUIRES(mu_);

  const size_t maxBytes_;
  Mutex mu_;  // never held together with a slot's making
  std::list<std::shared_ptr<Slot>> lru_ GUARDED_BY(mu_);  // kept slots, most recently used first
  // Every slot still alive, kept or only held by answers. Dead ones are swept when the map has
  // doubled since the last sweep.
  std::unordered_map<std::string, std::weak_ptr<Slot>> slots_ GUARDED_BY(mu_);
  size_t sweepAt_ GUARDED_BY(mu_) = 64;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  Mutex namesMu_;  // alone: never held with another
  std::unordered_set<std::string, IdHash, std::equal_to<>> largeNames_ GUARDED_BY(namesMu_);
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vorlane
