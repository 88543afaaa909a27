#include "service/creation_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "language/guess.h"
#include "language/registry.h"
#include "service/json_answer.h"
#include "storage/identifiers.h"
#include "storage/password.h"
#include "text/case.h"
#include "text/duration.h"
#include "text/log_text.h"
#include "text/quote.h"
#include "text/space.h"

namespace vorlane {
namespace {

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::unexpected<CreateRefusal> refuse(int status, std::string message, CreateRefusal::Cause cause) {
  return std::unexpected(CreateRefusal{status, std::move(message), cause, {}});
}

}  // namespace

PasswordHasher passwordHasher() {
  return [](std::string_view password) { return hashPassword(password); };
}

std::optional<int64_t> ExpiryPolicy::longestFor(int64_t bytes) const {
  if (!maxSeconds || !bySize || sizeLimit <= 0) return maxSeconds;
  // max * (1 - 0.9 * min(bytes, limit) / limit), in integers: a tenth of the bound is kept
  // whatever the size, and the other nine tenths shrink in proportion to the size. 128-bit so
  // that a bound of centuries times a limit of terabytes stays exact.
  const int64_t size = std::clamp<int64_t>(bytes, 0, sizeLimit);
  __extension__ using Wide = __int128;
  const Wide max = *maxSeconds;
  const Wide shrink = max * 9 * size / (Wide{10} * sizeLimit);
  return static_cast<int64_t>(max - shrink);
}

std::string expiryWords(int64_t seconds) {
  if (seconds != 0 && seconds % 86400 == 0) return fmt::format("{}d", seconds / 86400);
  if (seconds != 0 && seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
  if (seconds != 0 && seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}s", seconds);
}

std::expected<std::optional<int64_t>, std::string> boundedLifetime(const ExpiryPolicy& policy,
                                                                   std::optional<int64_t> asked,
                                                                   int64_t bytes) {
  const bool defaulted = !asked;
  if (!asked) asked = policy.defaultSeconds;
  const std::optional<int64_t> longest = policy.longestFor(bytes);
  if (!longest || (asked && *asked <= *longest)) return asked;
  // A default the size lowered is capped: the client asked for nothing it could change.
  if (policy.clamp || (defaulted && asked)) return *longest;
  std::string message = fmt::format("expires_in must be at most {}", expiryWords(*longest));
  if (longest != policy.maxSeconds) message += fmt::format(" for content of {} bytes", bytes);
  return std::unexpected(std::move(message));
}

std::expected<std::optional<int64_t>, std::string> askedLifetime(std::string_view expiresIn) {
  if (expiresIn.empty()) return std::nullopt;
  auto d = text::parseExpiry(expiresIn);
  if (!d) return std::unexpected(std::move(d.error()));
  return *d / 1'000'000'000;
}

std::expected<std::optional<int64_t>, std::string> expiryFrom(std::string_view expiresIn,
                                                              int64_t createdAt) {
  auto asked = askedLifetime(expiresIn);
  if (!asked) return std::unexpected(std::move(asked.error()));
  if (!*asked) return std::nullopt;
  return createdAt + **asked;
}

std::expected<std::string_view, Error> storedVisibility(std::string_view requested) {
  if (requested.empty() || requested == "public") return "public";
  if (requested == "unlisted") return "unlisted";
  return std::unexpected(Error::invalid("visibility must be public or unlisted"));
}

std::expected<void, Error> checkLanguage(std::optional<std::string_view> language) {
  if (!language) return {};
  const std::string name = text::lowerForAsciiMatch(text::trimSpace(*language));
  // "auto" is what a client sends when it leaves the choice to the service.
  if (name.empty() || name == "auto" || languageNamed(name) != nullptr) return {};
  return std::unexpected(Error::invalid(unknownLanguage(*language)));
}

bool languageLeftOpen(std::optional<std::string_view> language, bool absentIsOpen) {
  if (!language) return absentIsOpen;
  const std::string_view trimmed = text::trimSpace(*language);
  if (trimmed.empty()) return absentIsOpen;
  return text::lowerForAsciiMatch(trimmed) == "auto";
}

std::string chosenLanguage(std::string_view fileName, std::string_view content) {
  if (const LanguageEntry* e = languageByFileName(fileName)) return std::string(e->key);
  // Plain text has no extension in the registry (what no classifier knows it cannot detect), yet
  // its usual names say what it is better than a guess, which reads a prose line ending in "..."
  // as Lua.
  const size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < fileName.size() &&
      fileName.find('/', dot) == std::string_view::npos) {
    const std::string extension = text::asciiLowered(fileName.substr(dot + 1));
    if (extension == "txt" || extension == "text" || extension == "log") return "text";
  }
  std::string_view head = content;
  if (head.size() > kGuessBytes) {
    head = head.substr(0, kGuessBytes);
    // Whole lines, unless the first is longer than the bound.
    if (const size_t nl = head.rfind('\n'); nl != std::string_view::npos) head = head.substr(0, nl);
  }
  const std::string guessed = guessLang(head);
  for (const LanguageEntry& e : languages()) {
    if (e.guessAnswer() == guessed) return std::string(e.key);
  }
  return "text";
}

std::optional<std::string> uploadLanguage(std::optional<std::string_view> language,
                                          bool absentIsOpen, std::string_view fileName,
                                          std::string_view content) {
  if (languageLeftOpen(language, absentIsOpen)) return chosenLanguage(fileName, content);
  if (!language) return std::nullopt;
  return std::string(*language);
}

std::string unknownLanguage(std::string_view language) {
  static const std::string kKnown = [] {
    std::string keys;
    for (const LanguageEntry& e : languages()) {
      if (!keys.empty()) keys += ", ";
      keys += e.key;
    }
    return keys;
  }();
  return fmt::format("unknown language {}; known: {}", text::quote(language), kKnown);
}

std::string pasteTooLarge(int64_t maxTextBytes) {
  return fmt::format("content exceeds max {} bytes", maxTextBytes);
}

std::expected<PreparedPaste, Error> checkPasteFields(const Paste& p, int64_t now,
                                                     const SlugLookup& slugTaken,
                                                     const PasswordHasher& hash,
                                                     const ExpiryPolicy& policy) {
  PreparedPaste out;
  out.CreatedAt = now;

  auto asked = askedLifetime(p.ExpiresIn.value_or(""));
  if (!asked) return std::unexpected(Error::invalid("invalid expires_in: " + asked.error()));
  auto lifetime = boundedLifetime(policy, *asked, static_cast<int64_t>(p.Content.size()));
  if (!lifetime) return std::unexpected(Error::invalid(std::move(lifetime.error())));
  if (*lifetime) out.ExpiresAt = now + **lifetime;

  if (auto known = checkLanguage(p.Language); !known) return std::unexpected(known.error());

  if (nonEmpty(p.Password)) {
    auto h = hash(*p.Password);
    if (!h) return std::unexpected(h.error());
    out.PasswordHash = std::move(*h);
  }

  if (nonEmpty(p.CustomSlug)) {
    if (auto v = ValidateCustomSlug(*p.CustomSlug); !v) return std::unexpected(v.error());
    auto taken = slugTaken(*p.CustomSlug);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(errSlugTaken);
    out.CustomSlug = p.CustomSlug;
  }

  auto visibility = storedVisibility(p.Visibility);
  if (!visibility) return std::unexpected(visibility.error());
  out.Visibility = *visibility;

  out.ContentType = p.ContentType.empty() ? std::string("text/plain") : p.ContentType;
  // The type is served as a header of raw answers; a control character in it would corrupt or
  // split that header.
  for (unsigned char c : out.ContentType) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(Error::invalid("invalid content_type"));
    }
  }
  return out;
}

