/*
 * Parses a media type with its parameters by moving one cursor forward over the text. The
 * parameters are first collected raw, with lower-case names, then sorted by name; both the
 * duplicate check and the binary search in findParam depend on that order. A last pass folds RFC
 * 2231 pieces into their base name. It visits the bases in sorted order, so the finished
 * parameters can be searched the same way.
 */
#include "http/media_type.h"

#include <algorithm>
#include <string>

#include "http/chars.h"
#include "text/case.h"

namespace vorlane::http {
namespace {

// The separators of RFC 2045; only these may follow a backslash as an escape.
bool isSeparator(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// charset'language'percent-encoded-value, in one of the two charsets that need no conversion.
std::optional<std::string> decodeExtended(std::string_view v) {
  // Both quotes are required even when the language is empty: "utf-8''a%20b" leaves "a%20b" to be
  // percent-decoded.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = text::asciiLowered(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  // Reads without a bounds check, so callers test done() first.
  char peek() const { return s[i]; }
  void skipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view token() {
    size_t start = i;
    while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(start, i - start);
  }
  // At an opening quote. Empty optional when the string is unterminated or holds CR/LF.
  std::optional<std::string> quoted() {
    std::string out;
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c == '\r' || c == '\n') return std::nullopt;
      // A backslash before another character stays as text: "C:\temp" in quotes keeps its
      // backslash, while a backslash before a quote yields just the quote.
      if (c == '\\' && i + 1 < s.size() && isSeparator(static_cast<unsigned char>(s[i + 1])))
        c = s[++i];
      out.push_back(c);
    }
    return std::nullopt;
  }
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Looks `name` up in parameters sorted by name.
const std::string* findParam(const Params& ps, std::string_view name) {
  auto it = std::lower_bound(ps.begin(), ps.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name,
  // hence the equality test.
  return it != ps.end() && it->first == name ? &it->second : nullptr;
}

// The value of `base` from RFC 2231 pieces (`base*` or `base*0`, `base*1*`, ...), if any decode.
std::optional<std::string> joinExtended(const Params& raw, std::string_view base) {
  std::string name(base);
  name += '*';
  // A single `base*` takes precedence over numbered pieces, and they are not tried if it fails to
  // decode.
  if (const std::string* ext = findParam(raw, name)) return decodeExtended(*ext);
  std::string joined;
  bool any = false;
  // Pieces count up from 0 and the first gap ends the value: with title*0, title*1 and title*3,
  // only the first two are joined.
  for (size_t n = 0; n < raw.size(); ++n) {
    std::string piece = name + std::to_string(n);
    if (const std::string* plain = findParam(raw, piece)) {
      joined += *plain;
    } else if (const std::string* enc = findParam(raw, piece + '*')) {
      // Only piece 0 carries the charset and language prefix; later encoded pieces are plain
      // percent-encoding.
      auto d = n == 0 ? decodeExtended(*enc) : percentDecode(*enc);
      if (!d) return std::nullopt;
      joined += *d;
    } else {
      break;
    }
    any = true;
  }
  // Tells a value whose pieces are all empty from one that has no pieces.
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace

std::optional<std::string_view> MediaType::param(std::string_view name) const {
  // The comparison is exact and stored names are lower case, so `name` must be given in lower
  // case.
  if (const std::string* v = findParam(params, name)) return *v;
  return std::nullopt;
}

std::expected<MediaType, Error> parseMediaType(std::string_view value) {
  Cursor c{value};
  MediaType mt;
  c.skipSpace();
  std::string_view type = c.token();
  if (type.empty()) return std::unexpected(Error::invalid("mime: no media type"));
  mt.type = text::asciiLowered(type);
  if (!c.done() && c.peek() == '/') {
    ++c.i;
    std::string_view sub = c.token();
    if (sub.empty()) return std::unexpected(Error::invalid("mime: expected token after slash"));
    mt.type += '/';
    mt.type += text::asciiLowered(sub);
  }

  Params raw;
  c.skipSpace();
  while (!c.done()) {
    if (c.peek() != ';')
      return std::unexpected(Error::invalid("mime: unexpected content after media type"));
    ++c.i;
    c.skipSpace();
    // Lets empty parameters pass, as in "text/plain;" or "a/b;;c=d".
    if (c.done() || c.peek() == ';') continue;
    std::string_view name = c.token();
    if (name.empty()) return std::unexpected(Error::invalid("mime: invalid parameter name"));
    c.skipSpace();
    if (c.done() || c.peek() != '=')
      return std::unexpected(Error::invalid("mime: parameter without value"));
    ++c.i;
    c.skipSpace();
    std::string v;
    if (!c.done() && c.peek() == '"') {
      auto q = c.quoted();
      if (!q) return std::unexpected(Error::invalid("mime: unterminated quoted string"));
      v = std::move(*q);
    } else {
      std::string_view t = c.token();
      if (t.empty()) return std::unexpected(Error::invalid("mime: invalid parameter value"));
      v = t;
    }
    raw.emplace_back(text::asciiLowered(name), std::move(v));
    c.skipSpace();
  }

  std::sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < raw.size(); ++i) {
    // Raw names are compared, so title and title* may stand together, but Title and title may not.
    if (raw[i].first == raw[i - 1].first) {
      return std::unexpected(Error::invalid("mime: duplicate parameter name"));
    }
  }

  // These views point into the names in raw, which must stay unchanged until the last loop is
  // done.
  std::vector<std::string_view> bases;
  bases.reserve(raw.size());
  for (const auto& [name, v] : raw) {
    // Cuts at the first star, so "title*0*" gives "title"; without a star, find returns npos and
    // the whole name is kept.
    std::string_view base = std::string_view(name).substr(0, name.find('*'));
    if (!base.empty()) bases.push_back(base);
  }
  std::sort(bases.begin(), bases.end());
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  for (std::string_view base : bases) {
    // The extended form wins over the plain one: title=a with title*=utf-8''b gives "b". If it
    // does not decode, the plain value is used, and with neither the parameter is left out without
    // an error.
    if (auto ext = joinExtended(raw, base)) {
      mt.params.emplace_back(std::string(base), std::move(*ext));
    } else if (const std::string* plain = findParam(raw, base)) {
      mt.params.emplace_back(std::string(base), *plain);
    }
  }
  return mt;
}

}  // namespace vorlane::http
