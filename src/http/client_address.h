// The address of the client behind a request: the peer itself, or, when the peer is a trusted
// reverse proxy, the nearest hop in X-Forwarded-For that the trusted chain vouches for.
//
// Used by the rate limiter for its bucket keys (service/rate_limit.h) and meant for the access log.
// The trusted set is parsed once at start from an operator's list and only read afterwards, so
// any thread may use it without locking; everything else here is pure.
//
// Addresses are parsed and printed by the C library's inet_pton/inet_ntop: strict dotted quads
// for IPv4 (no octal, no short forms) and the canonical compressed text for IPv6, which is also
// what the server prints for its peers, so a bucket key reads the same whichever road gave it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"

namespace vorlane::http {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A bare IPv4 or IPv6 address ("10.0.0.1", "2001:db8::1"); an IPv4-mapped IPv6 address reads as
// its IPv4 address, as the server shows such peers. None for anything else (brackets, ports,
// zone ids, host names).
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The host as it appears in a bucket key: "10.0.0.1", or "[2001:db8::1]" for IPv6.
std::string formatClientHost(const IpAddress& a);

// The network that per-client limits count `a` under: an IPv4 address itself; an IPv6 address
// by its /64, host bits cleared, since one subscriber is routed a whole /64 and could otherwise
// mint a fresh key, and a fresh budget, per address; an IPv4-mapped IPv6 address as its IPv4
// address.
IpAddress limitNetwork(const IpAddress& a);

// The bucket key of a client address in clientAddress's form: "10.0.0.1" as it is, an IPv6
// client by its network ("[2001:db8:1:2::]/64"); text that is not an address stays as it is.
std::string limitKey(std::string_view client);

class TrustedProxies {
 public:
  // Trusts nothing: every request's client is its peer.
  TrustedProxies() = default;

  // Parses a list of addresses and CIDR ranges separated by commas and/or white space
  // ("127.0.0.1, 10.0.0.0/8 fd00::/8"). Host bits below a range's prefix are ignored; an
  // IPv4-mapped IPv6 range of prefix 96 or more is read as the IPv4 range it maps. Fails, naming
  // the first bad entry, on anything else. An empty list trusts nothing.
  static std::expected<TrustedProxies, Error> parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  bool contains(const IpAddress& a) const;

 private:
  struct Range {
    IpAddress base;  // host bits cleared
    int prefix;
  };
  std::vector<Range> ranges_;
};

// Whether the peer at `remoteAddr` ("host:port", IPv6 in brackets) is in `trusted`: whether what
// it forwards about the client may be believed.
bool peerTrusted(std::string_view remoteAddr, const TrustedProxies& trusted);

// The client address of a request from `remoteAddr` ("host:port") carrying `headers`, in the
// form of bucket keys ("10.0.0.1", "[::1]").
//
// Without a trusted peer this is the peer's host, the text before the last ":" (the whole text
// when there is none, or only at the start); X-Forwarded-For is not read at all. From a trusted
// peer, the X-Forwarded-For values (every such header in order, each a comma list; empty
// elements ignored as in any HTTP list) are walked from the right, since each proxy appends the
// address it was connected from and only the right end was written by hops we trust:
//   - a trusted address is a proxy: keep walking;
//   - the first address that is not trusted is the client;
//   - the list runs out, or an entry is not an address (an address may carry a port, IPv6 in
//     brackets then): the client is the last trusted address walked, the peer when none was.
// So the client is never chosen by text that no trusted hop wrote: garbage or a forged value
// left of a real hop is never reached, and a bad entry cannot mint a fresh key per request.
std::string clientAddress(std::string_view remoteAddr, const Headers& headers,
                          const TrustedProxies& trusted);

}  // namespace vorlane::http
