// The can endpoints: creation from a multipart form, the JSON listing, and one item's bytes.
#include "api/can_handlers.h"

#include <deque>
#include <vector>

#include "api/deletion_request.h"
#include "api/shared_answer.h"
#include "http/multipart.h"
#include "json/decoder.h"
#include "service/access.h"
#include "service/answer_caching.h"
#include "service/content_type.h"
#include "service/creation.h"
#include "service/creator_network.h"
#include "service/json_answer.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "service/untrusted_answer.h"
#include "storage/deletion_token.h"

namespace vorlane {
namespace {

// Items one can may hold, text items and files together; the form reader already refuses more
// than this many parts. Without a bound a few MiB of "{}," would make a can of millions of rows
// whose every listing holds them all in memory at once.
constexpr size_t kMaxCanItems = http::kMaxFormParts;

// An uploaded file as the store reads it: piece by piece, from memory or its temporary file.
class FileBytes final : public ItemBytes {
 public:
  explicit FileBytes(const http::UploadedFile& f) : f_(f) {}
  int64_t size() const override { return f_.size(); }
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const override {
    if (auto r = f_.readAt(offset, n, out); !r) return r;
    if (out.size() != n) return std::unexpected(Error::internal("uploaded file read short"));
    return {};
  }

 private:
  const http::UploadedFile& f_;
};

// The leading bytes read of each file: what detectContentType looks at (the deepest signature,
// tar's, ends at 262) and what the language of a file named by no known extension is guessed from.
constexpr size_t kLeadingBytes = kGuessBytes;

}  // namespace

itemMeta itemMeta::of(PasteRow&& item, std::string_view origin) {
  itemMeta m;
  m.URL = "/api/pastes/" + item.ID;
  if (!origin.empty()) m.Link = std::string(origin) + m.URL;
  m.ID = std::move(item.ID);
  m.Title = std::move(item.Title);
  m.ContentType = std::move(item.ContentType);
  m.Size = item.Size;
  return m;
}

json::Value itemMeta::toJSON() && {
  json::Value v = json::Value::record()
                      .add("id", std::move(ID))
                      .add("title", json::Value::nullable(std::move(Title)))
                      .add("content_type", std::move(ContentType))
                      .add("size", Size)
                      .add("url", std::move(URL));
  if (!Link.empty()) v.add("link", std::move(Link));
  return v;
}

// Before a byte of the body is read: an upload costs disk and memory in proportion to its size.
void CanHandlers::admitCreateCan(http::ResponseWriter& w, http::Request& r) {
  if (!rateLimitCan(cfg_.limits, r)) writeRateLimited(w, canRetryAfter(cfg_.limits));
}

void CanHandlers::handleCreateCan(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "POST /api/pastes/can";
  // A body refused by its length before it was read, or cut off while streaming, is no form.
  if (r.bodyTooLarge) return writeErr(w, 400, "multipart form required");
  // Before the body is read: the handler of a streamed upload runs ahead of its bytes.
  std::optional<ApiKeyRow> key;
  if (cfg_.keys) {
    auto admitted = cfg_.keys->admit(r);
    if (!admitted) {
      setKeyChallenge(w, admitted.error());
      return writeJSONRefusal(w, kRoute, admitted.error());
    }
    key = std::move(*admitted);
  }
  // A file over the item limit is kept only as its name and size: it is refused later anyway.
  auto form = http::readMultipartForm(r, canFormLimits(cfg_.MaxItemBytes, cfg_.MaxItemBytes));
  if (!form) return writeErr(w, 400, "multipart form required");
  auto field = [&](std::string_view name) { return http::formValue(r.query, *form, name); };
  CanFields fields{.title = field("title"),
                   .description = field("description"),
                   .visibility = field("visibility"),
                   .expiresIn = field("expires_in"),
                   .password = field("password"),
                   .jsonItems = field("json_items"),
                   .fileLanguage = std::nullopt};
  auto creator = creatorOf(cfg_.creators, cfg_.limits, r);
  if (!creator) return writeJSONRefusal(w, kRoute, creator.error());
  auto created = createCan(fields, *form, kRoute, key ? &*key : nullptr, std::move(*creator));
  if (!created) return writeJSONRefusal(w, kRoute, created.error());
  w.header().set("Location", cfg_.links.absolute(r, "/can/" + created->id));
  writeJSON(w, 201, createdJSON(*created, cfg_.links.vouchedOrigin(r)));
}

json::Value CanHandlers::createdJSON(const CreatedCan& created, std::string_view origin) {
  json::Value v = json::Value::object();
  v.set("deletion_token", created.deletionToken)
      .set("id", created.id)
      .set("items", created.items)
      .set("url", "/can/" + created.id);
  if (!origin.empty()) v.set("link", std::string(origin) + "/can/" + created.id);
  return v;
}

http::MultipartLimits canFormLimits(int64_t textMemory, int64_t maxFileBytes) {
  return {.maxMemory = textMemory,
          .maxFileBytes = maxFileBytes,
          .maxFileMemory = kCanFileMemory,
          .filesInPlace = true};
}

// The refusals follow the order of the checks: visibility, expiry, password hash, text items,
// files, at least one item. Everything that can fail for the request's own sake is decided
// before the database is touched; the store then writes the can in steps and shows it only once
// whole, so a refused request leaves nothing behind and the writer thread never waits for file
// reads or password hashing. A file's bytes are read by the store a piece at a time.
std::expected<CreatedCan, CreateRefusal> CanHandlers::createCan(
    const CanFields& fields, const http::MultipartForm& form, std::string_view route,
    const ApiKeyRow* key, std::optional<std::string> creator) {
  using Cause = CreateRefusal::Cause;
  CanFields asked = fields;
  if (asked.visibility.empty()) asked.visibility = cfg_.DefaultVisibility;
  auto can = checkCanFields(asked, cfg_.clock.unixSeconds(), route, passwordHasher(), cfg_.expiry);
  if (!can) return std::unexpected(std::move(can.error()));
  auto texts = checkCanTexts(fields.jsonItems, kMaxCanItems, cfg_.MaxItemBytes);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // The languages chosen for items that left theirs open; a deque keeps each where it is while
  // the items point at it.
  std::deque<std::string> chosen;
  std::vector<CanItem> items;
  items.reserve(texts->size());
  for (const json::TextItem& t : *texts) {
    std::string_view language = t.language;
    if (languageLeftOpen(language, true)) {
      language = chosen.emplace_back(chosenLanguage(t.title, t.content));
    }
    items.push_back({t.title, t.content, "text/plain", language});
  }

  // A deque keeps each reader where it is while the items point at it. A file over the limit
  // was never kept, so its size is all there is to check.
  std::deque<FileBytes> readers;
  std::string sniffed;
  for (const http::FileField& f : form.fileFields()) {
    for (const http::UploadedFile& file : f.files) {
      if (auto refused = checkCanFile(file.fileName(), file.exceeded(), file.size(), items.size(),
                                      kMaxCanItems, cfg_.MaxItemBytes)) {
        return std::unexpected(std::move(*refused));
      }
      if (!file.readAt(0, kLeadingBytes, sniffed)) {
        return std::unexpected(CreateRefusal{400, "cannot read uploaded file", Cause::kForm, {}});
      }
      bool isFile = false;
      const std::string_view type = uploadedFileType(
          file.fileName(), sniffed, file.size() <= static_cast<int64_t>(sniffed.size()), isFile);
      // A file that is not text keeps no language: it is shown and served as a file.
      std::optional<std::string_view> language = fields.fileLanguage;
      if (isFile) {
        language = std::nullopt;
      } else if (languageLeftOpen(language, true)) {
        language = chosen.emplace_back(chosenLanguage(file.fileName(), sniffed));
      }
      items.push_back({.Title = file.fileName(),
                       .Content = {},
                       .ContentType = type,
                       .Language = language,
                       .Bytes = &readers.emplace_back(file)});
    }
  }

  if (auto refused = checkCanNotEmpty(items.size())) return std::unexpected(std::move(*refused));
  int64_t bytes = 0;
  for (const CanItem& item : items) bytes += item.size();
  if (auto refused = checkCanLifetime(*can, fields.expiresIn, bytes, cfg_.expiry)) {
    return std::unexpected(std::move(*refused));
  }
  if (cfg_.space && cfg_.space->full()) return std::unexpected(storageFullRefusal());
  std::string token = genDeletionToken();
  auto digest = deletionTokenDigest(token);
  if (!digest) {
    return std::unexpected(
        CreateRefusal{500, "db error", Cause::kServer, std::move(digest.error())});
  }
  can->DeletionTokenDigest = std::move(*digest);
  if (key && cfg_.keys) {
    if (auto refused = cfg_.keys->chargeBytes(*key, bytes)) return std::unexpected(*refused);
  }
  can->CreatorNetwork = std::move(creator);
  auto id = store_.CreateCan(*can, items);
  if (!id) {
    if (key && cfg_.keys) cfg_.keys->refundBytes(*key, bytes);
    return std::unexpected(CreateRefusal{500, "db error", Cause::kServer, std::move(id.error())});
  }
  if (key && cfg_.keys) cfg_.keys->created(*key);
  if (cfg_.space) cfg_.space->added(bytes);
  return CreatedCan{std::move(*id), items.size(), std::move(token)};
}

void CanHandlers::handleGetCan(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /api/cans/{id}";
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto found = canNamed(store_, r.param("id"));
  if (!found) return writeStoreErr(w, kRoute, found.error(), 500, "db error");
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    return writeErr(w, 404, "can not found");
  }
  CanRow& can = **found;
  if (isExpired(can.ExpiresAt, cfg_.clock.unixSeconds())) return writeErr(w, 404, "can expired");
  if (writeUnopened(w, openWithLimits(cfg_.limits, can.PasswordHash, can.ID, r))) return;
  auto rows = store_.ListCanItems(can.ID);
  if (!rows) return writeStoreErr(w, kRoute, rows.error(), 500, "db error");
  json::Value items = json::Value::array();
  const std::string origin = cfg_.links.vouchedOrigin(r);
  for (PasteRow& row : *rows) items.push(itemMeta::of(std::move(row), origin).toJSON());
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
// An item is named by its title, which for an uploaded file holds the file's name, so a browser
// saves it under that name; `?download=1` asks for it to be saved rather than shown. Uploaded
// text files and text items both carry a language now, so the title is all that tells a name.
void CanHandlers::handleCanItem(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "GET /api/cans/{id}/items/{item}";
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto found = lookUpPaste(store_, cfg_.contents, r.param("item"));
  // A failed lookup reads as no item, unless the engine is unavailable.
  if (!found) return writeStoreErr(w, kRoute, found.error(), 404, "item not found");
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    return writeErr(w, 404, "item not found");
  }
  PasteRow& item = **found;
  if (!item.CanID) return writeErr(w, 404, "not a can item");
  const int64_t now = cfg_.clock.unixSeconds();
  if (isExpired(item.ExpiresAt, now)) return writeErr(w, 404, "can expired");
  // The item carries its can's password hash.
  if (item.PasswordHash || item.BurnAfterRead) {
    markPrivate(w);
  } else {
    w.header().set("ETag", contentTag(item));
  }
  // Opens with the password as the JSON read takes it, or with the unlock cookie of the item's
  // page (or of its can), as its raw read does.
  if (writeUnopened(w, openReadWithLimits(cfg_.limits, item, r, presentedPassword(r), now))) return;
  const bool download = r.query.get("download") == "1";
  const bool named = item.Title && !item.Title->empty();
  if (named || download) {
    w.header().set("Content-Disposition", contentDisposition(named ? *item.Title : "", download));
  }
  if (answersShared(cfg_.contents, item)) {
    ContentReader read{store_, std::nullopt};
    if (writeSharedContent(w, r, *cfg_.contents, item, read)) return;
    w.header().del("ETag");
    w.header().del("Content-Disposition");
    if (read.failed) return writeStoreErr(w, kRoute, *read.failed, 404, "item not found");
    return writeErr(w, 404, "item not found");
  }
  writeUntrusted(w, std::move(item.ContentType), std::move(item.Content));
}

