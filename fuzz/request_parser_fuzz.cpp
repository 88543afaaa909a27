// libFuzzer target for the request parser and the response head.
//
// Input: byte 0 picks the size of each read (1 to 64 bytes) and whether bodies are buffered or
// streamed; the rest is what a client sends on one connection. Requests are parsed one after
// another as the session does (header, then the body into the chosen sink, then the next
// request from the unconsumed bytes) until the bytes run out or a parse fails. No parse may
// consume more than it was given, and a body lands only in the chosen sink, within the body
// limit. Each parsed request's own header fields, echoed into a response head, must give
// a head whose only line breaks are the CRLFs ending its lines, every field line "Name: value".
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/wire.h"

namespace {

using vorlane::http::Framing;
using vorlane::http::Request;
using vorlane::http::RequestParser;
namespace bhttp = boost::beast::http;

[[noreturn]] void fail() { std::abort(); }
void check(bool ok) {
  if (!ok) fail();
}

constexpr size_t kLimit = 4096;

// Feeds `bytes` in reads of `readSize`, each time handing the parser every unconsumed byte.
// Returns the bytes consumed; `ok` is false on a parse error or when the bytes ran out first.
size_t feed(RequestParser& p, std::string_view bytes, size_t readSize, bool headerOnly, bool& ok) {
  size_t have = 0, used = 0;
  auto finished = [&] { return headerOnly ? p.is_header_done() : p.is_done(); };
  while (!finished()) {
    if (have == bytes.size()) {
      ok = false;
      return used;
    }
    have = std::min(bytes.size(), have + readSize);
    while (!finished() && used < have) {
      boost::beast::error_code ec;
      size_t n = p.put(boost::asio::buffer(bytes.data() + used, have - used), ec);
      check(n <= have - used);
      used += n;
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        ok = false;
        return used;
      }
      if (n == 0) break;
    }
  }
  ok = true;
  return used;
}

void checkHead(const Request& r) {
  std::string head;
  Framing framing;
  appendResponseHead(head, 200, r.headers, r.body.size(), framing, "D");
  check(head.ends_with("\r\n\r\n"));
  std::string_view rest(head);
  rest.remove_suffix(2);
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    check(end != std::string_view::npos);
    std::string_view line = rest.substr(0, end);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (!first) check(line.find(": ") != std::string_view::npos && line.find(": ") > 0);
    first = false;
    rest.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t readSize = 1 + (data[0] & 63);
  const bool stream = (data[0] & 64) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    Request r;
    RequestParser p(r, kLimit);
    bool ok = false;
    size_t used = feed(p, rest, readSize, true, ok);
    check(used <= rest.size());
    if (!ok) return 0;
    check(!r.method.empty() && !r.target.empty());
    check(p.version() == 10 || p.version() == 11);
    if (!p.is_done()) {
      std::string streamed;
      p.body_limit(kLimit);
      p.setBodySink(stream ? RequestParser::BodySink::kStream : RequestParser::BodySink::kBuffer,
                    &streamed);
      size_t bodyUsed = feed(p, rest.substr(used), readSize, false, ok);
      check(bodyUsed <= rest.size() - used);
      used += bodyUsed;
      if (!ok) return 0;
      check(r.body.size() + streamed.size() <= kLimit);
      if (stream) check(r.body.empty());
      if (!stream) check(streamed.empty());
    }
    checkHead(r);
    rest.remove_prefix(used);
  }
  return 0;
}
