// The paste endpoints: create, JSON read, raw read, soft and hard delete, and the public listing.
#include "api/paste_handlers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "api/deletion_request.h"
#include "api/shared_answer.h"
#include "http/reply.h"
#include "json/decoder.h"
#include "service/access.h"
#include "service/answer_caching.h"
#include "service/creation.h"
#include "service/creation_checks.h"
#include "service/creator_network.h"
#include "service/download_name.h"
#include "service/json_answer.h"
#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "service/takedown_list.h"
#include "service/untrusted_answer.h"
#include "storage/deletion_token.h"

namespace vorlane {
namespace {

// Base-10 with an optional sign; out-of-range values clamp to the nearest extreme; anything else
// reads as 0.
int64_t parseQueryInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  std::string buf = negative ? "-" + std::string(digits) : std::string(digits);
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? v : 0;
}

}  // namespace

void PasteHandlers::handleCreatePaste(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "POST /api/pastes";
  // The settings keep the creation rate a whole number a second, so a token is always due
  // within the second.
  setRateLimitHeaders(w, cfg_.limits.limits().create);
  if (!rateLimitCreate(cfg_.limits, r)) return writeRateLimited(w, 1);
  std::optional<ApiKeyRow> key;
  if (cfg_.keys) {
    auto admitted = cfg_.keys->admit(r);
    if (!admitted) {
      setKeyChallenge(w, admitted.error());
      return writeJSONRefusal(w, kRoute, admitted.error());
    }
    key = std::move(*admitted);
  }
  if (r.bodyTooLarge) return writeErr(w, 413, tooLarge());
  auto creator = creatorOf(cfg_.creators, cfg_.limits, r);
  if (!creator) return writeJSONRefusal(w, kRoute, creator.error());

  Paste p;
  // Keys the store ignores still have to hold values of their type.
  std::string ignoredId;
  std::optional<std::string> ignoredCan;
  int64_t ignoredCreated = 0, ignoredViews = 0;
  std::optional<int64_t> ignoredDeleted, ignoredExpires;
  auto decoded = json::decodeObject(r.body, {{"id", &ignoredId},
                                             {"custom_slug", &p.CustomSlug},
                                             {"content", &p.Content},
                                             {"content_type", &p.ContentType},
                                             {"language", &p.Language},
                                             {"title", &p.Title},
                                             {"password", &p.Password},
                                             {"expires_in", &p.ExpiresIn},
                                             {"burn_after_read", &p.BurnAfterRead},
                                             {"visibility", &p.Visibility},
                                             {"can_id", &ignoredCan},
                                             {"created_at", &ignoredCreated},
                                             {"deleted_at", &ignoredDeleted},
                                             {"expires_at", &ignoredExpires},
                                             {"view_count", &ignoredViews}});
  if (!decoded) return writeErr(w, 400, "invalid json body");
  // A create that names no language stores none; one that asks for "auto" gets the title's or
  // the guesser's.
  p.Language = uploadLanguage(p.Language, false, p.Title.value_or(""), p.Content);
  // The body is no longer needed; free it before the store copies the content.
  std::string().swap(r.body);
  auto created = createPaste(std::move(p), key ? &*key : nullptr, std::move(*creator));
  if (!created) return writeJSONRefusal(w, kRoute, created.error());
  w.header().set("Location", cfg_.links.absolute(r, "/" + created->ID));
  writeJSON(w, 201,
            createdJSON(*created, cfg_.links.vouchedOrigin(r), cfg_.limits.limits().create));
}

std::string PasteHandlers::tooLarge() const { return pasteTooLarge(cfg_.MaxTextBytes); }

std::expected<Paste, CreateRefusal> PasteHandlers::createPaste(Paste p, const ApiKeyRow* key,
                                                               std::optional<std::string> creator) {
  if (p.Visibility.empty()) p.Visibility = std::string(cfg_.DefaultVisibility);
  auto checked = checkPaste(
      p, cfg_.MaxTextBytes, cfg_.clock.unixSeconds(),
      [this](std::string_view slug) { return store_.SlugTaken(slug); }, passwordHasher(),
      cfg_.expiry);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (cfg_.takedowns != nullptr) {
    if (auto digest = cfg_.takedowns->blocked(p.Content)) {
      return std::unexpected(
          CreateRefusal{403,
                        "this content is blocked by the operator (block " + *digest + ")",
                        CreateRefusal::Cause::kBanned,
                        {}});
    }
  }
  checked->CreatorNetwork = std::move(creator);
  // After the checks, so a request that is wrong anyway is told what is wrong with it.
  if (cfg_.space && cfg_.space->full()) return std::unexpected(storageFullRefusal());
  const bool large = p.Content.size() > kSharedContentBytes;
  const auto bytes = static_cast<int64_t>(p.Content.size());
  // The quota is charged before the insert, in a statement of its own, so that processes
  // creating at once never pass it together; a create that fails then gives its bytes back.
  if (key && cfg_.keys) {
    if (auto refused = cfg_.keys->chargeBytes(*key, bytes)) return std::unexpected(*refused);
  }
  auto created = store_.CreatePaste(std::move(p), std::move(*checked));
  if (!created) {
    if (key && cfg_.keys) cfg_.keys->refundBytes(*key, bytes);
    return std::unexpected(pasteRefusal(std::move(created.error())));
  }
  if (key && cfg_.keys) cfg_.keys->created(*key);
  if (cfg_.space) cfg_.space->added(bytes);
  // Its first read then looks it up without the content, as later ones do.
  if (large && cfg_.contents) cfg_.contents->noteLarge(created->ID);
  return std::move(*created);
}

