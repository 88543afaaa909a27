// The writers through which every JSON answer of the API goes.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "json/writer.h"

namespace vorlane {

// Writes one JSON answer: Content-Type "application/json", the status, then `v` encoded compactly
// with one trailing newline, in one write.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);

// Writes {"error": msg} with `status` through writeJSON.
void writeErr(http::ResponseWriter& w, int status, std::string_view msg);

// An optional text column as JSON: the text, or null when the column is NULL.
json::Value nullStrPtr(const std::optional<std::string>& s);

}  // namespace vorlane
