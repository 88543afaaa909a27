#include "http/request_parser.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

namespace vorlane::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& r, size_t headerLimit) : req_(r) {
  header_limit(static_cast<uint32_t>(headerLimit));
  body_limit(boost::none);
}

void RequestParser::setBodySink(BodySink sink, std::string* streamOut) {
  sink_ = sink;
  streamOut_ = streamOut;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  req_.headers.add(std::string_view(name.data(), name.size()),
                   std::string(value.data(), value.size()));
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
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

HeaderFailure classifyHeaderFailure(const boost::beast::error_code& ec) {
  namespace aerr = boost::asio::error;
  if (ec == bhttp::error::end_of_stream || ec == aerr::eof || ec == aerr::connection_reset ||
      ec == aerr::operation_aborted) {
    return HeaderFailure::kClose;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return HeaderFailure::kTooLarge;
  }
  return HeaderFailure::kBad;
}

}  // namespace vorlane::http
