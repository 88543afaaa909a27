// The error value that operations return inside std::expected. Its message is fit to show to a
// client where a handler decides to pass it on; its kind tells failures apart without matching on
// texts, and handlers that answer by kind map it to a status through statusFor
// (service/json_answer.h).
//
// A plain value type; no synchronisation needed.
#pragma once

#include <string>
#include <utility>

namespace vorlane {

struct Error {
  enum class Kind {
    kInvalid,      // the caller's input was refused
    kTooLarge,     // the caller's input exceeds a size or count limit
    kDatabase,     // the database refused the statement (a constraint, a broken schema)
    kUnavailable,  // the database engine cannot serve now (full, read-only, I/O, corrupt, busy)
    kInternal,     // anything else that is not the caller's fault
  };

  Kind kind = Kind::kInternal;
  std::string message;

  static Error invalid(std::string m) { return {Kind::kInvalid, std::move(m)}; }
  static Error tooLarge(std::string m) { return {Kind::kTooLarge, std::move(m)}; }
  static Error database(std::string m) { return {Kind::kDatabase, std::move(m)}; }
  static Error unavailable(std::string m) { return {Kind::kUnavailable, std::move(m)}; }
  static Error internal(std::string m) { return {Kind::kInternal, std::move(m)}; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vorlane
