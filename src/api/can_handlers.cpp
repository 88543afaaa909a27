// The can endpoints: creation from a multipart form, the JSON listing, and one item's bytes.
#include "api/can_handlers.h"

#include <fmt/format.h>

#include <deque>
#include <vector>

#include "api/access.h"
#include "api/content_type.h"
#include "api/json_answer.h"
#include "api/rate_limit.h"
#include "api/storage_failure.h"
#include "api/untrusted_answer.h"
#include "base/log.h"
#include "http/multipart.h"
#include "json/decoder.h"
#include "storage/password.h"
#include "text/log_text.h"
#include "text/quote.h"

namespace vorlane {
namespace {

// Items one can may hold, text items and files together; the form reader already refuses more
// than this many parts. Without a bound a few MiB of "{}," would make a can of millions of rows
// whose every listing holds them all in memory at once.
constexpr size_t kMaxCanItems = http::kMaxFormParts;

// Retry-After of a refused upload: when the next token of the client's can bucket is due.
int64_t canRetryAfterFor(const RatePolicy& p) {
  return p.rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1 / p.rate + 0.999)) : 60;
}

std::string tooManyItems() { return fmt::format("can exceeds max {} items", kMaxCanItems); }

}  // namespace

itemMeta itemMeta::of(PasteRow&& item) {
  itemMeta m;
  m.URL = "/api/pastes/" + item.ID;
  m.ID = std::move(item.ID);
  m.Title = std::move(item.Title);
  m.ContentType = std::move(item.ContentType);
  m.Size = item.Size;
  return m;
}

json::Value itemMeta::toJSON() && {
  return json::Value::record()
      .add("id", std::move(ID))
      .add("title", json::Value::nullable(std::move(Title)))
      .add("content_type", std::move(ContentType))
      .add("size", Size)
      .add("url", std::move(URL));
}

// The answer follows the order of the checks: form, visibility, expiry, password hash, can row,
// text items, files, at least one item. Everything that can fail for the request's own sake is
// decided before the database is touched, and the can and its items are then written in one
// savepoint, so a refused request leaves nothing behind and the writer thread never waits for
// file reads or password hashing.
void CanHandlers::handleCreateCan(http::ResponseWriter& w, http::Request& r) {
  // Before a byte of the body is read: an upload costs disk and memory in proportion to its size.
  if (!rateLimitCan(cfg.limits, r))
    return writeRateLimited(w, canRetryAfterFor(cfg.limits.limits().can));
  // A body refused by its length before it was read, or cut off while streaming, is no form.
  if (r.bodyTooLarge) return writeErr(w, 400, "multipart form required");
  // A file over the item limit is kept only as its name and size: it is refused below anyway.
  auto form = http::readMultipartForm(r, {cfg.MaxItemBytes, cfg.MaxItemBytes});
  if (!form) return writeErr(w, 400, "multipart form required");
  auto field = [&](std::string_view name) { return http::formValue(r.query, *form, name); };

  NewCan can;
  can.Title = field("title");
  auto visibility = storedVisibility(field("visibility"));
  if (!visibility) return writeErr(w, 400, visibility.error().message);
  can.Visibility = *visibility;

  const std::string_view password = field("password");
  can.CreatedAt = cfg.clock.unixSeconds();
  auto expiresAt = expiryFrom(field("expires_in"), can.CreatedAt);
  if (!expiresAt) return writeErr(w, 400, "invalid expires_in");
  can.ExpiresAt = *expiresAt;
  if (!password.empty()) {
    auto h = hashPassword(password);
    if (!h) {
      logf("POST /api/pastes/can: answered 500: hash error: {}", text::forLog(h.error().message));
      return writeErr(w, 500, "hash error");
    }
    can.PasswordHash = std::move(*h);
  }
  can.Description = field("description");

  std::vector<json::TextItem> texts;
  if (const std::string_view raw = field("json_items"); !raw.empty()) {
    auto decoded = json::decodeTextItems(raw, kMaxCanItems);
    if (!decoded) {
      const int status = statusFor(decoded.error().kind);
      return writeErr(w, status, status == 413 ? tooManyItems() : "invalid json_items");
    }
    texts = std::move(*decoded);
  }
  std::vector<CanItem> items;
  items.reserve(texts.size());
  for (const json::TextItem& t : texts) {
    if (static_cast<int64_t>(t.content.size()) > cfg.MaxItemBytes) {
      return writeErr(w, 413, fmt::format("item {} exceeds max", text::quote(t.title)));
    }
    items.push_back({t.title, t.content, "text/plain", t.language});
  }

  // Files beyond the memory budget are read back from their temporary files here; a deque keeps
  // each copy where it is while the views into it are in use. A file over the limit was never
  // kept, so its size is all there is to check.
  std::deque<std::string> readBack;
  for (const http::FileField& f : form->fileFields()) {
    for (const http::UploadedFile& file : f.files) {
      if (items.size() == kMaxCanItems) return writeErr(w, 413, tooManyItems());
      if (file.exceeded() || file.size() > cfg.MaxItemBytes) {
        return writeErr(w, 413,
                        fmt::format("file {} exceeds max {} bytes", text::quote(file.fileName()),
                                    cfg.MaxItemBytes));
      }
      auto bytes = file.contents(readBack.emplace_back());
      if (!bytes) return writeErr(w, 400, "cannot read uploaded file");
      items.push_back(
          {file.fileName(), *bytes, detectContentType(file.fileName(), *bytes), std::nullopt});
    }
  }

  if (items.empty()) {
    return writeErr(w, 400, "can needs at least one item (files or json_items)");
  }
  auto id = store.CreateCan(can, items);
  if (!id) return writeStoreErr(w, "POST /api/pastes/can", id.error(), 500, "db error");
  json::Value v = json::Value::object();
  v.set("id", *id).set("items", items.size()).set("url", "/can/" + *id);
  writeJSON(w, 201, v);
}

