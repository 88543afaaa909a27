// Deleting a paste or a can with its deletion token, named as a person gives it: an id, a custom
// slug, or a link copied from an address bar. The delete page's form stands on this; it checks
// and deletes as the paste API's redeem endpoint does (the same lookup, the same limit on lookups
// that find nothing, the same token comparison, the same removal from the content cache) and
// reports an outcome instead of writing an answer, so the page words it.
//
// Stateless; safe from any thread as the store, the limiter and the content cache are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "service/services.h"

namespace vorlane {

// What a delete form names.
struct DeletionTarget {
  enum class Kind {
    kAny,    // a bare name: a paste by that id or slug, else a can by that id
    kPaste,  // the link of a paste's page, raw text or API address
    kCan,    // the link of a can's page or API address
  };
  Kind kind = Kind::kAny;
  std::string name;
};

// Reads `input` (surrounding white space ignored) as a bare name, or a path or link on any host:
// "/{name}", "/unlock/{name}", "/raw/{name}", "/api/pastes/{name}" name a paste; "/can/{id}" and
// "/api/cans/{id}" a can; a query and a fragment are ignored. None when it is empty or has any
// other shape. The name is not checked against the alphabets: one no record can have is simply
// not found.
std::optional<DeletionTarget> parseDeletionTarget(std::string_view input);

struct DeletionResult {
  enum class Outcome {
    kDeleted,
    kNotFound,     // nothing live by that name (an expired paste counts as live, as for the API)
    kWrongToken,   // found, and the token is not its own
    kNoToken,      // found, but it holds no deletion token that a form could match
    kRateLimited,  // too many lookups that found nothing: retryAfter seconds
    kUnavailable,  // the database cannot serve now (503)
    kFailed,       // the database refused the deletion (500)
  };
  Outcome outcome = Outcome::kNotFound;
  DeletionTarget::Kind kind = DeletionTarget::Kind::kAny;  // kPaste or kCan once found
  std::string id;  // the generated id of what was found; empty when nothing was
  int64_t retryAfter = 0;
};

// Deletes what `target` names for good when `token` (not empty) is its deletion token. `r` is the
// request it comes with, whose client the lookup limit charges; `route` names the caller in the
// log lines of store failures (never request text). Store failures are logged here.
DeletionResult deleteWithToken(const Services& s, const http::Request& r,
                               const DeletionTarget& target, std::string_view token,
                               std::string_view route);

}  // namespace vorlane
