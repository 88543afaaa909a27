// Highlighted markup of pastes, kept because a paste's content and language never change while
// it exists: repeated views of a paste then skip the highlighter. The markup is of the part of
// the content a page shows: all of it, or for a paste over the cache's PageCut only its first
// lines, so a large paste is highlighted, kept and sent only as far as its page shows it.
//
// A paste with a rendered form (Markdown, ANSI colour: language/rendered_view.h) has an entry per
// view, its source and its rendered form each made and kept on its own.
//
// Entries are keyed by the paste's id, creation time, language and stored deletion-token digest,
// all known without reading the content, so that a view whose markup is cached never reads it: a
// row deleted and later replaced under the same id has another creation time and another digest
// (random per paste), and can never be answered with the old paste's markup. (Items of a can have
// no token; their ids are drawn at random, never chosen by a client.) Beside the
// markup an entry keeps the parts of the page that follow from the content alone, as they are and
// as gzip pieces, so each is made once per entry and the answers share them rather than copy
// them. The cache is bounded by the bytes it keeps, markup, parts and pieces, and drops the least
// recently used entries first; markup larger than a tenth of the bound is not kept. An entry,
// kept or not, lives as long as an answer still holds what it gave: lookups meanwhile find it,
// and concurrent lookups of one paste wait for a single making of its markup and parts, which
// alone reads the content (20 cold views of one large paste highlight it once and hold one copy
// of it). The process makes one at start and gives it to the page handlers; tests make their own.
//
// Thread-safe: one mutex guards the index and the LRU list; each entry has its own mutex, held
// while its markup or parts are made. The two never nest: an entry's is let go of before the
// cache's is taken to count it.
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
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/compression.h"
#include "language/rendered_view.h"
#include "storage/store.h"

namespace vorlane {

// The size the process gives its cache of paste-page markup.
inline constexpr size_t kPageMarkupCacheBytes = 32u << 20;

// How much of a paste its page shows whole: content over either bound (0: none) is shown only in
// part, and that part is kept to a quarter of each bound. A 4 MB paste shown whole made a 22 MB
// page of 360,000 nodes that took 42 s to open; a cut to the whole bounds (20,000 lines of it)
// still made a 4.3 MB page of 80,000 elements taking 1.3 s, and a quarter of them opens in well
// under a second.
struct PageCut {
  int64_t maxBytes = 0;
  int64_t maxLines = 0;
};

// The part of `content` a page shows under `cut`: all of it when it is within both bounds, else
// its longest run of whole lines within a quarter of each (the line feed after them cut off with
// the rest), or, when even the first line is over that byte bound, that line's first bytes up to
// it and never inside a UTF-8 sequence. A prefix of `content`.
std::string_view shownPart(std::string_view content, const PageCut& cut);

class MarkupCache {
 public:
  explicit MarkupCache(size_t maxBytes, PageCut cut = {}) : maxBytes_(maxBytes), cut_(cut) {}
  MarkupCache(const MarkupCache&) = delete;
  MarkupCache& operator=(const MarkupCache&) = delete;

  // The markup of shownPart(`row`'s content, cut()) in its stored language, from the cache or
  // freshly made: its rendered view unless `source` (viewMarkup), what it shows in `info` when
  // given. The row must carry its content (not read by Store::GetPasteHead).
  std::shared_ptr<const std::string> markup(const PasteRow& row, bool source = false,
                                            ViewInfo* info = nullptr) EXCLUDES(mu_);

  // What the pages made with this cache show of a paste.
  const PageCut& cut() const { return cut_; }

  // What a page keeps beside the markup: the parts it splices into its frame, as they are and
  // as gzip pieces, in the maker's order, a hash of their bytes, which names them in tags, the
  // content's line count and length, and the bytes and lines of the part shown, which the frame
  // shows. A part may be the markup itself (then counted once).
  struct Pieces {
    std::vector<std::shared_ptr<const std::string>> parts;
    std::vector<http::DeflatePiece> pieces;
    std::string hash;
    int64_t lineCount = 0;
    int64_t contentBytes = 0;
    int64_t shownBytes = 0;
    int64_t shownLines = 0;
    ViewInfo view;  // what the markup shows: set by the cache, whatever the maker gave
    // The page around these parts, kept by the page code for later views: opaque here, one per
    // entry, about the size of the page without its parts.
    struct FrameSlot {
      Mutex mu;
      std::shared_ptr<const void> frame GUARDED_BY(mu);  // null until a usable one is made
      std::string refused GUARDED_BY(mu);                // what a frame that cannot be kept was of
    };
    std::shared_ptr<FrameSlot> frameSlot = std::make_shared<FrameSlot>();
    size_t bytes() const;
  };
  // The content of the paste whose entry a lookup has to make: the row's own, or read now for a
  // row read without it; null when it cannot be had. Called at most once per lookup.
  using ContentSource = std::function<const std::string*()>;
  // Given the markup (of the part shown) and the whole content.
  using PiecesMaker = std::function<std::optional<Pieces>(
      const std::shared_ptr<const std::string>& markup, std::string_view content)>;
  // The pieces of `row` from its entry, or made by `make` from the markup and the content that
  // `content` gives, and kept with it; none when `make` gives none or the content cannot be had.
  // `row` need not carry its content: only a lookup that makes the entry asks `content` for it,
  // and lookups that find the entry being made wait for it. What is returned keeps the entry
  // alive, for other lookups to find.
  // `source` picks the view as markup() does.
  std::shared_ptr<const Pieces> pieces(const PasteRow& row, const ContentSource& content,
                                       const PiecesMaker& make, bool source = false) EXCLUDES(mu_);

  size_t bytes() EXCLUDES(mu_);
  size_t entries() EXCLUDES(mu_);
  // Lookups answered from the cache, and those that had to highlight, since construction. Relaxed
  // counters, read without the mutex.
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
    Mutex making;  // held while html or pieces are made
    std::shared_ptr<const std::string> html GUARDED_BY(making);  // set once
    ViewInfo view GUARDED_BY(making);                            // set with html
    std::shared_ptr<const Pieces> pieces GUARDED_BY(making);     // set once, when first asked for
    size_t bytes() const REQUIRES(making);
    Keeping keeping;  // only through keepingOf
  };
  Keeping& keepingOf(Slot& slot) REQUIRES(mu_) { return slot.keeping; }
  // The slot of `key`, alive or new, moved to the front when kept.
  std::shared_ptr<Slot> slotFor(std::string key) EXCLUDES(mu_);
  // The markup of `slot`, made from `content` when it has none yet. Whether it was made now.
  bool ensureHtml(Slot& slot, const PasteRow& row, std::string_view content, bool source)
      REQUIRES(slot.making);
  // Keeps `slot` (or leaves it out when its markup is too large) and counts its `bytes`.
  void settle(const std::shared_ptr<Slot>& slot, size_t markupBytes, size_t bytes) EXCLUDES(mu_);
  void evictLocked() REQUIRES(mu_);

  const size_t maxBytes_;
  const PageCut cut_;
  Mutex mu_;
  std::list<std::shared_ptr<Slot>> lru_ GUARDED_BY(mu_);  // kept slots, most recently used first
  // Every slot still alive, kept or only held by answers. Dead ones are swept when the map has
  // doubled since the last sweep.
  std::unordered_map<std::string, std::weak_ptr<Slot>> slots_ GUARDED_BY(mu_);
  size_t sweepAt_ GUARDED_BY(mu_) = 64;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vorlane
