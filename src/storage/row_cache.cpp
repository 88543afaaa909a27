#include "storage/row_cache.h"

#include "storage/columns.h"

namespace vorlane {

size_t RowCache::bytesOf(const PasteRow& r) {
  // The key holds the id a second time; every text column of the table counts its bytes.
  size_t n = sizeof(Entry) + r.ID.size();
  for (const auto& c : columns::pastes()) {
    if (const auto* m = std::get_if<std::string PasteRow::*>(&c.member)) n += (r.**m).size();
    if (const auto* m = std::get_if<std::optional<std::string> PasteRow::*>(&c.member)) {
      n += (r.**m) ? (r.**m)->size() : 0;
    }
  }
  return n;
}

std::optional<PasteRow> RowCache::find(std::string_view key, const Stamp& now) {
  Shard& s = shard(key);
  MutexLock lock(s.mu);
  auto it = s.rows.find(key);
  if (it == s.rows.end()) return std::nullopt;
  const Stamp& kept = it->second.stamp;
  if (kept.second != now.second || kept.changes != now.changes) return std::nullopt;
  return it->second.row;
}

void RowCache::keep(const PasteRow& row, const Stamp& stamp,
                    const std::function<bool()>& stillValid) {
  const size_t bytes = bytesOf(row);
  Shard& s = shard(row.ID);
  MutexLock lock(s.mu);
  if (!stillValid()) return;
  if (auto it = s.rows.find(row.ID); it != s.rows.end()) {
    s.bytes -= bytesOf(it->second.row);
    s.rows.erase(it);
  }
  if (s.bytes + bytes > kShardBytes) {
    s.rows.clear();
    s.bytes = 0;
  }
  s.rows.emplace(row.ID, Entry{stamp, row});
  s.bytes += bytes;
}

void RowCache::addViews(std::string_view id, int64_t n) {
  Shard& s = shard(id);
  MutexLock lock(s.mu);
  if (auto it = s.rows.find(id); it != s.rows.end()) it->second.row.ViewCount += n;
}

}  // namespace vorlane
