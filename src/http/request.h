// The request as handlers see it: no socket or parser types, so handlers are testable without a
// network.
//
// Built by the HTTP server on an I/O thread, then owned by the one handler thread that serves it.
// Not synchronised, except `BodySource`, whose implementations document their own rules.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"

namespace vorlane::http {

// Pairs read from a query or a form unless the server is told otherwise. Each costs two strings
// whatever its length: 1 MB of "a&a&..." read whole cost about 40 MB.
inline constexpr size_t kDefaultMaxParams = 1000;

// Query parameters in the order they appear; a name may repeat.
class QueryParams {
 public:
  QueryParams() = default;
  // Parses a raw query (without the "?"): "&"-separated pairs, "+" as space, percent-decoded.
  // Pairs whose name or value does not decode are dropped. At most `maxPairs` pairs are read;
  // the rest of the text is ignored.
  static QueryParams parse(std::string_view rawQuery, size_t maxPairs = kDefaultMaxParams);

  // The first value of `name`, or the empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A pull source over a request body that is not buffered in memory (multipart uploads). `next`
// blocks the calling handler thread until bytes arrive.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk of the body, valid until the following call; an empty view once the body has
  // ended; an error when the body cannot be read (connection closed, limit exceeded).
  virtual std::expected<std::string_view, std::string> next() = 0;
  // Whether the source keeps every byte `next` returned, readable again through readAt (a
  // spooled body, bytes in memory), so that a reader may leave parts of the body where they are
  // instead of copying them.
  virtual bool keepsBytes() const { return false; }
  // Replaces `out` with exactly the `n` bytes at `offset` of the body. Fails with
  // Error::internal when the source keeps no bytes, the range lies past what it holds, or the
  // bytes cannot be read back.
  virtual std::expected<void, Error> readAt(int64_t /*offset*/, size_t /*n*/,
                                            std::string& /*out*/) const {
    return std::unexpected(Error::internal("request body not kept"));
  }
};

// readAt over bytes in memory, for the sources that hold the whole body there.
std::expected<void, Error> readKeptBytes(std::string_view body, int64_t offset, size_t n,
                                         std::string& out);

struct Request {
  std::string method;
  std::string target;   // request target exactly as received, e.g. "/a%2Fb?x=1"
  std::string rawPath;  // path part of the target, still percent-escaped
  std::string path;     // percent-decoded path
  std::string rawQuery;
  QueryParams query;
  // Pairs the query was read with, for the forms a handler reads from the body.
  size_t paramLimit = kDefaultMaxParams;
  Headers headers;
  // The server's number for this request, from 1 in the order requests began; what its access
  // log line and any report about it carry.
  uint64_t id = 0;
  // "host:port" of the peer; IPv6 hosts in brackets ("[::1]:5000").
  std::string remoteAddr;
  // Set while the handler runs on the I/O thread (a route of RunOn::kIoThread): it must not
  // block, and hands the request to a worker (ResponseWriter::handOff) when it would.
  bool onIoThread = false;
  // The whole body, for routes whose body is buffered.
  std::string body;
  // Set instead of `body` for routes whose body streams; null otherwise.
  BodySource* bodyStream = nullptr;
  // The body was longer than the route allows; `body` is then empty and the handler answers
  // with its own refusal. The connection closes after the answer.
  bool bodyTooLarge = false;
  // Path parameters of the matched route, by name.
  std::vector<std::pair<std::string, std::string>> params;

  // A HEAD request, served by the route's GET handler: the answer's head goes out without its
  // body, so a handler answers it as a GET but leaves out what a read changes (a view counted,
  // a burn).
  bool isHead() const { return method == "HEAD"; }

  // The path parameter `name`, or the empty text.
  std::string_view param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

}  // namespace vorlane::http
