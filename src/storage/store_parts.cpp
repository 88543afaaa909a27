// The small parts both engines compose: creation, listed sizes, ids and can item pieces.
#include "storage/store_parts.h"

#include "storage/deletion_token.h"
#include "storage/identifiers.h"
#include "text/content_sniff.h"

namespace vorlane {

IdSource defaultIdSource() {
  return [](size_t n) { return genSlug(n); };
}

std::expected<std::string_view, Error> itemPiece(const CanItem& item, int64_t offset, size_t n,
                                                 std::string& scratch) {
  if (item.Bytes == nullptr) return item.Content.substr(static_cast<size_t>(offset), n);
  if (auto r = item.Bytes->readAt(offset, n, scratch); !r) return std::unexpected(r.error());
  return std::string_view(scratch);
}

std::expected<int64_t, Error> ListedSizes::charCount(
    const PasteRow& row, const std::function<std::expected<int64_t, Error>()>& count) {
  {
    MutexLock lock(mu_);
    auto it = sizes_.find(row.ID);
    if (it != sizes_.end() && it->second.first == row.CreatedAt) return it->second.second;
  }
  auto n = count();
  if (!n) return n;
  keep(row.ID, row.CreatedAt, *n);
  return n;
}

void ListedSizes::keep(const std::string& id, int64_t createdAt, int64_t chars) {
  MutexLock lock(mu_);
  if (sizes_.size() >= kMaxKept) sizes_.clear();
  sizes_.insert_or_assign(id, std::pair{createdAt, chars});
}

std::expected<Paste, Error> createPaste(Paste p, PreparedPaste checked, const IdSource& genId,
                                        ListedSizes& sizes, const InsertPaste& insert) {
  // Whether it burns decides, with its visibility and password, whether it is listed.
  checked.BurnAfterRead = p.BurnAfterRead;
  // A public paste is listed at once: its size is counted here, not read back by the listings.
  if (checked.listing() != ListingEffect::kNone) {
    checked.Chars = listedSize(checked.ContentType, p.Content);
  }

  std::string token = genDeletionToken();
  auto digest = deletionTokenDigest(token);
  if (!digest) return std::unexpected(digest.error());

  PasteRow row;
  // Drawn before the write, which then draws again only on a collision.
  row.ID = genId(6);
  row.CustomSlug = checked.CustomSlug;
  row.Content = std::move(p.Content);
  row.ContentType = checked.ContentType;
  row.Language = p.Language;
  row.Title = p.Title;
  row.PasswordHash = checked.PasswordHash;
  row.ExpiresAt = checked.ExpiresAt;
  row.BurnAfterRead = p.BurnAfterRead;
  row.Visibility = std::string(checked.Visibility);
  row.CreatedAt = checked.CreatedAt;
  row.DeletionToken = std::move(*digest);
  row.CreatorNetwork = checked.CreatorNetwork;
  auto inserted = insert(row, checked);
  p.Content = std::move(row.Content);
  if (!inserted) return std::unexpected(inserted.error());
  if (checked.listing() != ListingEffect::kNone) sizes.keep(row.ID, row.CreatedAt, checked.Chars);

  p.ID = std::move(row.ID);
  p.CreatedAt = row.CreatedAt;
  p.ExpiresAt = row.ExpiresAt;
  p.Visibility = std::move(row.Visibility);
  p.DeletionToken = std::move(token);
  return p;
}

int64_t listedSize(std::string_view contentType, std::string_view content) {
  if (text::storedAsBytes(contentType)) return static_cast<int64_t>(content.size());
  return textLength(content);
}

int64_t textLength(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size() && text[i] != '\0';) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    ++n;
  }
  return n;
}

OperatorPaste operatorPaste(PasteRow r, int64_t bytes) {
  OperatorPaste p;
  p.ID = std::move(r.ID);
  p.CustomSlug = std::move(r.CustomSlug);
  p.Title = std::move(r.Title);
  p.Visibility = std::move(r.Visibility);
  p.ContentType = std::move(r.ContentType);
  p.Language = std::move(r.Language);
  p.CreatedAt = r.CreatedAt;
  p.ExpiresAt = r.ExpiresAt;
  p.DeletedAt = r.DeletedAt;
  p.ViewCount = r.ViewCount;
  p.Bytes = bytes;
  p.BurnAfterRead = r.BurnAfterRead;
  p.Protected = r.PasswordHash.has_value();  // the hash itself is never shown
  p.CanID = std::move(r.CanID);
  return p;
}

}  // namespace vorlane
