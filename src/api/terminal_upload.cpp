#include "api/terminal_upload.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/multipart.h"
#include "http/reply.h"
#include "service/content_type.h"
#include "service/creator_network.h"
#include "service/json_answer.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "text/case.h"
#include "text/duration.h"
#include "text/quote.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr std::string_view kRoute = "POST /";

// The value of option `name`: the query's when it has the name at all (even empty), else the
// header's; none when neither carries it.
std::optional<std::string_view> optionValue(const http::QueryParams& query,
                                            const http::Headers& headers, std::string_view name,
                                            std::string_view header) {
  if (query.has(name)) return query.get(name);
  return headers.get(header);
}

std::expected<bool, OptionError> readFlag(std::string_view name, std::string_view header,
                                          std::string_view value) {
  std::string v = text::asciiLowered(text::trimSpacesAndTabs(value));
  if (v.empty() || v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::unexpected(
      OptionError{fmt::format("invalid {}: {}", name, text::quote(value)),
                  fmt::format("?{}=1 or ?{}=0 (or the header {}: 1)", name, name, header)});
}

// An expiry as the creation checks read it (whole days or the duration syntax), passed on as it
// stands once spaces and tabs around it are gone.
std::expected<std::string, OptionError> readExpiry(std::string_view value) {
  std::string_view v = text::trimSpacesAndTabs(value);
  if (auto d = text::parseExpiry(v); !d) {
    return std::unexpected(OptionError{"invalid expires: " + d.error(),
                                       "?expires=10m, 1h30m or 7d (or the header X-Expires: 7d)"});
  }
  return std::string(v);
}

std::optional<std::string> nonEmpty(std::optional<std::string_view> v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// Where the hints point curl: the service's own address when it is known.
std::string hintBase(const Services& cfg, const http::Request& r) {
  std::string origin = cfg.links.origin(r);
  return origin.empty() ? "$VORLANE_URL" : origin;
}

// How to get a refused upload right, for each cause; empty when the client can do nothing.
std::string hintFor(CreateRefusal::Cause cause, std::string_view base) {
  using Cause = CreateRefusal::Cause;
  switch (cause) {
    case Cause::kContent:
      return fmt::format("echo hi | curl --data-binary @- {}/", base);
    case Cause::kTooLarge:
      return fmt::format("a smaller file, or several as a can: curl -F file=@a -F file=@b {}/",
                         base);
    case Cause::kExpiry:
      return "?expires=10m, 1h30m or 7d (or the header X-Expires: 7d)";
    case Cause::kSlug:
      return "another ?slug=name, or none for a generated id";
    case Cause::kVisibility:
      return "?unlisted=1, or nothing for a public paste";
    case Cause::kLanguage:
      return "?lang=python (one of the known keys), or none for plain text";
    case Cause::kForm:
      return fmt::format("curl -F file=@x {}/", base);
    case Cause::kKey:
      return fmt::format("curl -H 'Authorization: Bearer KEY' --data-binary @file {}/", base);
    case Cause::kServer:
    case Cause::kBanned:
      break;
  }
  return {};
}

// The body of a raw upload, read up to `limit` + 1 bytes: one byte more than the limit is enough
// to refuse it, and the rest is never held.
std::expected<std::string, std::string> readRawBody(http::Request& r, int64_t limit) {
  const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  if (r.bodyStream == nullptr) return std::move(r.body);
  std::string out;
  while (out.size() < cap) {
    auto chunk = r.bodyStream->next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    out.append(chunk->substr(0, cap - out.size()));
  }
  return out;
}

// The line that tells the creator how to delete what was made, the token in a header so that it
// stays out of request lines that proxies log. Ids and tokens are drawn from the slug and the
// URL-safe base64 alphabets, so neither needs quoting in the shell.
std::string deleteLine(std::string_view origin, std::string_view path, std::string_view token) {
  return fmt::format("delete: curl -X DELETE -H 'X-Deletion-Token: {}' '{}{}/redeem'\n", token,
                     origin, path);
}

bool isMultipartForm(const http::Request& r) {
  std::string_view type = r.headers.value("Content-Type");
  type = text::trimSpacesAndTabs(type.substr(0, type.find(';')));
  return text::equalsIgnoreAsciiCase(type, "multipart/form-data");
}

}  // namespace

std::expected<UploadOptions, OptionError> parseUploadOptions(const http::QueryParams& query,
                                                             const http::Headers& headers) {
  UploadOptions o;
  auto get = [&](std::string_view name, std::string_view header) {
    return optionValue(query, headers, name, header);
  };
  o.language = nonEmpty(get("lang", "X-Lang"));
  o.title = nonEmpty(get("title", "X-Title"));
  o.password = nonEmpty(get("password", "X-Password"));
  o.slug = nonEmpty(get("slug", "X-Slug"));
  if (auto v = get("expires", "X-Expires"); v && !v->empty()) {
    auto e = readExpiry(*v);
    if (!e) return std::unexpected(std::move(e.error()));
    o.expiresIn = std::move(*e);
  }
  if (auto v = get("burn", "X-Burn")) {
    auto f = readFlag("burn", "X-Burn", *v);
    if (!f) return std::unexpected(std::move(f.error()));
    o.burn = *f;
    o.burnGiven = *f;
  }
  if (auto v = get("unlisted", "X-Unlisted")) {
    auto f = readFlag("unlisted", "X-Unlisted", *v);
    if (!f) return std::unexpected(std::move(f.error()));
    o.unlisted = *f;
    o.unlistedGiven = true;
  }
  return o;
}

bool acceptsJSON(const http::Headers& headers) {
  for (std::string_view field : headers.values("Accept")) {
    while (!field.empty()) {
      size_t comma = field.find(',');
      std::string_view element = field.substr(0, comma);
      element = text::trimSpacesAndTabs(element.substr(0, element.find(';')));
      if (text::equalsIgnoreAsciiCase(element, "application/json")) return true;
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return false;
}

void TerminalUpload::admitUpload(http::ResponseWriter& w, http::Request& r) {
  if (rateLimitCreate(cfg_.limits, r)) return;
  setRateLimitHeaders(w, cfg_.limits.limits().create);
  if (acceptsJSON(r.headers)) return writeRateLimited(w, 1);
  w.header().set("Retry-After", "1");
  http::writePlainError(w, 429, "rate limit exceeded; try again in 1 second");
}

void TerminalUpload::handleUpload(http::ResponseWriter& w, http::Request& r) {
  const bool json = acceptsJSON(r.headers);
  const std::string base = hintBase(cfg_, r);
  // One line: what is wrong, then how to do it right.
  auto refuse = [&](int status, std::string_view message, std::string_view hint) {
    if (json) return writeErr(w, status, message);
    if (hint.empty()) return http::writePlainError(w, status, message);
    http::writePlainError(w, status, fmt::format("{}; try: {}", message, hint));
  };
  auto refuseCreate = [&](const CreateRefusal& refusal) {
    setKeyChallenge(w, refusal);
    if (json) return writeJSONRefusal(w, kRoute, refusal);
    if (refusal.retryAfter > 0) w.header().set("Retry-After", std::to_string(refusal.retryAfter));
    if (refusal.storeError) {
      return writePlainStoreErr(w, kRoute, *refusal.storeError, refusal.status, refusal.message);
    }
    // Past a key's rate or quota, waiting is the remedy: Retry-After says how long.
    const bool waitForKey = refusal.cause == CreateRefusal::Cause::kKey && refusal.status == 429;
    refuse(refusal.status, refusal.message, waitForKey ? "" : hintFor(refusal.cause, base));
  };

  setRateLimitHeaders(w, cfg_.limits.limits().create);
  // Before the body is read: the handler of a streamed upload runs ahead of its bytes.
  std::optional<ApiKeyRow> key;
  if (cfg_.keys) {
    auto admitted = cfg_.keys->admit(r);
    if (!admitted) return refuseCreate(admitted.error());
    key = std::move(*admitted);
  }
  const ApiKeyRow* presented = key ? &*key : nullptr;
  if (r.bodyTooLarge) {
    return refuse(413, pastes_.tooLarge(), hintFor(CreateRefusal::Cause::kTooLarge, base));
  }
  auto options = parseUploadOptions(r.query, r.headers);
  if (!options) return refuse(400, options.error().message, options.error().hint);
  auto creator = creatorOf(cfg_.creators, cfg_.limits, r);
  if (!creator) return refuseCreate(creator.error());

  Paste p;
  // The name the language is told from when none is asked for: the uploaded file's, else the
  // title given.
  std::string fileName = options->title.value_or("");
  if (isMultipartForm(r)) {
    // One file becomes a paste, so a file may be as large as either limit allows; whichever
    // applies is checked once the number of files is known.
    auto form = http::readMultipartForm(
        r, canFormLimits(cfg_.MaxItemBytes, std::max(cfg_.MaxItemBytes, cfg_.MaxTextBytes)));
    if (!form) {
      return refuse(400, "multipart form required", hintFor(CreateRefusal::Cause::kForm, base));
    }
    size_t files = 0;
    const http::UploadedFile* first = nullptr;
    for (const http::FileField& f : form->fileFields()) {
      files += f.files.size();
      if (first == nullptr && !f.files.empty()) first = &f.files.front();
    }
    if (files == 0) {
      return refuse(400, "the form holds no file", fmt::format("curl -F file=@x {}/", base));
    }
    if (files > 1) {
      // Several files make a can, so the upload also answers to the can limit, which only the
      // form's file count could tell apart from a paste's; the creation token spent above keeps
      // a refused client from having its bodies read at all.
      if (!rateLimitCan(cfg_.limits, r)) {
        const int64_t wait = canRetryAfter(cfg_.limits);
        if (json) return writeRateLimited(w, wait);
        w.header().set("Retry-After", std::to_string(wait));
        return http::writePlainError(
            w, 429, fmt::format("can rate limit exceeded; try again in {} seconds", wait));
      }
      if (options->burnGiven || options->slug) {
        return refuse(400, "burn and slug apply to a single paste, not to a can",
                      "one file per upload for those options");
      }
      // CanFields holds views: they must point at the options themselves, never at a
      // temporary copy such as value_or would make.
      auto view = [](const std::optional<std::string>& s) {
        return s ? std::string_view(*s) : std::string_view();
      };
      CanFields fields{.title = view(options->title),
                       .description = "",
                       .visibility = options->visibility(),
                       .expiresIn = view(options->expiresIn),
                       .password = view(options->password),
                       .jsonItems = "",
                       .fileLanguage = options->language};
      auto created = cans_.createCan(fields, *form, kRoute, presented, std::move(*creator));
      if (!created) return refuseCreate(created.error());
      const std::string url = cfg_.links.absolute(r, "/can/" + created->id);
      w.header().set("Location", url);
      w.header().set("X-Deletion-Token", created->deletionToken);
      if (json) {
        return writeJSON(w, 201, CanHandlers::createdJSON(*created, cfg_.links.vouchedOrigin(r)));
      }
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.writeHeader(201);
      return w.write(
          url + "\n" +
          deleteLine(cfg_.links.origin(r), "/api/cans/" + created->id, created->deletionToken));
    }
    if (first->exceeded()) {
      return refuse(413, pastes_.tooLarge(), hintFor(CreateRefusal::Cause::kTooLarge, base));
    }
    auto bytes = first->readAll();
    if (!bytes) return refuse(400, "cannot read uploaded file", "");
    p.Content = std::move(*bytes);
    fileName = first->fileName();
    if (!options->title) options->title = first->fileName();
  } else {
    auto body = readRawBody(r, cfg_.MaxTextBytes);
    if (!body) return refuse(400, "the body could not be read", "");
    p.Content = std::move(*body);
  }

  // Bytes that are not text (an image, an archive: by name or signature, as a can's files are
  // told apart) get no language of the service's choosing.
  if (detectContentType(fileName, p.Content).starts_with("text/")) {
    p.Language = uploadLanguage(options->language, true, fileName, p.Content);
  } else if (!languageLeftOpen(options->language, true)) {
    p.Language = std::move(options->language);
  }
  p.Title = std::move(options->title);
  p.Password = std::move(options->password);
  p.ExpiresIn = std::move(options->expiresIn);
  p.CustomSlug = std::move(options->slug);
  p.BurnAfterRead = options->burn;
  p.Visibility = std::string(options->visibility());
  typeUploadedPaste(p);
  auto created = pastes_.createPaste(std::move(p), presented, std::move(*creator));
  if (!created) return refuseCreate(created.error());

  // A custom slug was chosen to be the link people see; the JSON answer keeps the generated id.
  const std::string& slug = created->CustomSlug ? *created->CustomSlug : created->ID;
  const std::string url = cfg_.links.absolute(r, "/" + (slug.empty() ? created->ID : slug));
  w.header().set("Location", url);
  w.header().set("X-Deletion-Token", created->DeletionToken);
  if (json) {
    return writeJSON(w, 201,
                     PasteHandlers::createdJSON(*created, cfg_.links.vouchedOrigin(r),
                                                cfg_.limits.limits().create));
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(201);
  w.write(url + "\n" +
          deleteLine(cfg_.links.origin(r), "/api/pastes/" + created->ID, created->DeletionToken));
}

}  // namespace vorlane
