/*
 * Splits a listen setting at its last colon and gets the port number from decimal digits or from
 * the services database. Failures come back as finished message text that repeats the setting as
 * given. Rebuilding an address uses the same split but leaves the host as written, brackets
 * included.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace vorlane::http {

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view addr) {
  std::string quoted(addr);
  // An IPv6 host has colons of its own: "[::1]:65535" must split into "[::1]" and "65535".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("listen tcp: address " + quoted + ": missing port in address");
  ListenAddress out{std::string(addr.substr(0, colon)), 0};
  std::string_view port = addr.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (port.empty()) return out;

  auto invalid = [&] {
    return std::unexpected("listen tcp " + quoted + ": invalid port \"" + std::string(port) +
                           "\" (use 1 to 65535, or 0 for any free port)");
  };
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool signedNumber =
      (port.front() == '-' || port.front() == '+') && port.size() > 1 &&
      std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Without this, "-1" would reach the service lookup and be reported as unknown instead of
  // invalid.
  if (signedNumber) return invalid();
  if (digits) {
    unsigned long n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // Overflow of n shows up in ec, while 65536 parses and fails the range test; both must be
    // caught before the narrowing cast.
    if (ec != std::errc() || n > 65535) return invalid();
    out.port = static_cast<uint16_t>(n);
    return out;
  }

  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return std::unexpected("listen tcp " + quoted + ": unknown port \"" + name + "\"");
  }
  // s_port is in network byte order.
  out.port = ntohs(static_cast<uint16_t>(found->s_port));
  return out;
}

std::string withPort(std::string_view addr, uint16_t port) {
  size_t colon = addr.rfind(':');
  std::string out(addr.substr(0, colon == std::string_view::npos ? addr.size() : colon));
  return out + ":" + std::to_string(port);
}

}  // namespace vorlane::http
