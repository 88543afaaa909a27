// The JSON decoder: the service's reading rules for request bodies and form fields that hold JSON.
//
// Endpoints bind the fields they expect (name and destination) and decode a body in one call:
//
//   Paste p;
//   auto r = json::decodeObject(req.body, {{"content", &p.Content}, {"title", &p.Title}, ...});
//   if (!r) return writeErr(w, 400, "invalid json body");
//
// Reading rules of decodeObject:
//   - One JSON value is read from the start of the body (after white space); the bytes after it
//     are never examined, so trailing garbage is no error.
//   - An empty body, text that is not JSON, truncated JSON, a top-level value that is neither an
//     object nor null, and a value of the wrong JSON type for a bound field are errors.
//   - A top-level null sets nothing and is no error.
//   - A key matches a bound field whose name equals it; failing that, one whose name equals it
//     under simple case folding (ASCII letters either case, U+212A KELVIN SIGN as k, U+017F LONG S
//     as s). Keys that match nothing are ignored, but their values must still be valid JSON.
//     A key given twice takes its last value.
//   - JSON null leaves a plain field as it was and makes an optional field absent.
//   - Integers must be whole numbers within int64: 1.5, 1e3, 1.0 and out-of-range values are
//     type errors.
//   - Strings are decoded with one U+FFFD in place of each byte that is not part of well-formed
//     UTF-8, and of each \u escape of a surrogate that does not form a pair with the escape right
//     after it.
//   - Containers nested deeper than kMaxDepth (the top-level object counts as 1) are an error.
//
// The decoder is not recursive, allocates only for the strings it stores and for its nesting
// stack, and makes one pass over the input. Every function is reentrant: state lives on the
// caller's stack, and decoding writes only the bound destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vorlane::json {

inline constexpr std::size_t kMaxDepth = 10000;

// One expected member of an object: its name and where its value goes. The name must be ASCII,
// and the destination must outlive the decoding call.
class Field {
 public:
  using Target = std::variant<std::string*, std::optional<std::string>*, bool*, int64_t*,
                              std::optional<int64_t>*>;

  Field(std::string_view name, std::string* s) : name_(name), target_(s) {}
  Field(std::string_view name, std::optional<std::string>* s) : name_(name), target_(s) {}
  Field(std::string_view name, bool* b) : name_(name), target_(b) {}
  Field(std::string_view name, int64_t* n) : name_(name), target_(n) {}
  Field(std::string_view name, std::optional<int64_t>* n) : name_(name), target_(n) {}

  std::string_view name() const { return name_; }
  const Target& target() const { return target_; }

 private:
  std::string_view name_;
  Target target_;
};

// Decodes the first JSON value of `body` into `fields` by the reading rules above.
// Success: every member whose key matched a field has been stored (a top-level null stores
// nothing). Failure: an Error of kind kInvalid whose message says what was wrong and at which byte
// offset, for logs; endpoints answer with their own message. After a failure the fields may hold
// some of the values decoded before it, so callers discard them. Two fields with the same name:
// the first one bound receives the value.
std::expected<void, Error> decodeObject(std::string_view body, std::span<const Field> fields);
std::expected<void, Error> decodeObject(std::string_view body, std::initializer_list<Field> fields);

// One element of a `json_items` form field: a text item of a can.
struct TextItem {
  std::string content;
  std::string title;
  std::string language;

  friend bool operator==(const TextItem&, const TextItem&) = default;
};

// The message of the failure of decodeTextItems on an array longer than its `maxItems`.
inline constexpr std::string_view kTooManyTextItems = "json: too many items";

// Decodes a `json_items` value. `text` must be exactly one JSON value (white space around it
// allowed): null (no items) or an array whose elements are objects or null. In the objects the
// keys "content", "title" and "language" are matched as by decodeObject and must hold strings or
// null; other keys are ignored. A null element is an item with all three empty; a missing or null
// member leaves that text empty.
// Success: the items in array order. Failure: kInvalid for trailing bytes, any other element or
// member type, and everything decodeObject refuses. An array with more than `maxItems` elements
// fails, once its element maxItems + 1 begins, with kTooLarge and the message kTooManyTextItems,
// so that a short text of empty elements cannot make the decoder hold millions of items.
std::expected<std::vector<TextItem>, Error> decodeTextItems(
    std::string_view text, std::size_t maxItems = std::numeric_limits<std::size_t>::max());

// Whether `text` is exactly one JSON value, with only white space (space, tab, line feed,
// carriage return) around it. Syntax alone decides: repeated keys, bytes that are not UTF-8 and
// unpaired surrogate escapes inside strings are accepted; nesting deeper than `maxDepth` is not.
// Nesting costs one byte of heap per level, never native stack, so kUnboundedDepth is safe for
// any text that is already in memory.
inline constexpr std::size_t kUnboundedDepth = std::numeric_limits<std::size_t>::max();
bool isValid(std::string_view text, std::size_t maxDepth = kMaxDepth);

}  // namespace vorlane::json
