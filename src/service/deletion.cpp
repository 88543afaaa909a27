#include "service/deletion.h"

#include <utility>
#include <vector>

#include "service/lookup.h"
#include "service/rate_limit.h"
#include "service/storage_failure.h"
#include "storage/deletion_token.h"
#include "storage/identifiers.h"

namespace vorlane {

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The first segment of a link typed without its scheme ("paste.example.com/abc234") is a host
// when it looks like one; "can/abcd2345" is a path.
bool looksLikeHost(std::string_view segment) {
  return segment == "localhost" || segment.find_first_of(".:[") != std::string_view::npos;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

using Kind = DeletionTarget::Kind;
using Outcome = DeletionResult::Outcome;

DeletionResult resultOf(Outcome o, Kind kind = Kind::kAny, std::string id = {}) {
  DeletionResult out;
  out.outcome = o;
  out.kind = kind;
  out.id = std::move(id);
  return out;
}

// The outcome of a store call that failed, logged with the status it is answered with.
Outcome storeFailed(std::string_view route, const Error& e, Outcome otherwise) {
  const bool unavailable = e.kind == Error::Kind::kUnavailable;
  logStoreFailure(route, unavailable ? 503 : otherwise == Outcome::kFailed ? 500 : 404, e);
  return unavailable ? Outcome::kUnavailable : otherwise;
}

}  // namespace

std::optional<DeletionTarget> parseDeletionTarget(std::string_view input) {
  std::string_view s = trimmed(input);
  s = s.substr(0, s.find_first_of("?#"));
  if (s.empty()) return std::nullopt;
  if (const size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
    const size_t path = s.find('/');
    if (path == std::string_view::npos) return std::nullopt;
    s.remove_prefix(path);
  } else if (s.front() != '/') {
    const size_t slash = s.find('/');
    if (slash == std::string_view::npos) return DeletionTarget{Kind::kAny, std::string(s)};
    if (looksLikeHost(s.substr(0, slash))) s.remove_prefix(slash);
  }
  if (s.front() == '/') s.remove_prefix(1);
  if (s.ends_with('/')) s.remove_suffix(1);
  const std::vector<std::string_view> parts = segments(s);
  for (std::string_view p : parts) {
    if (p.empty()) return std::nullopt;
  }
  auto named = [](Kind kind, std::string_view name) {
    return std::optional<DeletionTarget>(DeletionTarget{kind, std::string(name)});
  };
  switch (parts.size()) {
    case 1:
      return named(Kind::kAny, parts[0]);
    case 2:
      if (parts[0] == "can") return named(Kind::kCan, parts[1]);
      if (parts[0] == "raw" || parts[0] == "unlock") return named(Kind::kPaste, parts[1]);
      return std::nullopt;
    case 3:
      if (parts[0] != "api") return std::nullopt;
      if (parts[1] == "pastes") return named(Kind::kPaste, parts[2]);
      if (parts[1] == "cans") return named(Kind::kCan, parts[2]);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

DeletionResult deleteWithToken(const Services& s, const http::Request& r,
                               const DeletionTarget& target, std::string_view token,
                               std::string_view route) {
  if (auto wait = lookupWait(s.limits, r)) {
    DeletionResult out = resultOf(Outcome::kRateLimited);
    out.retryAfter = *wait;
    return out;
  }
  if (target.kind != Kind::kCan) {
    auto found = pasteNamed(s.store, target.name, /*withContent=*/false);
    // A failed lookup reads as no paste, unless the engine is unavailable.
    if (!found) return resultOf(storeFailed(route, found.error(), Outcome::kNotFound));
    if (*found) {
      const PasteRow& row = **found;
      if (!deletionTokenEqual(row.DeletionToken.value_or(""), token)) {
        return resultOf(Outcome::kWrongToken, Kind::kPaste, row.ID);
      }
      if (auto done = s.store.HardDelete(row.ID); !done) {
        return resultOf(storeFailed(route, done.error(), Outcome::kFailed), Kind::kPaste, row.ID);
      }
      if (s.contents) s.contents->forget(row);
      return resultOf(Outcome::kDeleted, Kind::kPaste, row.ID);
    }
  }
  if (target.kind != Kind::kPaste && couldNameCan(target.name)) {
    auto found = canNamed(s.store, target.name);
    if (!found) return resultOf(storeFailed(route, found.error(), Outcome::kNotFound));
    if (*found) {
      const CanRow& can = **found;
      // A can made before cans had tokens has none: only the operator's command removes it.
      if (!can.DeletionToken) return resultOf(Outcome::kNoToken, Kind::kCan, can.ID);
      if (!deletionTokenEqual(*can.DeletionToken, token)) {
        return resultOf(Outcome::kWrongToken, Kind::kCan, can.ID);
      }
      // The items' answer forms are dropped once the can is gone; a failure to list them only
      // leaves those forms to age out.
      auto items = s.contents
                       ? s.store.ListCanItems(can.ID)
                       : std::expected<std::vector<PasteRow>, Error>(std::vector<PasteRow>{});
      if (auto done = s.store.hardDeleteCan(can.ID); !done) {
        return resultOf(storeFailed(route, done.error(), Outcome::kFailed), Kind::kCan, can.ID);
      }
      if (s.contents && items) {
        for (const PasteRow& item : *items) s.contents->forget(item);
      }
      return resultOf(Outcome::kDeleted, Kind::kCan, can.ID);
    }
  }
  chargeMiss(s.limits, r);
  return resultOf(Outcome::kNotFound);
}

}  // namespace vorlane
