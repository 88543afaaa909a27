// What the creation paths share between their fronts: a refused creation, described once by the
// creation checks (creation_checks.h) or the failed store call, and answered by each front in its
// own form (the JSON API's error object, or the terminal upload's line of text).
//
// Pure values and a stateless writer; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace vorlane {

struct CreateRefusal {
  // What the refusal is about, so a front can say how to do it right.
  enum class Cause {
    kContent,     // blank content, or nothing to store
    kTooLarge,    // content, an item or a file over its limit
    kExpiry,      // a duration that does not read
    kSlug,        // a custom slug refused by the store
    kVisibility,  // neither public nor unlisted
    kLanguage,    // a language no rule set or alias knows
    kForm,        // not a readable multipart form, or bad json_items
    kServer,      // hashing or storage failed: not the client's doing
    kKey,         // no valid API key, or past the key's rate or quota
    kBanned,      // the creator's network is banned by the operator
  };
  int status = 400;
  std::string message;
  Cause cause = Cause::kContent;
  // Set when a store call failed: the answer then goes through writeStoreErr or
  // writePlainStoreErr, which log it and turn an unavailable engine into 503.
  std::optional<Error> storeError;
  // Seconds for a Retry-After header; 0: none.
  int retryAfter = 0;
};

// The refusal of a creation whose password could not be hashed now because the derivation queue
// is full: 503 with Retry-After, as a refused password check is answered.
CreateRefusal passwordBusyRefusal();

// The refusal of a creation while the database is over VORLANE_MAX_DB_BYTES: 507 Insufficient
// Storage with kStorageFull and a Retry-After of a minute (room comes back only as the sweeper
// purges or owners delete).
CreateRefusal storageFullRefusal();

// Answers `refusal` as the JSON API does: {"error": message} with its status, or, for a store
// failure, through writeStoreErr on `route`.
void writeJSONRefusal(http::ResponseWriter& w, std::string_view route,
                      const CreateRefusal& refusal);

}  // namespace vorlane