json::Value PasteHandlers::createdJSON(const Paste& created, std::string_view origin,
                                       const RatePolicy& create) {
  json::Value rate = json::Value::object();
  rate.set("burst", std::llround(create.burst)).set("create_per_sec", std::llround(create.rate));
  json::Value v = json::Value::object();
  v.set("api_url", "/api/pastes/" + created.ID)
      .set("created_at", created.CreatedAt)
      .set("deletion_token", created.DeletionToken)
      .set("expires_at", json::Value::nullable(created.ExpiresAt))
      .set("id", created.ID)
      .set("rate_limit", std::move(rate))
      .set("raw_url", "/raw/" + created.ID)
      .set("url", "/" + created.ID);
  if (!origin.empty()) {
    const std::string o(origin);
    v.set("api_link", o + "/api/pastes/" + created.ID)
        .set("link", o + "/" + created.ID)
        .set("raw_link", o + "/raw/" + created.ID);
  }
  return v;
}

namespace {

// Content above this size is answered from a worker: encoding and compressing it would hold the
// I/O thread's other connections (gzip of 64 KiB takes about a millisecond). A large content
// whose answer's forms the content cache holds made is the exception: nothing is left to do, and
// its row is read without the content (lookUpPaste). 400 stalled readers of a 5 MB paste, each
// read copying the content on its I/O thread and again on a worker, peaked at +206 MB resident;
// +40 MB so.
constexpr size_t kQuickContentBytes = 16 << 10;

// For a read run on the I/O thread: hands it to a worker when it needs one (`heavy`: a password
// to derive, a write) or its content is large. Called before anything is charged or written.
bool handedOff(http::ResponseWriter& w, const http::Request& r, const PasteRow& row, bool heavy) {
  if (!r.onIoThread || (!heavy && !row.ContentLeftOut && row.Content.size() <= kQuickContentBytes))
    return false;
  w.handOff();
  return true;
}

// For a read on an I/O thread of a large content (`row` may be a head): the forms its answer
// needs when made, else none after handing the request off. `heavy` reads always go.
std::optional<ReadyForms> readyOrHandedOff(http::ResponseWriter& w, const http::Request& r,
                                           ContentCache& cache, const PasteRow& row, bool json,
                                           bool heavy) {
  std::optional<ReadyForms> ready;
  if (!heavy) ready = readyForms(cache, row, r, json);
  if (!ready) w.handOff();
  return ready;
}

}  // namespace

