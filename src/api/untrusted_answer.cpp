#include "api/untrusted_answer.h"

#include <utility>

namespace vorlane {

void writeUntrusted(http::ResponseWriter& w, std::string contentType, std::string&& body) {
  w.header().set("Content-Type", std::move(contentType));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  w.write(std::move(body));
}

}  // namespace vorlane
