// The JSON writer: a small value type and the one encoder through which every JSON answer of the
// service is written, with the service's byte-exact rules:
//   - compact output, no white space;
//   - keys of map objects in ascending byte order whatever the insertion order; records keep the
//     order in which their fields were added;
//   - in strings "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029,
//     '"' and '\' as \" and \\, LF CR TAB as \n \r \t, every other byte below 0x20 as \u00XX
//     (lower-case hex), each byte that does not belong to a well-formed UTF-8 sequence as U+FFFD
//     (written as UTF-8), everything else as the UTF-8 it is;
//   - integers as numbers, booleans as true/false, absent optionals as null.
//
// Used by the HTTP server's JSON answers and by handlers that build them. A Value is a plain
// value type owned by one thread; encoding only reads it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorlane::json {

namespace detail {
template <class T>
concept Character = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !Character<T>;
template <class T>
concept NotChar = !std::same_as<std::remove_cv_t<T>, char>;
}  // namespace detail

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kString, kArray, kObject, kRecord };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Any integer type but bool and the character types. Signed values are kept as int64_t,
  // unsigned ones as uint64_t, so sizes and counts never change sign.
  template <detail::Integer T>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  // A character is neither a number nor a string here; without this it would become a bool.
  template <detail::Character T>
  Value(T) = delete;
  // Strings move in, so a content of several MiB is never copied on its way to the encoder.
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A string, never a bool: without this overload a literal would convert to bool.
  Value(const char* s) : v_(std::string(s)) {}
  // Other pointers would silently become bool.
  template <detail::NotChar T>
  Value(T*) = delete;

  // A map object: set() replaces an existing key; the keys are written in ascending byte order.
  static Value object();
  // A record object: add() appends; the fields are written in the order they were added. The
  // caller keeps the names distinct.
  static Value record();
  static Value array();

  // The string, or null when absent.
  static Value nullable(const std::optional<std::string>& s);
  static Value nullable(std::optional<std::string>&& s);
  // The integer, or null when absent.
  static Value nullable(const std::optional<int64_t>& n);

  // set: on a map object (else a programming error, checked by assertion). add: on a record.
  // push: on an array. Each returns the value itself for chaining; on a temporary the chain
  // yields an rvalue, so `Value v = Value::object().set(...)` moves rather than copies.
  Value& set(std::string key, Value v) &;
  Value&& set(std::string key, Value v) && { return std::move(set(std::move(key), std::move(v))); }
  Value& add(std::string key, Value v) &;
  Value&& add(std::string key, Value v) && { return std::move(add(std::move(key), std::move(v))); }
  Value& push(Value v) &;
  Value&& push(Value v) && { return std::move(push(std::move(v))); }

  Kind kind() const;

 private:
  // A map object's members are kept sorted by key, a record's in insertion order.
  struct Object {
    std::vector<Member> members;
  };
  struct Record {
    std::vector<Member> members;
  };
  using Array = std::vector<Value>;

  friend void encodeTo(std::string& out, const Value& v);

  std::variant<std::monostate, bool, int64_t, uint64_t, std::string, Array, Object, Record> v_;
};

// Appends the compact encoding of `v` to `out`, with no trailing newline. Cannot fail. Recursion
// follows the nesting of `v`, which callers build themselves and keep shallow.
void encodeTo(std::string& out, const Value& v);

// The compact encoding of `v`.
std::string encode(const Value& v);

// Appends `s` as a JSON string literal (quotes included) with the escaping rules above. `s` may
// hold any bytes.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace vorlane::json
