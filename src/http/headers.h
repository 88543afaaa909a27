// Header fields of a request or an answer.
//
// Used by the HTTP layer and by handlers. Names are stored in canonical capitalisation (first
// letter of each hyphen-separated word upper case, the rest lower case), so lookups are
// case-insensitive and the wire shows canonical names. Not synchronised: one request owns it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::http {

// Canonical form of a header name. Names holding bytes that are not token characters are
// returned unchanged, since no canonical form exists for them.
std::string canonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string value);
  // Adds one more line for `name`, keeping earlier ones.
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string_view value(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Every value of a list-valued field `name` joined with ",", as one line would carry them;
  // none when the field is absent.
  std::optional<std::string> list(std::string_view name) const;
  bool has(std::string_view name) const;

  // Fields in the order they were added, names canonical.
  const std::vector<Field>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace vorlane::http
