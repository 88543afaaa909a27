// The can endpoints: creation from a multipart form, the JSON listing, and one item's bytes.
#include "api/can_handlers.h"

#include <fmt/format.h>

#include <deque>
#include <vector>

#include "api/access.h"
#include "api/json_answer.h"
#include "http/multipart.h"
#include "json/decoder.h"
#include "storage/password.h"
#include "text/case.h"
#include "text/duration.h"
#include "text/quote.h"

namespace vorlane {
namespace {

// Items one can may hold, text items and files together; the form reader already refuses more
// than this many parts. Without a bound a few MiB of "{}," would make a can of millions of rows
// whose every listing holds them all in memory at once.
constexpr size_t kMaxCanItems = http::kMaxFormParts;

std::string tooManyItems() { return fmt::format("can exceeds max {} items", kMaxCanItems); }

// Whether the reader may see a can: always when it has no password, else when the presented one
// matches.
bool unlocked(const CanRow& can, const http::Request& r) {
  if (!can.PasswordHash) return true;
  std::string_view pw = presentedPassword(r);
  return !pw.empty() && checkPassword(*can.PasswordHash, pw);
}

}  // namespace

std::string_view detectContentType(std::string_view fileName, std::string_view content) {
  const std::string name = text::lowerForAsciiMatch(fileName);
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  if (name.ends_with(".pdf")) return "application/pdf";
  if (content.size() > 8 && content[0] == '\x89' && content[1] == '\x50') return "image/png";
  return "text/plain";
}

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
  // A body refused by its length before it was read, or cut off while streaming, is no form.
  if (r.bodyTooLarge) return writeErr(w, 400, "multipart form required");
  // A file over the item limit is kept only as its name and size: it is refused below anyway.
  auto form = http::readMultipartForm(r, {cfg.MaxItemBytes, cfg.MaxItemBytes});
  if (!form) return writeErr(w, 400, "multipart form required");
  auto field = [&](std::string_view name) { return http::formValue(r.query, *form, name); };

  NewCan can;
  can.Title = field("title");
  can.Visibility = field("visibility");
  if (can.Visibility.empty()) can.Visibility = "public";
  if (can.Visibility != "public" && can.Visibility != "unlisted") {
    return writeErr(w, 400, "visibility must be public or unlisted");
  }

  const std::string_view expiresIn = field("expires_in");
  const std::string_view password = field("password");
  can.CreatedAt = store.now();
  if (!expiresIn.empty()) {
    auto d = text::parseDuration(expiresIn);
    if (!d) return writeErr(w, 400, "invalid expires_in");
    // Whole seconds, the fraction dropped toward zero.
    can.ExpiresAt = can.CreatedAt + *d / 1'000'000'000;
  }
  if (!password.empty()) {
    auto h = hashPassword(password);
    if (!h) return writeErr(w, 500, "hash error");
    can.PasswordHash = std::move(*h);
  }
  can.Description = field("description");

  std::vector<json::TextItem> texts;
  if (const std::string_view raw = field("json_items"); !raw.empty()) {
    auto decoded = json::decodeTextItems(raw, kMaxCanItems);
    if (!decoded) {
      if (decoded.error().message == json::kTooManyTextItems) {
        return writeErr(w, 413, tooManyItems());
      }
      return writeErr(w, 400, "invalid json_items");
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
  if (!id) return writeErr(w, 500, "db error");
  json::Value v = json::Value::object();
  v.set("id", *id).set("items", items.size()).set("url", "/can/" + *id);
  writeJSON(w, 201, v);
}

void CanHandlers::handleGetCan(http::ResponseWriter& w, http::Request& r) {
  auto found = store.GetCan(r.param("id"));
  if (!found) return writeErr(w, 500, "db error");
  if (!*found) return writeErr(w, 404, "can not found");
  CanRow& can = **found;
  if (isExpired(can.ExpiresAt, store.now())) return writeErr(w, 404, "can expired");
  if (!unlocked(can, r)) return writeErr(w, 401, "password required");
  auto rows = store.ListCanItems(can.ID);
  if (!rows) return writeErr(w, 500, "db error");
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

// The item's own can decides the password; the can id in the path is not consulted. Neither the
// can's expiry nor views nor burning apply here.
void CanHandlers::handleCanItem(http::ResponseWriter& w, http::Request& r) {
  auto found = store.GetPaste(r.param("item"));
  if (!found || !*found) return writeErr(w, 404, "item not found");
  PasteRow& item = **found;
  if (!item.CanID) return writeErr(w, 404, "not a can item");
  auto can = store.GetCan(*item.CanID);
  if (!can) return writeErr(w, 500, "db error");
  if (*can && !unlocked(**can, r)) return writeErr(w, 401, "password required");
  // Uploaded bytes are the uploader's; the answer must never run as this site's page, whatever
  // they hold.
  w.header().set("Content-Type", std::move(item.ContentType));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  w.write(std::move(item.Content));
}

}  // namespace vorlane
