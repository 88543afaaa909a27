#include "http/response.h"

#include <utility>

namespace vorlane::http {

void ResponseWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = headers_;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  body_.append(data);
}

void ResponseWriter::write(std::string&& data) {
  writeHeader(200);
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

}  // namespace vorlane::http