// Mirrors the paste deletions: the token is checked before the lookup's limits, a miss is
// charged like any lookup's, and neither expiry nor password matters. A can made before cans had
// tokens has none and is refused like a wrong token.
std::optional<CanRow> CanHandlers::canForDeletion(http::ResponseWriter& w, const http::Request& r,
                                                  std::string_view route) {
  auto token = presentedDeletionToken(w, r);
  if (!token) return std::nullopt;
  if (auto wait = lookupWait(cfg_.limits, r)) {
    writeRateLimited(w, *wait);
    return std::nullopt;
  }
  auto found = canNamed(store_, r.param("id"));
  if (!found) {
    writeStoreErr(w, route, found.error(), 404, "can not found");
    return std::nullopt;
  }
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    writeErr(w, 404, "can not found");
    return std::nullopt;
  }
  if (!deletionTokenEqual((*found)->DeletionToken.value_or(""), *token)) {
    writeErr(w, 403, "invalid token");
    return std::nullopt;
  }
  return std::move(*found);
}

// A failure to list them only leaves the forms to age out.
std::vector<PasteRow> CanHandlers::itemsToForget(const CanRow& can) {
  if (!cfg_.contents) return {};
  auto items = store_.ListCanItems(can.ID);
  return items ? std::move(*items) : std::vector<PasteRow>{};
}

void CanHandlers::forget(const std::vector<PasteRow>& items) {
  for (const PasteRow& item : items) cfg_.contents->forget(item);
}

void CanHandlers::handleDeleteCan(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "DELETE /api/cans/{id}";
  auto can = canForDeletion(w, r, kRoute);
  if (!can) return;
  const std::vector<PasteRow> items = itemsToForget(*can);
  if (auto done = store_.softDeleteCan(can->ID); !done) {
    return writeStoreErr(w, kRoute, done.error(), 500, "db error");
  }
  forget(items);
  writeJSON(w, 200, json::Value::object().set("status", "soft-deleted"));
}

void CanHandlers::handleRedeemCanDeletion(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "DELETE /api/cans/{id}/redeem";
  auto can = canForDeletion(w, r, kRoute);
  if (!can) return;
  const std::vector<PasteRow> items = itemsToForget(*can);
  if (auto done = store_.hardDeleteCan(can->ID); !done) {
    return writeStoreErr(w, kRoute, done.error(), 500, "db error");
  }
  forget(items);
  writeJSON(w, 200, json::Value::object().set("status", "deleted"));
}

}  // namespace vorlane
