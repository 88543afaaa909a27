/*
 * Keeps header fields as one flat list of name and value pairs, making names canonical on the way
 * in and ignoring ASCII case on lookup. Lookups scan the list from the front, so repeated names
 * come back in the order they were added. The views handed out point into the stored strings and
 * must not be kept across a change to the list.
 */
#include "http/headers.h"

#include <algorithm>

#include "http/chars.h"
#include "text/case.h"

namespace vorlane::http {

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Every byte is checked before one is changed, so a refused name is never half converted.
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // `name` is read again after the erase, so it must not be a view into this object's fields.
  del(name);
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& f) { return text::equalsIgnoreAsciiCase(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::equalsIgnoreAsciiCase(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(""); }

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (text::equalsIgnoreAsciiCase(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

std::optional<std::string> Headers::list(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& f : fields_) {
    if (!text::equalsIgnoreAsciiCase(f.first, name)) continue;
    // Tests the optional, not the text, so an empty first line still counts: "" and "b" give ",b".
    if (out) {
      *out += ',';
      *out += f.second;
    } else {
      out.emplace(f.second);
    }
  }
  return out;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

}  // namespace vorlane::http
