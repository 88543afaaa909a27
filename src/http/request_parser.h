// Our Beast parser: reads one HTTP/1.x request straight into a Request, with no intermediate
// field container (Beast's own caps a field value at 64 KiB, far below the header limit), and
// puts the body where the connection's body plan says. Also how the connection answers a header
// it could not read.
//
// Used by the server's sessions (http/server.cpp) and fed bytes by its reads; tests feed it bytes
// directly through `put`. One parser per request, owned by one thread at a time; not
// synchronised.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vorlane::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Where body bytes go.
  enum class BodySink {
    kDiscard,  // dropped (the default until the plan is known)
    kBuffer,   // appended to Request::body
    kStream,   // appended to the caller's stream buffer, which the caller drains
  };

  // Fills `r`, which must outlive the parser. The request line and header fields together may
  // take `headerLimit` bytes; beyond that the header read fails with `header_limit`. The body is
  // unlimited until `body_limit` is set.
  RequestParser(Request& r, size_t headerLimit);

  // Sends body bytes to `sink` from now on; `streamOut` (kStream only) must outlive the parser.
  void setBodySink(BodySink sink, std::string* streamOut = nullptr);
  // 10 for HTTP/1.0, 11 for HTTP/1.1; 11 until the request line is parsed.
  int version() const { return version_; }
  // Body bytes parsed so far, chunk framing not counted.
  uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  using StringView = boost::beast::string_view;
  using ErrorCode = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, StringView, int, ErrorCode& ec) override;
  void on_field_impl(boost::beast::http::field, StringView name, StringView value,
                     ErrorCode&) override;
  // Refuses framing that two readers of the same bytes could take differently (RFC 9112 6.1,
  // 6.3): a proxy in front and this server must agree where the body ends, or the rest of one
  // request is run as the next.
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(StringView body, ErrorCode&) override;
  void on_chunk_header_impl(uint64_t, StringView, ErrorCode&) override {}
  size_t on_chunk_body_impl(uint64_t, StringView body, ErrorCode& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  Request& req_;
  BodySink sink_ = BodySink::kDiscard;
  std::string* streamOut_ = nullptr;
  int version_ = 11;
  uint64_t bodyBytes_ = 0;
};

// Whether `unparsed`, the bytes a chunked body's parser has not consumed while it waits for more,
// holds a line ended by a bare LF. Such bytes are always chunk framing (a chunk-size line, the
// CRLF after chunk data, the trailer): the parser consumes chunk data as it comes, and it waits
// for a CRLF that a bare LF never completes, so without this check the connection would wait
// forever. The parser must be eager (boost::beast::http::basic_parser::eager) for the claim
// about consumed bytes to hold.
bool bareLineFeed(std::string_view unparsed);

// How the connection answers a failed header read.
enum class HeaderFailure {
  kClose,           // the peer went away or the server is stopping: close without a word
  kTooLarge,        // the header exceeds the limit: 431, then close
  kBad,             // anything else: 400, then close
  kNotImplemented,  // a transfer coding other than chunked: 501, then close
};
HeaderFailure classifyHeaderFailure(const boost::beast::error_code& ec);

}  // namespace vorlane::http