std::expected<PreparedPaste, CreateRefusal> checkPaste(const Paste& p, int64_t maxTextBytes,
                                                       int64_t now, const SlugLookup& slugTaken,
                                                       const PasswordHasher& hash,
                                                       const ExpiryPolicy& policy) {
  using Cause = CreateRefusal::Cause;
  if (text::isBlank(p.Content)) return refuse(400, "content is required", Cause::kContent);
  if (static_cast<int64_t>(p.Content.size()) > maxTextBytes) {
    return refuse(413, pasteTooLarge(maxTextBytes), Cause::kTooLarge);
  }
  auto checked = checkPasteFields(p, now, slugTaken, hash, policy);
  if (!checked) return std::unexpected(pasteRefusal(std::move(checked.error())));
  return std::move(*checked);
}

std::expected<Paste, Error> checkAndStorePaste(Store& store, Paste p, int64_t now) {
  auto checked = checkPasteFields(
      p, now, [&store](std::string_view slug) { return store.SlugTaken(slug); }, passwordHasher());
  if (!checked) return std::unexpected(std::move(checked.error()));
  return store.CreatePaste(std::move(p), std::move(*checked));
}

CreateRefusal pasteRefusal(Error e) {
  using Cause = CreateRefusal::Cause;
  if (e.kind == Error::Kind::kUnavailable && e.message == kPasswordBusy) {
    return passwordBusyRefusal();
  }
  const bool storeFailed = e.kind == Error::Kind::kDatabase || e.kind == Error::Kind::kUnavailable;
  Cause cause = Cause::kServer;
  if (!storeFailed) {
    if (e.message.starts_with("invalid expires_in") || e.message.starts_with("expires_in")) {
      cause = Cause::kExpiry;
    } else if (e.message.starts_with("unknown language")) {
      // Before the slug's test: the message quotes the client's text, which may say "slug".
      cause = Cause::kLanguage;
    } else if (e.message.find("slug") != std::string::npos) {
      cause = Cause::kSlug;
    } else if (e.message.starts_with("visibility")) {
      cause = Cause::kVisibility;
    }
  } else if (e.message.find("UNIQUE") != std::string::npos) {
    cause = Cause::kSlug;
  }
  CreateRefusal refusal{400, e.message, cause, {}};
  if (storeFailed) refusal.storeError = std::move(e);
  return refusal;
}

