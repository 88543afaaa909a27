// The records a request path names, looked up only when the name could be stored: a name outside
// the id and slug alphabets (a NUL, invalid UTF-8, a dot, too long) is no record, without a query,
// on either engine, so every read, delete and unlock answers it as its own not-found and charges
// the miss as for any other name that finds nothing. (PostgreSQL refuses NUL and invalid UTF-8 in
// a text parameter, which would otherwise be a database error and a log line per request.)
//
// Used by the API and page handlers. Stateless; safe from any thread as the store is.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "storage/store.h"

namespace vorlane {

// Store::GetPaste (or GetPasteHead without `withContent`) of `name`, or none when no paste or
// can item can be called `name` (couldNamePaste).
std::expected<std::optional<PasteRow>, Error> pasteNamed(Store& store, std::string_view name,
                                                         bool withContent = true);
// Store::GetCan of `id`, or none when no can can have `id` (couldNameCan).
std::expected<std::optional<CanRow>, Error> canNamed(Store& store, std::string_view id);

}  // namespace vorlane
