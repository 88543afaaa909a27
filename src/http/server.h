// The HTTP/1.1 front: accepts connections, parses requests, enforces the limits of the I/O edge
// and writes answers. Handlers never see sockets or parser types.
//
// Flow: I/O threads (one single-threaded io_context per core, connections spread over them) read
// a request's header, let the router pick the route, read the body as that route's policy says
// (into memory up to a limit, or, for a streamed route, spooled to memory and a temporary file
// that the handler then reads as a stream), then hand the request to the worker pool. The
// handler builds its whole answer; the connection's I/O thread writes it in one gathered write
// and reads the next request. Requests on one connection are served one after another, so
// pipelined requests are answered in order. Idle or slow connections cost memory only, never a
// thread: a handler runs only once its whole body is in.
//
// Limits of the I/O edge, each per connection and each closing only that connection: the header
// must arrive within `headerTimeout` of its first byte; a body must keep up `bodyMinRate` bytes a
// second on average once `bodyGrace` has passed (a stalled or trickling body is cut, a slow
// honest one is not) and be whole within `bodyTimeout`, so that a body held to the rate alone
// cannot keep its spool for hours; an answer must be taken at `writeMinRate` after `writeGrace`; a
// keep-alive connection may wait `idleTimeout` for its next request. A header or body cut off with
// nothing answered yet gets 408. Connections beyond `maxConnsPerAddress` from one peer address
// (trusted proxies exempt), or beyond `maxConns` in all, are answered 503 at once and closed.
// Requests beyond the worker pool's threads and queue get 503 with Retry-After, and so does every
// request while answers not yet taken by their readers hold `answerBudget` bytes. An answer is
// written from its own runs, shared ones included, never copied: a stalled reader holds its
// answer and its socket's buffer. Bodies being spooled are held to `spoolBudget` in all and a
// quarter of it per client (http/spool_budget.h): a body that would take more is answered 503
// with Retry-After before more of it is read, and its connection closed; a body's charge is given
// back the moment its request ends, whatever the end.
//
// The server holds the sockets, timers and hand-offs only; what the bytes mean is decided by code
// that needs no socket: the parser that fills Request (http/request_parser.h), the plan for a
// request's body (http/body_plan.h), the response head (http/wire.h), the connection's clock
// (http/phase_clock.h) and the header budget (http/header_budget.h).
//
// Orderly stop: `shutdown` closes the listener and every idle keep-alive connection at once; a
// connection with a request under way finishes it, its answer carrying `Connection: close`; at the
// deadline whatever is left is closed. Serving then returns once every connection has ended, its
// handler included (a handler whose connection was cut still runs to its end).
//
// Thread-safety: `listenAndServe` is called once, from one thread; `shutdown` from any thread,
// before or while it runs; `drainReport` after it returned. Everything else is internal; there,
// the count of open connections by peer is the one member under a mutex, taken alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client_address.h"
#include "http/exchange.h"
#include "http/router.h"

namespace vorlane::http {

// Why the server itself answered 503.
enum class ServerRefusal {
  kBusy,           // every handler thread busy and the queue full
  kBodySpool,      // a body could not be held: the spool's budget is spent, or its file failed
  kConnectionCap,  // a new connection beyond the cap of its peer or of all connections
  kHeaderBudget,   // an unfinished header would take the header bytes in flight over the budget
  kAnswerBudget,   // answers not yet taken by their readers hold the answer budget
};

struct ServerOptions {
  size_t ioThreads = 0;                  // 0: one per core
  size_t minWorkers = 8;                 // handler threads kept alive when idle
  size_t maxWorkers = 64;                // handler threads at most
  size_t maxQueued = 8192;               // requests waiting for a handler thread at most
  size_t headerLimit = 1u << 20;         // request line and header fields, in bytes
  size_t discardLimit = 256 * 1024;      // unwanted body bytes read to keep a connection usable
  size_t maxParams = kDefaultMaxParams;  // pairs read from a query or a form; the rest ignored
  // Bytes that unfinished headers may hold in all beyond the first kHeaderShare of each
  // (http/header_budget.h); a header that needs more while it is spent is answered 503. 0: no
  // budget. (300 unfinished headers of 1 MB held 330 MB with none.)
  size_t headerBudget = size_t{16} << 20;
  // Bytes that answers not yet sent may hold in all (http/answer_budget.h); while they hold it,
  // new requests are answered 503. 0: no bound. (400 stalled readers of a 5 MB paste held 1.9 GB
  // before answers shared their content.)
  size_t answerBudget = size_t{1} << 30;
  // Time limits; a zero duration or rate switches that limit off.
  std::chrono::milliseconds headerTimeout{10'000};  // the whole header, from its first byte
  std::chrono::milliseconds idleTimeout{60'000};    // waiting for the next request
  std::chrono::milliseconds bodyGrace{10'000};      // body time not yet held to the rate
  uint64_t bodyMinRate = 1024;                      // body bytes per second beyond the grace
  std::chrono::milliseconds bodyTimeout{300'000};   // the whole body, from when it is awaited
  // Bytes that the bodies being read may hold in all while they arrive, memory and temporary
  // files together; a quarter of it for the bodies of one client (its address as the rate limits
  // count it, so through `capExempt`'s X-Forwarded-For). 0: no bound.
  uint64_t spoolBudget = uint64_t{2} << 30;
  std::chrono::milliseconds writeGrace{10'000};  // answer time not yet held to the rate
  uint64_t writeMinRate = 1024;                  // answer bytes per second beyond the grace
  size_t maxConnsPerAddress = 64;  // open connections from one peer address; 0: no cap
  // Peers exempt from maxConnsPerAddress: the trusted reverse proxies, which carry many clients
  // each; what they forward names the client a spooled body is charged to. Must outlive the
  // server; null: none.
  const TrustedProxies* capExempt = nullptr;
  size_t maxConns = 0;  // open connections in all; 0: no cap
  // Told of every request (http/exchange.h); must outlive the server. Null: nobody is.
  ExchangeObserver* observer = nullptr;
  // Told of each 503 the server gives on its own, before any handler: the cause and a short
  // detail. Called on I/O threads, possibly many at once and in bursts under load, so it must be
  // cheap and thread-safe (the service throttles these lines). Empty: nobody is told.
  std::function<void(ServerRefusal cause, std::string_view detail)> onRefusal;
};

class Server {
 public:
  Server(std::shared_ptr<const Router> root, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `addr` ("host:port" as parseListenAddress reads it; an empty host means every
  // interface) and serves. `onListening`, when given, is called once the socket listens, with the
  // port bound, before the first connection is accepted. Returns the error's text on failure,
  // e.g. "listen tcp :8080: bind: address already in use", and an empty string once a stop asked
  // for by `shutdown` is complete.
  std::string listenAndServe(const std::string& addr,
                             const std::function<void(uint16_t)>& onListening = {});

  // Begins the orderly stop described above, with `grace` as the time connections with a
  // request under way get before they are closed. Calls after the first do nothing.
  void shutdown(std::chrono::milliseconds grace);

  struct DrainReport {
    uint64_t answered = 0;          // answers written in full after the stop began
    uint64_t closedAtDeadline = 0;  // connections still busy when the grace ran out
  };
  DrainReport drainReport() const;

  struct Impl;  // internal; public only so the connection code in server.cpp can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::http
