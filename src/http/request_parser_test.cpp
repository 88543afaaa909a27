/*
 * Checks `RequestParser`, `classifyHeaderFailure` and `bareLineFeed` on literal bytes, without a
 * socket. Tests that parse give a fresh `Request` and parser to `feed`, which mimics a
 * connection's reads and reports the error and the bytes consumed, or to `feedRequest`, which
 * reads the header, picks the sink and then reads the body. The last test feeds only the header
 * that way and drives `put` by hand for the body, because it must look at the unconsumed bytes
 * after each read.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr size_t kHeaderLimit = 1u << 20;  // the server's default

struct Fed {
  error_code ec;  // need_more when the bytes ran out first
  size_t used = 0;
};

// Feeds `bytes` as a connection does: each read of up to `readSize` bytes lands behind the
// unconsumed ones, and the parser is handed all of them. Stops once the header is complete
// (`headerOnly`) or the message is, on an error, or when the bytes run out.
Fed feed(RequestParser& p, std::string_view bytes, size_t readSize, bool headerOnly) {
  Fed f;
  size_t have = 0;
  auto finished = [&] { return headerOnly ? p.is_header_done() : p.is_done(); };
  while (!finished()) {
    // Running out is reported as `need_more`, so a caller can tell an incomplete message from a
    // refused one. By now the parser has been offered every byte.
    if (have == bytes.size()) {
      f.ec = bhttp::error::need_more;
      return f;
    }
    have = std::min(bytes.size(), have + readSize);
    while (!finished() && f.used < have) {
      size_t n = p.put(boost::asio::buffer(bytes.data() + f.used, have - f.used), f.ec);
      f.used += n;
      // From `put` this only means that the read was too short, so it is cleared and the outer
      // loop brings the next bytes. Any other error is final.
      if (f.ec == bhttp::error::need_more) {
        f.ec = {};
        break;
      }
      if (f.ec) return f;
      if (n == 0) break;
    }
  }
  return f;
}

// The header in one read, then the body as `sink` says in reads of `readSize`.
Fed feedRequest(RequestParser& p, std::string_view bytes, RequestParser::BodySink sink,
                std::string* streamOut = nullptr, size_t readSize = 1 << 16) {
  // Without `eager`, `put` stops after the header, so no body byte reaches the parser while its
  // sink is still `kDiscard`. A message without a body is done here and its sink is never set.
  Fed h = feed(p, bytes, bytes.size(), true);
  if (h.ec || p.is_done()) return h;
  p.setBodySink(sink, streamOut);
  Fed b = feed(p, bytes.substr(h.used), readSize, false);
  b.used += h.used;
  return b;
}

TEST(RequestParser, FillsTheRequestFromTheHeader) {
  struct Case {
    std::string_view bytes;
    std::string_view method, target;
    int version;
    bool keepAlive;
  };
  // Keep-alive defaults to on for version 11 and off for 10, and a `Connection` field turns either
  // round. `FOO` shows that an unknown method is kept as text, and `/a%2Fb?x=1` that the target is
  // not decoded.
  const Case cases[] = {
      {"GET /a%2Fb?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/a%2Fb?x=1", 11, true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET", "/", 11, false},
      {"HEAD /x HTTP/1.0\r\n\r\n", "HEAD", "/x", 10, false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/x", 10, true},
      {"FOO * HTTP/1.1\r\nHost: t\r\n\r\n", "FOO", "*", 11, true},
  };
  for (const Case& c : cases) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feed(p, c.bytes, c.bytes.size(), true);
    ASSERT_FALSE(f.ec) << c.bytes << f.ec.message();
    EXPECT_EQ(f.used, c.bytes.size()) << c.bytes;
    EXPECT_EQ(r.method, c.method) << c.bytes;
    EXPECT_EQ(r.target, c.target) << c.bytes;
    EXPECT_EQ(p.version(), c.version) << c.bytes;
    EXPECT_EQ(p.keep_alive(), c.keepAlive) << c.bytes;
  }

  Request r;
  RequestParser p(r, kHeaderLimit);
  // Names are expected in one capitalised spelling whatever was sent, values without the blanks
  // around them, and the two `Accept` fields apart and in order.
  std::string_view bytes =
      "GET / HTTP/1.1\r\nhost: t\r\nX-PASTE-password:  s3cret \r\nAccept: a\r\n"
      "accept: b\r\n\r\n";
  ASSERT_FALSE(feed(p, bytes, bytes.size(), true).ec);
  EXPECT_EQ(r.headers.fields(),
            (std::vector<Headers::Field>{
                {"Host", "t"}, {"X-Paste-Password", "s3cret"}, {"Accept", "a"}, {"Accept", "b"}}));
}

TEST(RequestParser, KeepsHeaderValuesOf64KiBAndMore) {
  // The first three sizes lie just below, on and just above 64 KiB. The marked ends reveal a value
  // cut at either side, and `X-After` shows that parsing went on correctly behind it.
  for (size_t size : {size_t(65535), size_t(65536), size_t(65537), size_t(300000)}) {
    std::string value(size, 'v');
    value.front() = '<';
    value.back() = '>';
    std::string bytes = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + value + "\r\nX-After: 1\r\n\r\n";
    for (size_t readSize : {bytes.size(), size_t(1) << 16, size_t(1000)}) {
      Request r;
      RequestParser p(r, kHeaderLimit);
      Fed f = feed(p, bytes, readSize, true);
      ASSERT_FALSE(f.ec) << size << " " << f.ec.message();
      EXPECT_TRUE(p.is_done());
      EXPECT_EQ(r.headers.value("X-Big"), value) << size;
      EXPECT_EQ(r.headers.value("X-After"), "1") << size;
    }
  }
}

TEST(RequestParser, HeaderOverTheLimitAnswers431) {
  // The limit covers everything after the request line, the blank line included.
  const std::string line = "GET / HTTP/1.1\r\n";
  // `fieldBytes` counts 16 bytes of prefix, 4 of suffix and the rest as `a`, so the limit of
  // 1048576 gives a value of 1048556 bytes. It must be at least 20, or the unsigned subtraction
  // wraps.
  auto withFields = [&](size_t fieldBytes) {
    std::string prefix = "Host: t\r\nX-Big: ", suffix = "\r\n\r\n";
    return line + prefix + std::string(fieldBytes - prefix.size() - suffix.size(), 'a') + suffix;
  };
  struct Case {
    std::string bytes;
    size_t readSize;
    bool tooLarge;
  };
  // The first two lie one byte apart at the limit, each in a single read. In the last two the
  // value alone fills the limit, so the fields exceed it by 20 bytes, and the outcome must be the
  // same in 64 KiB reads as in one.
  const Case cases[] = {
      {withFields(kHeaderLimit), 1 << 21, false},
      {withFields(kHeaderLimit + 1), 1 << 21, true},
      {withFields(kHeaderLimit - 200), 1 << 16, false},
      {line + "Host: t\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n", 1 << 16, true},
      {line + "Host: t\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n", 1 << 21, true},
  };
  for (const Case& c : cases) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feed(p, c.bytes, c.readSize, true);
    if (c.tooLarge) {
      EXPECT_EQ(f.ec, bhttp::error::header_limit) << c.bytes.size() << " " << c.readSize;
      EXPECT_EQ(classifyHeaderFailure(f.ec), HeaderFailure::kTooLarge);
    } else {
      EXPECT_FALSE(f.ec) << c.bytes.size() << " " << c.readSize << " " << f.ec.message();
      EXPECT_TRUE(p.is_done());
    }
  }
}

TEST(RequestParser, BareLineFeedsAreMalformedOrDoNotEndTheHeader) {
  // A bare LF ending the request line or a field is a 400; one standing for the blank line does
  // not end the header, so the parser waits for more (and the connection's read times out).
  for (std::string_view bytes :
       {"GET / HTTP/1.1\nHost: t\n\n", "GET / HTTP/1.1\r\nHost: t\n\r\n"}) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feed(p, bytes, bytes.size(), true);
    ASSERT_TRUE(f.ec) << bytes;
    // `feed` reports `need_more` when the bytes run out, and `classifyHeaderFailure` would turn
    // that into `kBad` as well. Without this line a parser that merely waits would pass for one
    // that refuses.
    EXPECT_NE(f.ec, bhttp::error::need_more) << bytes;
    EXPECT_EQ(classifyHeaderFailure(f.ec), HeaderFailure::kBad) << bytes << f.ec.message();
  }
  Request r;
  RequestParser p(r, kHeaderLimit);
  std::string_view bytes = "GET / HTTP/1.1\r\nHost: t\r\n\n";
  EXPECT_EQ(feed(p, bytes, bytes.size(), true).ec, bhttp::error::need_more);
  EXPECT_FALSE(p.is_header_done());
}

TEST(RequestParser, ChunkedBodyInStreamModeArrivesDecodedAtEverySplit) {
  const std::string header =
      "POST /api/pastes/can HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string bytes = header + body + "GET /next HTTP/1.1\r\n";
  // `body` is 47 bytes, so the sizes run from 1, which splits every line end, to 48, where one
  // read holds the whole body and the first byte of the next request.
  for (size_t readSize = 1; readSize <= body.size() + 1; ++readSize) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    // The chunks decode to 5 + 6 = 11 bytes, exactly the limit, so this passes only if chunk
    // sizes, the extension and the trailer are not counted.
    p.body_limit(11);
    std::string streamed;
    Fed f = feedRequest(p, bytes, RequestParser::BodySink::kStream, &streamed, readSize);
    ASSERT_FALSE(f.ec) << readSize << " " << f.ec.message();
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(f.used, header.size() + body.size()) << readSize;
    EXPECT_EQ(streamed, "hello world") << readSize;
    EXPECT_EQ(r.body, "") << readSize;
  }
  // One byte fewer allowed: the limit counts the decoded bytes as they arrive.
  Request r;
  RequestParser p(r, kHeaderLimit);
  p.body_limit(10);
  std::string streamed;
  Fed f = feedRequest(p, bytes, RequestParser::BodySink::kStream, &streamed, 7);
  EXPECT_EQ(f.ec, bhttp::error::body_limit);
}

TEST(RequestParser, BodyGoesWhereTheSinkSays) {
  const std::string bytes = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  // Neither sink uses the stream buffer, so `nullptr` will do. Reads of 2 bring the 5 body bytes
  // in pieces, and a discarded body must still be consumed to its end.
  for (auto sink : {RequestParser::BodySink::kBuffer, RequestParser::BodySink::kDiscard}) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feedRequest(p, bytes, sink, nullptr, 2);
    ASSERT_FALSE(f.ec) << f.ec.message();
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(f.used, bytes.size());
    EXPECT_EQ(r.body, sink == RequestParser::BodySink::kBuffer ? "hello" : "");
  }
}

TEST(RequestParser, PipelinedRequestsInOneBufferParseOneAfterAnother) {
  const std::string bytes =
      "GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /d HTTP/1.0\r\n\r\n";
  struct Want {
    std::string_view method, target, body;
  };
  const Want wants[] = {
      {"GET", "/a", ""}, {"POST", "/b", "xyz"}, {"POST", "/c", "hi"}, {"GET", "/d", ""}};
  std::string_view rest = bytes;
  for (const Want& want : wants) {
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feedRequest(p, rest, RequestParser::BodySink::kBuffer, nullptr, rest.size());
    ASSERT_FALSE(f.ec) << want.target << " " << f.ec.message();
    ASSERT_TRUE(p.is_done()) << want.target;
    EXPECT_EQ(r.method, want.method);
    EXPECT_EQ(r.target, want.target);
    EXPECT_EQ(r.body, want.body);
    // The next round starts a new parser at exactly this offset; one byte too many or too few
    // would spoil the next request line.
    rest.remove_prefix(f.used);
  }
  EXPECT_EQ(rest, "");
}

// Framing that a proxy in front could read otherwise than we do is refused before any body byte
// is taken, so nothing of a body can be run as a request of its own.
TEST(RequestParser, AmbiguousFramingIsRefused) {
  struct Case {
    std::string_view fields;            // after the request line "POST / HTTP/1.1" and Host
    std::optional<HeaderFailure> want;  // none: accepted
  };
  // The empty elements of `, chunked ,` are skipped, which leaves one coding. `gzip, chunked` ends
  // in chunked, so the body's end is known and only the coding is refused; `chunked, gzip` is bad
  // framing. The folded line reads as one coding, `chunked gzip`, which like `chunked;x=1` does
  // not equal `chunked`. `Host: other` joins the `Host` that each case gets below, which makes
  // two.
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: Chunked\r\n", std::nullopt},
      {"Transfer-Encoding: , chunked ,\r\n", std::nullopt},
      {"Content-Length: 2\r\n", std::nullopt},
      {"Transfer-Encoding: gzip\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: identity\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: chunked, gzip\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: chunked, chunked\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: chunked\r\n gzip\r\n", HeaderFailure::kBad},  // folded
      {"Transfer-Encoding: chunked;x=1\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", HeaderFailure::kBad},
      {"Content-Length: 2, 2\r\n", HeaderFailure::kBad},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", HeaderFailure::kBad},
      {"Host: other\r\n", HeaderFailure::kBad},
      {"Transfer-Encoding: gzip, chunked\r\n", HeaderFailure::kNotImplemented},
  };
  for (const Case& c : cases) {
    std::string bytes = "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(c.fields) + "\r\n";
    Request r;
    RequestParser p(r, kHeaderLimit);
    Fed f = feed(p, bytes, bytes.size(), true);
    if (!c.want) {
      EXPECT_FALSE(f.ec) << c.fields << f.ec.message();
      // Only the header is fed, so a body is still due and `is_done` would be false here.
      EXPECT_TRUE(p.is_header_done()) << c.fields;
      continue;
    }
    ASSERT_TRUE(f.ec) << c.fields;
    EXPECT_NE(f.ec, bhttp::error::need_more) << c.fields;
    EXPECT_EQ(classifyHeaderFailure(f.ec), *c.want) << c.fields << f.ec.message();
  }
  // HTTP/1.0 knows no transfer codings.
  Request r;
  RequestParser p(r, kHeaderLimit);
  std::string_view bytes = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
  Fed f = feed(p, bytes, bytes.size(), true);
  EXPECT_EQ(classifyHeaderFailure(f.ec), HeaderFailure::kBad) << f.ec.message();
}

TEST(RequestParser, HeaderFailuresMapToCloseOr431Or400) {
  namespace aerr = boost::asio::error;
  // The last four have no branch of their own in `classifyHeaderFailure` and take its final
  // `kBad`. `kNotImplemented` is reached in the framing test above.
  const std::pair<error_code, HeaderFailure> cases[] = {
      {bhttp::error::end_of_stream, HeaderFailure::kClose},
      {aerr::eof, HeaderFailure::kClose},
      {aerr::connection_reset, HeaderFailure::kClose},
      {aerr::operation_aborted, HeaderFailure::kClose},
      {bhttp::error::header_limit, HeaderFailure::kTooLarge},
      {bhttp::error::buffer_overflow, HeaderFailure::kTooLarge},
      {bhttp::error::bad_method, HeaderFailure::kBad},
      {bhttp::error::bad_version, HeaderFailure::kBad},
      {bhttp::error::partial_message, HeaderFailure::kBad},
      {aerr::timed_out, HeaderFailure::kBad},
  };
  for (const auto& [ec, want] : cases) EXPECT_EQ(classifyHeaderFailure(ec), want) << ec.message();
}

TEST(BareLineFeed, FindsALineFeedWithoutItsCarriageReturn) {
  // In the last case the line feeds at 1 and 3 follow a carriage return and the one at 4 does not,
  // so it is found only because the search goes on past good ones. `5\r` is merely unfinished.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},          {"5", false},           {"5\r", false},       {"5\r\n", false},
      {"\r\n5;a=b", false}, {"\r\n0\r\n\r", false}, {"5\n", true},        {"\n", true},
      {"\r\n0\n", true},    {"0\r\nX: 1\n", true},  {"\r\n\r\n\n", true},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(bareLineFeed(bytes), want) << bytes;
}

// What a connection sees: the chunked body in reads of every size, the eager parser fed what is
// buffered, and the check run on what it left unconsumed while it waits. A well-framed body is
// never flagged at any split; one with a bare LF in its framing is flagged before it could wait
// for ever, or refused by the parser itself.
TEST(BareLineFeed, FlagsFramingOnlyAtEverySplitOfAChunkedBody) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The first body has line feeds inside its chunk data, `he\nlo` and the three bytes `\n\r\n`,
  // and must pass. The bad ones have a bare line feed after a chunk size, after the final `0` and
  // after a trailer field.
  const std::pair<std::string, bool> bodies[] = {
      {"5\r\nhe\nlo\r\n3;x=y\r\n\n\r\n\r\n0\r\nT: v\r\n\r\n", false},
      {"5\r\nhello\r\n0\r\n\r\n", false},
      {"5\nhello\r\n0\r\n\r\n", true},
      {"5\r\nhello\r\n0\n\n", true},
      {"5\r\nhello\r\n0\r\nT: v\n\r\n", true},
  };
  for (const auto& [body, bad] : bodies) {
    for (size_t readSize = 1; readSize <= body.size(); ++readSize) {
      Request r;
      RequestParser p(r, kHeaderLimit);
      // An eager parser takes chunk data as it arrives, so what stays in `buffered` is framing.
      // Otherwise a line feed of the data could be left over and flagged.
      p.eager(true);
      // The head goes in alone, because an eager parser given body bytes with it would run on into
      // them before the sink is set.
      Fed h = feed(p, head, head.size(), true);
      ASSERT_FALSE(h.ec);
      p.setBodySink(RequestParser::BodySink::kBuffer);
      std::string buffered;
      bool flagged = false, refused = false;
      for (size_t at = 0; at < body.size() && !p.is_done() && !flagged && !refused;) {
        buffered += body.substr(at, readSize);
        at += readSize;
        error_code ec;
        while (!buffered.empty() && !p.is_done()) {
          size_t n = p.put(boost::asio::buffer(buffered), ec);
          // Consumed bytes are removed before `ec` is looked at, since `put` reports them even
          // when it ends in an error.
          buffered.erase(0, n);
          if (ec) break;
        }
        // `need_more` is the waiting state that `bareLineFeed` is meant for; any other error is
        // the parser's own refusal.
        if (ec && ec != bhttp::error::need_more) {
          refused = true;
        } else if (!p.is_done()) {
          flagged = bareLineFeed(buffered);
        }
      }
      if (bad) {
        EXPECT_TRUE(flagged || refused) << body << " read " << readSize;
      } else {
        EXPECT_FALSE(flagged || refused) << body << " read " << readSize;
        EXPECT_TRUE(p.is_done()) << body << " read " << readSize;
        // For the first body both are 5 + 3 = 8, with the chunk framing left out.
        EXPECT_EQ(p.bodyBytes(), r.body.size());
      }
    }
  }
}

}  // namespace
}  // namespace vorlane::http
