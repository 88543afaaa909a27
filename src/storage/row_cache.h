// Rows of recently read pastes, kept by the SQLite engine so that a read of a paste read a moment
// ago costs a lookup instead of a read transaction of the engine (about a fifth of a cheap JSON
// read's CPU).
//
// A kept row equals the database's: the writer adds the views it lands to the kept rows inside
// the same landing that clears them from memory, any commit that may change existing rows (a
// deletion, a burn, a sweep) ends every row kept before it, and a row is kept only when neither
// happened while it was read (both announce themselves before their commit can be seen: the
// views' and the listing's sequence locks of the store). Writes of other processes on the file
// (the command line's removal) are seen when the second a row was kept in ends. Kept: rows found
// by their generated id, with neither password nor burn, content of at most kMaxContent bytes;
// bounded per shard by bytes, a full shard dropped whole.
//
// Used by the store; thread-safe: sixteen shards, each under its own mutex held only to copy a
// row in or out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "storage/store.h"

namespace vorlane {

class RowCache {
 public:
  // What a row is valid for: the second it was read in and the count of row-changing commits.
  struct Stamp {
    int64_t second = 0;
    uint64_t changes = 0;
  };
  static constexpr size_t kMaxContent = 64 * 1024;
  static constexpr size_t kShardBytes = 2 * 1024 * 1024;  // 32 MiB in all

  // Whether `row`, found under `key`, may be kept at all.
  static bool keepable(std::string_view key, const PasteRow& row) {
    return row.ID == key && !row.PasswordHash && !row.BurnAfterRead &&
           row.Content.size() <= kMaxContent;
  }
  // A copy of the row kept under `key` when it was kept under `now`; none otherwise.
  std::optional<PasteRow> find(std::string_view key, const Stamp& now);
  // Keeps `row` under its id and `stamp` when `stillValid()`, called under the shard's lock,
  // says nothing changed since the read began.
  void keep(const PasteRow& row, const Stamp& stamp, const std::function<bool()>& stillValid);
  // Adds `n` views to the row kept under `id`, if any; called while the views land.
  void addViews(std::string_view id, int64_t n);

 private:
  struct Entry {
    Stamp stamp;
    PasteRow row;
  };
  struct Shard {
    // Taken inside a ViewCounter's shard lock when views land (ViewCounter::settle): nothing
    // held under this one takes a shard of counts.
    Mutex mu;
    std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> rows GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 16;
  Shard& shard(std::string_view id) { return shards_[IdHash{}(id) % kShards]; }
  static size_t bytesOf(const PasteRow& r);

  std::array<Shard, kShards> shards_;
};

}  // namespace vorlane
