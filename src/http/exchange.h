// What the server tells an observer about each request it serves: the hook that access logs and
// request metrics hang on, so the HTTP layer itself keeps no log and no figures.
//
// The server calls the observer on the connection's I/O thread, for every request whose header
// began to arrive: `begun` once the request is about to be read, then `ended` exactly once, after
// its answer was written or the connection failed. Many I/O threads call at once, so an observer
// synchronises itself; it must not block, because the I/O thread serves other connections too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace vorlane::http {

struct Exchange {
  uint64_t id = 0;          // Request::id
  std::string_view method;  // empty when the request line never parsed
  std::string_view target;  // the request target as sent, query included
  std::string_view route;   // pattern of the route that served it; empty for 404, 405 and
                            // the answers the connection gives on its own (400, 431)
  int status = 0;           // status of the answer, 0 when none was made
  uint64_t bytesSent = 0;   // bytes of the answer written to the socket, head included
  std::chrono::nanoseconds duration{};  // from the request's first byte to the last byte sent
  std::string_view remoteAddr;          // the peer, "host:port"
  const Headers* headers = nullptr;     // the request's fields; null when none were parsed
  bool complete = false;                // the whole answer reached the socket
};

class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // A request began to arrive on a connection.
  virtual void begun() noexcept {}
  // The request that began last on this connection ended; `e` and what it points to are valid
  // for the call only.
  virtual void ended(const Exchange& e) noexcept = 0;
};

// Passes every call on to each observer added, in the order added. Filled before serving starts,
// then only read.
class ExchangeObservers final : public ExchangeObserver {
 public:
  void add(ExchangeObserver* o) { list_.push_back(o); }
  bool empty() const { return list_.empty(); }
  void begun() noexcept override {
    for (auto* o : list_) o->begun();
  }
  void ended(const Exchange& e) noexcept override {
    for (auto* o : list_) o->ended(e);
  }

 private:
  std::vector<ExchangeObserver*> list_;
};

}  // namespace vorlane::http
