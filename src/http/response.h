// The answer a handler builds. Answers are buffered: the session writes status line, headers and
// body in one gathered write once the handler returns, with Content-Length and Date added.
//
// Owned by the one handler thread serving the request. Not synchronised.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"

namespace vorlane::http {

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Headers to send; changes after `writeHeader` have no effect on the wire.
  Headers& header() { return headers_; }

  // Fixes the status and the headers. Only the first call counts; a later one is a superfluous
  // status write and is ignored.
  void writeHeader(int status);
  // Appends to the body, fixing status 200 first if nothing was fixed yet.
  void write(std::string_view data);
  // Like write, for a body the caller no longer needs: moved instead of copied when it is the
  // whole body.
  void write(std::string&& data);
  void write(const char* data) { write(std::string_view(data)); }

  bool wroteHeader() const { return wroteHeader_; }
  int status() const { return wroteHeader_ ? status_ : 200; }
  // The headers as fixed by writeHeader (or the current ones while nothing is fixed).
  const Headers& sentHeaders() const { return wroteHeader_ ? sent_ : headers_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }
  // For a middleware that reshapes an answer its handler finished (a 304 for a conditional
  // request, a content coding): the headers that will be sent, and a replacement status.
  Headers& answerHeaders() { return wroteHeader_ ? sent_ : headers_; }
  void replaceStatus(int status) {
    writeHeader(status);
    status_ = status;
  }

  // The handler chose the answer's content coding itself (identity included): the encoding
  // middleware must not code it again.
  void keepCoding() { keepCoding_ = true; }
  bool codingKept() const { return keepCoding_; }

  // For the session: the connection must close after this answer.
  void setCloseAfter() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

 private:
  Headers headers_;
  Headers sent_;
  std::string body_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool closeAfter_ = false;
  bool keepCoding_ = false;
};

}  // namespace vorlane::http