void PasteHandlers::handleGetPaste(http::ResponseWriter& w, http::Request& r) {
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto found = lookUpPaste(store_, cfg_.contents, r.param("id"));
  if (!found) return writeStoreErr(w, "GET /api/pastes/{id}", found.error(), 500, "db error");
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    return writeErr(w, 404, "paste not found");
  }
  PasteRow& row = **found;
  const bool heavy = row.PasswordHash || row.BurnAfterRead;
  // A large content is answered here only from made forms.
  const bool shared = answersShared(cfg_.contents, row);
  std::optional<ReadyForms> ready;
  if (r.onIoThread && shared) {
    ready = readyOrHandedOff(w, r, *cfg_.contents, row, true, heavy);
    if (!ready) return;
  }
  if (!ready && handedOff(w, r, row, heavy)) return;
  if (isExpired(row.ExpiresAt, cfg_.clock.unixSeconds())) return writeErr(w, 404, "paste expired");
  if (row.PasswordHash || row.BurnAfterRead) markPrivate(w);
  // A can item opens with its can's password and shares its buckets.
  const std::string_view record = row.CanID ? std::string_view(*row.CanID) : row.ID;
  if (writeUnopened(w, openWithLimits(cfg_.limits, row.PasswordHash, record, r))) return;
  if (!shared) {
    // Read before the burn, which clears it.
    auto filled = fillContent(store_, row);
    if (!filled) return writeStoreErr(w, "GET /api/pastes/{id}", filled.error(), 500, "db error");
    if (!*filled) return writeErr(w, 404, "paste not found");
  }
  // Content that could not be burned is not shown: it would stay readable for the next reader.
  // A HEAD leaves the paste for its GET.
  if (!r.isHead()) {
    auto burned = store_.maybeBurn(row);
    if (!burned) return writeStoreErr(w, "GET /api/pastes/{id}", burned.error(), 500, "db error");
    // Another reader burned it first: for this one it is gone.
    if (!*burned) return writeErr(w, 404, "paste not found");
  }
  if (!row.PasswordHash && !row.BurnAfterRead) w.header().set("ETag", jsonReadTag(row));
  // A large content goes out as the literal that every answer of the paste shares.
  json::Value v = json::Value::object();
  v.set("content", shared ? std::string() : std::move(row.Content))
      .set("content_type", std::move(row.ContentType))
      .set("created_at", row.CreatedAt)
      .set("id", row.ID)  // the row still names its forms in the cache
      .set("language", nullStrPtr(row.Language))
      .set("title", nullStrPtr(row.Title))
      .set("view_count", row.ViewCount)
      .set("visibility", std::move(row.Visibility));
  if (shared) {
    ContentReader read{store_, std::nullopt};
    if (writeSharedJson(w, r, *cfg_.contents, row, read, v, ready)) return;
    w.header().del("ETag");
    if (read.failed) return writeStoreErr(w, "GET /api/pastes/{id}", *read.failed, 500, "db error");
    return writeErr(w, 404, "paste not found");
  }
  writeJSON(w, 200, v);
}

void PasteHandlers::handleRaw(http::ResponseWriter& w, http::Request& r) {
  if (auto wait = lookupWait(cfg_.limits, r)) return writeRateLimited(w, *wait);
  auto found = lookUpPaste(store_, cfg_.contents, r.param("id"));
  // A failed lookup reads as no paste, unless the engine is unavailable.
  if (!found) return writePlainStoreErr(w, "GET /raw/{id}", found.error(), 404, "not found");
  if (!*found) {
    chargeMiss(cfg_.limits, r);
    return http::writePlainError(w, 404, "not found");
  }
  PasteRow& row = **found;
  // A password to derive, or a burn to write.
  const bool heavy = row.PasswordHash || row.BurnAfterRead;
  // A large content is answered here only from made forms.
  const bool shared = answersShared(cfg_.contents, row);
  std::optional<ReadyForms> ready;
  if (r.onIoThread && shared) {
    ready = readyOrHandedOff(w, r, *cfg_.contents, row, false, heavy);
    if (!ready) return;
  }
  if (!ready && handedOff(w, r, row, heavy)) return;
  const int64_t now = cfg_.clock.unixSeconds();
  if (isExpired(row.ExpiresAt, now)) return http::writePlainError(w, 404, "paste expired");
  if (row.PasswordHash || row.BurnAfterRead) {
    markPrivate(w);
  } else {
    w.header().set("ETag", contentTag(row));
  }
  // A protected paste opens with the password in its header, never in the address, or with the
  // cookie of its unlocked page, whose raw and download links come here.
  if (writeUnopened(w, openReadWithLimits(cfg_.limits, row, r, headerPassword(r), now),
                    UnopenedAs::kPlain))
    return;
  // A conditional read that the encoding middleware answers 304 still counts: it runs this far.
  // A HEAD reads nothing, so counts nothing.
  if (!r.isHead()) store_.IncrementViews(row.ID);
  // The page's download button comes here: saved under the paste's title, else its id and its
  // language's extension, the name made safe by contentDisposition.
  if (r.query.get("download") == "1") {
    w.header().set("Content-Disposition", contentDisposition(downloadFileName(row), true));
  }
  if (shared) {
    ContentReader read{store_, std::nullopt};
    if (writeSharedContent(w, r, *cfg_.contents, row, read, ready)) return;
    w.header().del("ETag");
    w.header().del("Content-Disposition");
    if (read.failed) return writePlainStoreErr(w, "GET /raw/{id}", *read.failed, 404, "not found");
    return http::writePlainError(w, 404, "not found");
  }
  if (auto filled = fillContent(store_, row); !filled || !*filled) {
    w.header().del("ETag");
    w.header().del("Content-Disposition");
    if (!filled) return writePlainStoreErr(w, "GET /raw/{id}", filled.error(), 404, "not found");
    return http::writePlainError(w, 404, "not found");
  }
  // Burned once read, as by the JSON read; content that could not be burned is not shown, or it
  // would stay readable for the next reader. A HEAD leaves the paste for its GET.
  if (!r.isHead()) {
    auto burned = store_.maybeBurn(row);
    if (!burned || !*burned) w.header().del("Content-Disposition");
    if (!burned) return writePlainStoreErr(w, "GET /raw/{id}", burned.error(), 500, "db error");
    // Another reader burned it first: for this one it is gone.
    if (!*burned) return http::writePlainError(w, 404, "not found");
  }
  writeUntrusted(w, std::move(row.ContentType), std::move(row.Content));
}

