#include "http/base_url.h"

#include <charconv>
#include <vector>

#include "text/case.h"
#include "text/space.h"

namespace vorlane::http {
namespace {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool isIpv6LiteralChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool isSanePort(std::string_view p) {
  // Five digits at most keep the value well inside an int. The end pointer check below refuses
  // trailing text such as "80a", and the range check refuses "0" and "99999".
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && ptr == p.data() + p.size() && v >= 1 && v <= 65535;
}

// The right-most element of the list field `name` over all its lines, trimmed: the one the
// trusted proxy in front added. Elements to its left came with the request, from the client or
// from hops nobody vouches for.
std::string_view lastElement(const Headers& h, std::string_view name) {
  const std::vector<std::string_view> lines = h.values(name);
  if (lines.empty()) return {};
  std::string_view last = lines.back();
  const size_t comma = last.rfind(',');
  return text::trimSpacesAndTabs(comma == std::string_view::npos ? last : last.substr(comma + 1));
}

}  // namespace

bool isSaneAuthority(std::string_view a) {
  if (a.empty() || a.size() > 255) return false;
  std::string_view port;
  if (a.front() == '[') {
    size_t close = a.find(']');
    // At least two characters must stand between the brackets, as in "[::]", where close is 3.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!isIpv6LiteralChar(c)) return false;
    }
    std::string_view rest = a.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return isSanePort(rest.substr(1));
  }
  size_t colon = a.find(':');
  std::string_view host = a.substr(0, colon);
  // The split is at the first colon, so "a.example:80:80" leaves "80:80" as the port and is
  // refused, as is an empty port after a bare colon.
  if (colon != std::string_view::npos && !isSanePort(a.substr(colon + 1))) return false;
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!isHostNameChar(c)) return false;
  }
  return true;
}

std::expected<std::string, Error> parseBaseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(Error::invalid(std::string(why)));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("must begin with http:// or https://");
  std::string scheme = text::asciiLowered(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad("the scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  // Tested before the split so that "example.org?x=1" gets this message; isSaneAuthority would
  // refuse it too, but only with the general one about the host. The "@" test below exists for the
  // same reason.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return bad("must not carry a query or a fragment");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return bad("must not carry user info");
  if (!isSaneAuthority(authority)) return bad("needs a host (and optionally a :port)");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (unsigned char c : path) {
    // The path prefix is printed into links and headers as it stands.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') {
      return bad("the path holds characters that do not belong in a URL");
    }
  }
  // Only scheme and authority are lower-cased, because paths are case-sensitive.
  return scheme + "://" + text::asciiLowered(authority) + std::string(path);
}

std::string LinkBase::origin(const Request& r) const {
  if (!baseUrl_.empty()) return baseUrl_;
  std::string scheme = "http";
  std::string_view host = r.headers.value("Host");
  if (peerTrusted(r.remoteAddr, trusted_)) {
    std::string proto = text::asciiLowered(lastElement(r.headers, "X-Forwarded-Proto"));
    if (proto == "http" || proto == "https") scheme = proto;
    std::string_view forwarded = lastElement(r.headers, "X-Forwarded-Host");
    if (isSaneAuthority(forwarded)) host = forwarded;
  }
  if (isSaneAuthority(host)) return scheme + "://" + text::asciiLowered(host);
  if (!fallback_.empty()) return "http://" + fallback_;
  return {};
}

std::string LinkBase::absolute(const Request& r, std::string_view path) const {
  return origin(r) + std::string(path);
}

std::string LinkBase::vouchedOrigin(const Request& r) const {
  if (!baseUrl_.empty()) return baseUrl_;
  if (!peerTrusted(r.remoteAddr, trusted_)) return {};
  const std::string proto = text::asciiLowered(lastElement(r.headers, "X-Forwarded-Proto"));
  if (proto != "http" && proto != "https" &&
      !isSaneAuthority(lastElement(r.headers, "X-Forwarded-Host"))) {
    return {};
  }
  return origin(r);
}

std::string listenAuthority(std::string_view host, uint16_t port) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || port == 0) return {};
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" and 8080 become "[::1]:8080".
  std::string h =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  std::string a = h + ":" + std::to_string(port);
  return isSaneAuthority(a) ? a : std::string();
}

}  // namespace vorlane::http
