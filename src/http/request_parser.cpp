#include "http/request_parser.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

#include "text/case.h"
#include "text/space.h"

namespace vorlane::http {

namespace bhttp = boost::beast::http;

namespace {

// The refusals of on_header_impl, in a category of their own so that no error of Beast's is
// mistaken for one.
enum class Framing { kBad = 1, kUnknownCoding = 2 };

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vorlane.framing"; }
  std::string message(int v) const override {
    return v == static_cast<int>(Framing::kUnknownCoding) ? "transfer coding not implemented"
                                                          : "ambiguous message framing";
  }
};

boost::beast::error_code framingError(Framing f) {
  static const FramingCategory kCategory;
  return {static_cast<int>(f), kCategory};
}

// A transfer coding that is well framed but not one we decode ("gzip, chunked").
const boost::beast::error_code kUnknownCoding = framingError(Framing::kUnknownCoding);
// Everything else refused here.
const boost::beast::error_code kBadFraming = framingError(Framing::kBad);

}  // namespace

RequestParser::RequestParser(Request& r, size_t headerLimit) : req_(r) {
  header_limit(static_cast<uint32_t>(headerLimit));
  body_limit(boost::none);
}

void RequestParser::setBodySink(BodySink sink, std::string* streamOut) {
  sink_ = sink;
  streamOut_ = streamOut;
}

void RequestParser::on_request_impl(bhttp::verb, StringView method, StringView target, int version,
                                    ErrorCode&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, StringView, int, ErrorCode& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field, StringView name, StringView value, ErrorCode&) {
  req_.headers.add(std::string_view(name.data(), name.size()),
                   std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  const Headers& h = req_.headers;
  if (h.values("Host").size() > 1) {
    ec = kBadFraming;
    return;
  }
  // Beast merges equal Content-Length values; a list is still two claims about one body.
  auto lengths = h.values("Content-Length");
  if (lengths.size() > 1 ||
      (lengths.size() == 1 && lengths[0].find(',') != std::string_view::npos)) {
    ec = kBadFraming;
    return;
  }
  auto codings = h.values("Transfer-Encoding");
  if (codings.empty()) return;
  // HTTP/1.0 has no transfer codings, and a length beside one is the classic smuggling pair.
  if (version_ < 11 || !lengths.empty()) {
    ec = kBadFraming;
    return;
  }
  // The codings of every Transfer-Encoding field, in order, as one comma list.
  int chunked = 0;
  bool other = false;
  bool lastChunked = false;
  for (std::string_view field : codings) {
    while (!field.empty()) {
      size_t comma = field.find(',');
      std::string_view coding = text::trimSpacesAndTabs(field.substr(0, comma));
      field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
      if (coding.empty()) continue;  // empty list elements do not count
      lastChunked = text::equalsIgnoreAsciiCase(coding, "chunked");
      if (lastChunked) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  // Where the body ends is known only when chunked comes last, once.
  if (!lastChunked || chunked != 1) {
    ec = kBadFraming;
    return;
  }
  if (other) ec = kUnknownCoding;
}

size_t RequestParser::on_body_impl(StringView body, ErrorCode&) {
  bodyBytes_ += body.size();
  switch (sink_) {
    case BodySink::kBuffer:
      req_.body.append(body.data(), body.size());
      break;
    case BodySink::kStream:
      streamOut_->append(body.data(), body.size());
      break;
    case BodySink::kDiscard:
      break;
  }
  return body.size();
}

bool bareLineFeed(std::string_view unparsed) {
  for (size_t i = unparsed.find('\n'); i != std::string_view::npos;
       i = unparsed.find('\n', i + 1)) {
    if (i == 0 || unparsed[i - 1] != '\r') return true;
  }
  return false;
}

HeaderFailure classifyHeaderFailure(const boost::beast::error_code& ec) {
  namespace aerr = boost::asio::error;
  if (ec == bhttp::error::end_of_stream || ec == aerr::eof || ec == aerr::connection_reset ||
      ec == aerr::operation_aborted) {
    return HeaderFailure::kClose;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return HeaderFailure::kTooLarge;
  }
  if (ec == kUnknownCoding) return HeaderFailure::kNotImplemented;
  return HeaderFailure::kBad;
}

}  // namespace vorlane::http