std::optional<CreateRefusal> checkCanLifetime(NewCan& can, std::string_view expiresIn,
                                              int64_t bytes, const ExpiryPolicy& policy) {
  if (!policy.bySize) return std::nullopt;
  // checkCanFields has read it already.
  auto asked = askedLifetime(expiresIn);
  if (!asked) return std::nullopt;
  auto lifetime = boundedLifetime(policy, *asked, bytes);
  if (!lifetime) {
    return CreateRefusal{400, std::move(lifetime.error()), CreateRefusal::Cause::kExpiry, {}};
  }
  can.ExpiresAt.reset();
  if (*lifetime) can.ExpiresAt = can.CreatedAt + **lifetime;
  return std::nullopt;
}

std::string canTooManyItems(size_t maxItems) {
  return fmt::format("can exceeds max {} items", maxItems);
}

std::expected<NewCan, CreateRefusal> checkCanFields(const CanFields& fields, int64_t now,
                                                    std::string_view route,
                                                    const PasswordHasher& hash,
                                                    const ExpiryPolicy& policy) {
  using Cause = CreateRefusal::Cause;
  NewCan can;
  can.Title = fields.title;
  auto visibility = storedVisibility(fields.visibility);
  if (!visibility) return refuse(400, visibility.error().message, Cause::kVisibility);
  can.Visibility = *visibility;

  can.CreatedAt = now;
  auto asked = askedLifetime(fields.expiresIn);
  if (!asked) return refuse(400, "invalid expires_in", Cause::kExpiry);
  auto lifetime = boundedLifetime(policy, *asked, 0);
  if (!lifetime) return refuse(400, std::move(lifetime.error()), Cause::kExpiry);
  can.ExpiresAt.reset();
  if (*lifetime) can.ExpiresAt = can.CreatedAt + **lifetime;
  if (auto known = checkLanguage(fields.fileLanguage); !known) {
    return refuse(400, known.error().message, Cause::kLanguage);
  }
  if (!fields.password.empty()) {
    auto h = hash(fields.password);
    if (!h && h.error().kind == Error::Kind::kUnavailable) {
      return std::unexpected(passwordBusyRefusal());
    }
    if (!h) {
      logf("{}: answered 500: hash error: {}", route, text::forLog(h.error().message));
      return refuse(500, "hash error", Cause::kServer);
    }
    can.PasswordHash = std::move(*h);
  }
  can.Description = fields.description;
  return can;
}

std::expected<std::vector<json::TextItem>, CreateRefusal> checkCanTexts(std::string_view jsonItems,
                                                                        size_t maxItems,
                                                                        int64_t maxItemBytes) {
  using Cause = CreateRefusal::Cause;
  if (jsonItems.empty()) return {};
  auto decoded = json::decodeTextItems(jsonItems, maxItems);
  if (!decoded) {
    const int status = statusFor(decoded.error().kind);
    if (status == 413) return refuse(413, canTooManyItems(maxItems), Cause::kTooLarge);
    return refuse(status, "invalid json_items", Cause::kForm);
  }
  for (const json::TextItem& t : *decoded) {
    if (static_cast<int64_t>(t.content.size()) > maxItemBytes) {
      return refuse(413, fmt::format("item {} exceeds max", text::quote(t.title)),
                    Cause::kTooLarge);
    }
    if (auto known = checkLanguage(t.language); !known) {
      return refuse(400, known.error().message, Cause::kLanguage);
    }
  }
  return std::move(*decoded);
}

std::optional<CreateRefusal> checkCanFile(std::string_view fileName, bool exceeded, int64_t size,
                                          size_t itemsBefore, size_t maxItems,
                                          int64_t maxItemBytes) {
  using Cause = CreateRefusal::Cause;
  if (itemsBefore == maxItems) {
    return CreateRefusal{413, canTooManyItems(maxItems), Cause::kTooLarge, {}};
  }
  if (exceeded || size > maxItemBytes) {
    return CreateRefusal{
        413,
        fmt::format("file {} exceeds max {} bytes", text::quote(fileName), maxItemBytes),
        Cause::kTooLarge,
        {}};
  }
  return std::nullopt;
}

std::optional<CreateRefusal> checkCanNotEmpty(size_t items) {
  if (items > 0) return std::nullopt;
  return CreateRefusal{
      400, "can needs at least one item (files or json_items)", CreateRefusal::Cause::kContent, {}};
}

}  // namespace vorlane
