/*
 * Splits a request target into raw and decoded path, query and routing path. An absolute target
 * first loses its scheme and host, so every form except CONNECT's host:port goes through the same
 * split, decode and re-encode steps. The re-encoding only tests the client's spelling; its result
 * is not stored.
 */
#include "http/target.h"

#include "http/chars.h"
#include "text/escape.h"

namespace vorlane::http {
namespace {

// The bytes a path keeps unescaped: the unreserved characters and the sub-delimiters, ":", "@"
// and "/" that a path may hold as they are, except "!", "'", "(", ")" and "*".
constexpr text::ByteSet kPathPlain = text::byteSet([](unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
});

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return percentDecode(s); }

std::string escapePath(std::string_view s) { return text::percentEncoded<kPathPlain>(s); }

std::optional<ParsedTarget> parseTarget(std::string_view method, std::string_view target) {
  // The unsigned type matters: as negative chars, bytes from 0x80 up would count as below 0x20 and
  // be refused.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedTarget t;
  if (method == "CONNECT" && !target.starts_with("/")) {
    // host:port names a tunnel end, not a path.
    t.routePath = "/";
    return t;
  }
  if (!target.starts_with("/")) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    target.remove_prefix(scheme + 3);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  auto decoded = unescapePath(raw);
  if (!decoded) return std::nullopt;
  t.rawPath = std::string(raw);
  t.path = std::move(*decoded);
  // "/a%2Fb" decodes to "/a/b", which re-encodes to "/a/b" and not the raw text, so the raw path
  // routes.
  t.routePath = escapePath(t.path) == raw ? t.path : t.rawPath;
  if (t.routePath.empty()) t.routePath = "/";
  return t;
}

}  // namespace vorlane::http
