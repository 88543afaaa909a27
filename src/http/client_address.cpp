/*
 * Turns address text into bytes, matches it against trusted ranges and decides which host a
 * request came from. Text becomes an address only through parseIpAddress, which folds IPv4-mapped
 * IPv6 into IPv4, so both spellings meet the same ranges. TrustedProxies::parse stores its ranges
 * with the host bits cleared, and inRange relies on that. clientAddress asks peerTrusted first and
 * only then walks X-Forwarded-For, reading each element with parseHop. limitKey takes the
 * resulting text and reduces an IPv6 client to its network.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "text/space.h"

namespace vorlane::http {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isV4Mapped(const std::array<uint8_t, 16>& b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
}

// One X-Forwarded-For element: an address, optionally with a port ("10.0.0.1:80", "[::1]:80",
// "[::1]"). A bare IPv6 address is read whole, since its colons are not a port separator.
std::optional<IpAddress> parseHop(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    std::string_view inner = s.substr(1, close - 1);
    // "[10.0.0.1]" is no form any proxy writes; "[::ffff:10.0.0.1]" is IPv6 text.
    if (inner.find(':') == std::string_view::npos) return std::nullopt;
    return parseIpAddress(inner);
  }
  // The whole text is tried before any port is split off, so the last group of "2001:db8::5" is
  // not taken for a port.
  if (auto a = parseIpAddress(s)) return a;
  size_t colon = s.find(':');
  // Exactly one colon with digits after it means IPv4 and port; with two or more colons, only the
  // bracketed form can carry a port.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos &&
      allDigits(s.substr(colon + 1))) {
    auto a = parseIpAddress(s.substr(0, colon));
    if (a && !a->v6) return a;
  }
  return std::nullopt;
}

bool inRange(const IpAddress& a, const IpAddress& base, int prefix) {
  if (a.v6 != base.v6) return false;
  int full = prefix / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + full, a.bytes.begin())) return false;
  int rest = prefix % 8;
  // Besides saving work, this keeps a full-length IPv6 prefix in bounds: for 128, `full` is 16,
  // one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == base.bytes[full];
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address anyway.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // Holds the 45 characters let through above and the terminator.
  char buf[46];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  IpAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  // The IPv4 address sits in the last 4 bytes; it moves to the front and the rest is zeroed, since
  // operator== compares all 16 bytes.
  if (isV4Mapped(a.bytes)) {
    std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v6 = true;
  return a;
}

std::string formatClientHost(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!a.v6) {
    inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]";
}

IpAddress limitNetwork(const IpAddress& a) {
  IpAddress n = a;
  // parseIpAddress has already folded such addresses, but an IpAddress filled from raw bytes can
  // still hold the mapped form.
  if (n.v6 && isV4Mapped(n.bytes)) {
    std::copy(n.bytes.begin() + 12, n.bytes.end(), n.bytes.begin());
    std::fill(n.bytes.begin() + 4, n.bytes.end(), 0);
    n.v6 = false;
  }
  if (n.v6) std::fill(n.bytes.begin() + 8, n.bytes.end(), 0);
  return n;
}

// Brackets mark the IPv6 form. A finished key ends in "/64" rather than "]", so passing it through
// again leaves it unchanged.
std::string limitKey(std::string_view client) {
  if (!client.starts_with('[') || !client.ends_with(']')) return std::string(client);
  auto a = parseIpAddress(client.substr(1, client.size() - 2));
  if (!a) return std::string(client);
  IpAddress n = limitNetwork(*a);
  return n.v6 ? formatClientHost(n) + "/64" : formatClientHost(n);
}

std::expected<TrustedProxies, Error> TrustedProxies::parse(std::string_view list) {
  TrustedProxies t;
  size_t i = 0;
  while (i < list.size()) {
    if (isSeparator(list[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    std::string_view entry = list.substr(i, end - i);
    i = end;

    auto bad = [&](std::string_view why) {
      return std::unexpected(Error::invalid("\"" + std::string(entry) + "\": " + std::string(why)));
    };
    std::string_view addrText = entry;
    std::optional<int> prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addrText = entry.substr(0, slash);
      std::string_view p = entry.substr(slash + 1);
      int n = -1;
      // Three digits at most keep from_chars from overflowing, so its result needs no check;
      // values such as 999 fail the range test below.
      if (!allDigits(p) || p.size() > 3) return bad("the prefix length is not a number");
      std::from_chars(p.data(), p.data() + p.size(), n);
      prefix = n;
    }
    // An IPv4-mapped range is written in IPv6 but matches addresses that parse as IPv4.
    std::optional<IpAddress> a = parseIpAddress(addrText);
    if (!a) return bad("not an IP address or CIDR range");
    bool mappedText = !a->v6 && addrText.find(':') != std::string_view::npos;
    int bits = a->v6 ? 128 : 32;
    int n = prefix.value_or(bits);
    if (mappedText && prefix) {
      if (n > 128) return bad("the prefix length is larger than 128");
      if (n < 96) return bad("an IPv4-mapped range needs a prefix length of 96 or more");
      n -= 96;
    }
    if (n > bits) return bad("the prefix length is larger than " + std::to_string(bits));
    for (int b = n; b < 128; ++b) a->bytes[b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
    t.ranges_.push_back({*a, n});
  }
  return t;
}

bool TrustedProxies::contains(const IpAddress& a) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Range& r) { return inRange(a, r.base, r.prefix); });
}

namespace {

// The host of "host:port": the text before the last ":" (the whole text when there is none, or
// only at the start).
std::string_view peerHost(std::string_view remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  return colon != std::string_view::npos && colon > 0 ? remoteAddr.substr(0, colon) : remoteAddr;
}

}  // namespace

bool peerTrusted(std::string_view remoteAddr, const TrustedProxies& trusted) {
  if (trusted.empty()) return false;
  std::string_view bare = peerHost(remoteAddr);
  // parseIpAddress refuses brackets, so an IPv6 peer would never be found in a range without this.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  auto peer = parseIpAddress(bare);
  return peer && trusted.contains(*peer);
}

std::string clientAddress(std::string_view remoteAddr, const Headers& headers,
                          const TrustedProxies& trusted) {
  std::string_view host = peerHost(remoteAddr);
  if (!peerTrusted(remoteAddr, trusted)) return std::string(host);

  std::string client(host);
  auto values = headers.values("X-Forwarded-For");
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    std::string_view list = *v;
    while (true) {
      size_t comma = list.rfind(',');
      std::string_view element =
          text::trimSpacesAndTabs(comma == std::string_view::npos ? list : list.substr(comma + 1));
      if (!element.empty()) {
        auto hop = parseHop(element);
        if (!hop) return client;
        // Set before the trust check, because this hop is the answer either way: as the client if
        // untrusted, or as the fallback if the walk ends further left.
        client = formatClientHost(*hop);
        if (!trusted.contains(*hop)) return client;
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  return client;
}

}  // namespace vorlane::http
