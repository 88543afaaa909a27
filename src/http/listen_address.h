// The listen address setting read into a host and a port number before anything is bound.
//
// Used by the server (http/server.h) to bind and by process start to word its listening line.
// Pure apart from the service-name lookup in the system's services database; call it from one
// thread at start.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorlane::http {

struct ListenAddress {
  std::string host;  // brackets of an IPv6 host removed; empty: every interface
  uint16_t port;     // 0: the system picks a free port
};

// Splits "host:port" at its last ":". The port is decimal digits with a value up to 65535, empty
// (read as 0, as the server has always done), or a TCP service name such as "http". Fails with
// the text of the start's fatal line: a missing port, a number out of range or signed, or a name
// the services database does not know.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view addr);

// `addr` with its port replaced by `port`: what the listening line shows once a port of 0 has
// been bound. "127.0.0.1:0" -> "127.0.0.1:43012", ":0" -> ":43012".
std::string withPort(std::string_view addr, uint16_t port);

}  // namespace vorlane::http
