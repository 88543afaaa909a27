/*
 * Builds a plain-text error answer in one fixed order: headers, then the status, then `msg` and
 * its line feed as a single write.
 */
#include "http/plain_error.h"

#include <string>

namespace vorlane::http {

void writePlainError(ResponseWriter& w, int status, std::string_view msg) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(msg.size() + 1);
  body.append(msg);
  body.push_back('\n');
  w.write(std::move(body));
}

}  // namespace vorlane::http