void CanHandlers::handleGetCan(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /api/cans/{id}";
  if (auto wait = lookupWait(cfg.limits, r)) return writeRateLimited(w, *wait);
  auto found = store.GetCan(r.param("id"));
  if (!found) return writeStoreErr(w, kRoute, found.error(), 500, "db error");
  if (!*found) {
    chargeMiss(cfg.limits, r);
    return writeErr(w, 404, "can not found");
  }
  CanRow& can = **found;
  if (isExpired(can.ExpiresAt, cfg.clock.unixSeconds())) return writeErr(w, 404, "can expired");
  const Access access = openWithLimits(cfg.limits, can.PasswordHash, can.ID, r);
  if (access.verdict == Opened::kLimited) return writeRateLimited(w, access.retryAfter);
  if (access.verdict == Opened::kRefused) return writeErr(w, 401, "password required");
  auto rows = store.ListCanItems(can.ID);
  if (!rows) return writeStoreErr(w, kRoute, rows.error(), 500, "db error");
  json::Value items = json::Value::array();
  for (PasteRow& row : *rows) items.push(itemMeta::of(std::move(row)).toJSON());
  json::Value v = json::Value::object();
  v.set("created_at", can.CreatedAt)
      .set("id", std::move(can.ID))
      .set("items", std::move(items))
      .set("title", nullStrPtr(can.Title))
      .set("visibility", std::move(can.Visibility));
  writeJSON(w, 200, v);
}

// The item's own can decides the password and the expiry (the store gives an item its can's);
// the can id in the path is not consulted. Neither views nor burning apply here.
//
// An item made from an uploaded file (the only kind stored without a language) is named by its
// title, which holds the file's name, so a browser saves it under that name; `?download=1` asks
// for it to be saved rather than shown. A text item is no file and has no name to give.
void CanHandlers::handleCanItem(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /api/cans/{id}/items/{item}";
  if (auto wait = lookupWait(cfg.limits, r)) return writeRateLimited(w, *wait);
  auto found = store.GetPaste(r.param("item"));
  // A failed lookup reads as no item, unless the engine is unavailable.
  if (!found) return writeStoreErr(w, kRoute, found.error(), 404, "item not found");
  if (!*found) {
    chargeMiss(cfg.limits, r);
    return writeErr(w, 404, "item not found");
  }
  PasteRow& item = **found;
  if (!item.CanID) return writeErr(w, 404, "not a can item");
  if (isExpired(item.ExpiresAt, cfg.clock.unixSeconds())) return writeErr(w, 404, "can expired");
  const Access access = openWithLimits(cfg.limits, item.PasswordHash, *item.CanID, r);
  if (access.verdict == Opened::kLimited) return writeRateLimited(w, access.retryAfter);
  if (access.verdict == Opened::kRefused) return writeErr(w, 401, "password required");
  const bool download = r.query.get("download") == "1";
  const bool isFile = !item.Language;
  if (isFile || download) {
    w.header().set("Content-Disposition",
                   contentDisposition(isFile && item.Title ? *item.Title : "", download));
  }
  writeUntrusted(w, std::move(item.ContentType), std::move(item.Content));
}

}  // namespace vorlane
