// Where absolute links to this service start: the operator's configured base URL, or one built
// from the request that asked (its Host, or what a trusted proxy forwarded), or nothing, in which
// case links stay relative.
//
// Used by the create handlers for the Location header and the terminal upload's answer lines, and
// by the JSON answers for their absolute links (vouchedOrigin).
// A LinkBase is built once at start and only read afterwards, so any thread may use it without
// locking; the functions are pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client_address.h"
#include "http/request.h"

namespace vorlane::http {

// Checks an operator's base URL ("https://paste.example.org", "http://10.0.0.5:8080/paste") and
// returns it normalised: scheme and host lower-cased, trailing slashes removed. Fails (kInvalid,
// with a message naming the problem) unless the scheme is http or https, a host follows "//"
// (optionally with a port), and no user info, query or fragment is present.
std::expected<std::string, Error> parseBaseUrl(std::string_view text);

// Whether `authority` is "host" or "host:port" fit to be printed into a link: a DNS name or IPv4
// address of letters, digits, "-" and ".", or an IPv6 literal in brackets; a port of 1 to 5
// digits with a value of 1 to 65535; at most 255 bytes in all. Anything else (spaces, "@", "/",
// quotes, control bytes, an empty host) is refused, since the text comes from the client.
bool isSaneAuthority(std::string_view authority);

class LinkBase {
 public:
  // Links stay relative unless a request names a sane Host.
  LinkBase() = default;
  // `baseUrl`: a value parseBaseUrl returned, or empty to build links from each request.
  // `fallbackAuthority`: host:port used when a request's Host is missing or not sane; empty for
  // relative links then. `trusted`: peers whose X-Forwarded-Proto and X-Forwarded-Host are
  // believed.
  LinkBase(std::string baseUrl, TrustedProxies trusted, std::string fallbackAuthority)
      : baseUrl_(std::move(baseUrl)),
        trusted_(std::move(trusted)),
        fallback_(std::move(fallbackAuthority)) {}

  // The scheme, authority (and configured path prefix) that links answering `r` begin with,
  // without a trailing slash ("https://paste.example.org"); empty when no sane one is known.
  std::string origin(const Request& r) const;
  // origin(r) followed by `path`, which begins with "/".
  std::string absolute(const Request& r, std::string_view path) const;
  // origin(r) when someone other than the client vouches for it: the configured base URL, or a
  // trusted proxy's X-Forwarded-Host or X-Forwarded-Proto on `r`. Empty otherwise, since a Host
  // the client wrote (or the listen address) is no origin to publish in a JSON answer that
  // clients store and pass on.
  std::string vouchedOrigin(const Request& r) const;

 private:
  std::string baseUrl_;
  TrustedProxies trusted_;
  std::string fallback_;
};

// The authority a server listening at `host` and `port` (as http::parseListenAddress gives
// them) can be reached at by links: empty for a wildcard or empty host or a port of 0, since no
// client can use those.
std::string listenAuthority(std::string_view host, uint16_t port);

}  // namespace vorlane::http