namespace {

// What both deletion endpoints check before deleting: a token is given, the paste exists (a
// failed lookup counts as none unless the engine is unavailable), and the token matches the
// paste's. Answers the refusal and returns none when a check fails, else returns the paste.
std::optional<PasteRow> pasteForDeletion(Store& store, limiter& limits, http::ResponseWriter& w,
                                         const http::Request& r, std::string_view route) {
  auto token = presentedDeletionToken(w, r);
  if (!token) return std::nullopt;
  if (auto wait = lookupWait(limits, r)) {
    writeRateLimited(w, *wait);
    return std::nullopt;
  }
  auto found = pasteNamed(store, r.param("id"));
  if (!found) {
    writeStoreErr(w, route, found.error(), 404, "paste not found");
    return std::nullopt;
  }
  if (!*found) {
    chargeMiss(limits, r);
    writeErr(w, 404, "paste not found");
    return std::nullopt;
  }
  if (!deletionTokenEqual((*found)->DeletionToken.value_or(""), *token)) {
    writeErr(w, 403, "invalid token");
    return std::nullopt;
  }
  return std::move(*found);
}

}  // namespace

void PasteHandlers::handleDeletePaste(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "DELETE /api/pastes/{id}";
  auto row = pasteForDeletion(store_, cfg_.limits, w, r, kRoute);
  if (!row) return;
  if (auto done = store_.SoftDelete(row->ID); !done) {
    return writeStoreErr(w, kRoute, done.error(), 500, "db error");
  }
  if (cfg_.contents) cfg_.contents->forget(*row);
  writeJSON(w, 200, json::Value::object().set("status", "soft-deleted"));
}

void PasteHandlers::handleRedeemDeletion(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "DELETE /api/pastes/{id}/redeem";
  auto row = pasteForDeletion(store_, cfg_.limits, w, r, kRoute);
  if (!row) return;
  if (auto done = store_.HardDelete(row->ID); !done) {
    return writeStoreErr(w, kRoute, done.error(), 500, "db error");
  }
  if (cfg_.contents) cfg_.contents->forget(*row);
  writeJSON(w, 200, json::Value::object().set("status", "deleted"));
}

void PasteHandlers::handleListPublic(http::ResponseWriter& w, http::Request& r) {
  // Switched off, the listing is answered as a path that names nothing.
  if (!cfg_.PublicListing) return writeErr(w, 404, "not found");
  int64_t limit = parseQueryInt(r.query.get("limit"));
  int64_t offset = parseQueryInt(r.query.get("offset"));
  if (limit < 1 || limit > 100) limit = 25;
  // Taken before the read, so that an answer is never kept under a stamp newer than its rows.
  const ListingCache::Stamp stamp{cfg_.clock.unixSeconds(), store_.listedGeneration(),
                                  store_.viewsCounted()};
  // On the I/O thread only a kept answer is served: making one queries and may wait for the
  // count or another request's build, which a worker does.
  if (r.onIoThread) {
    if (auto kept = listing_->kept(limit, offset, stamp)) return writeJSONBody(w, std::move(kept));
    return w.handOff();
  }
  auto found = listing_->find(limit, offset, stamp);
  if (found.body) return writeJSONBody(w, std::move(found.body));
  auto read = store_.ListPublic(limit, offset);
  if (!read) return writeStoreErr(w, "GET /api/public", read.error(), 500, "db error");
  auto page = std::make_shared<ListingCache::Page>(
      ListingCache::Page{std::move(read->rows), limit, offset, read->total});
  auto body = std::make_shared<const std::string>(ListingCache::render(*page));
  // A first page read whole between two listed commits, with a total that holds its rows, takes
  // in the pastes created after it (ListingCache::pastesListing).
  const bool exact = offset == 0 && !(stamp.listed & 1) &&
                     store_.listedGeneration() == stamp.listed &&
                     page->total >= static_cast<int64_t>(page->rows.size());
  found.build.keep(body, exact ? std::move(page) : nullptr);
  writeJSONBody(w, std::move(body));
}

}  // namespace vorlane
