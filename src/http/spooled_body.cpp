#include "http/spooled_body.h"

#include <algorithm>

namespace vorlane::http {

std::expected<void, Error> SpooledBody::append(std::string_view bytes) {
  if (!file_) {
    size_t room = memoryBytes_ > memory_.size() ? memoryBytes_ - memory_.size() : 0;
    size_t n = std::min(room, bytes.size());
    memory_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (bytes.empty()) return {};
    auto f = TempFile::create();
    if (!f) return std::unexpected(f.error());
    file_.emplace(std::move(*f));
  }
  return file_->append(bytes);
}

std::expected<std::string_view, std::string> SpooledBody::next() {
  if (!memoryRead_) {
    memoryRead_ = true;
    if (!memory_.empty()) return std::string_view(memory_);
  }
  if (!file_ || fileRead_ >= file_->size()) return std::string_view();
  if (auto r = file_->readAt(fileRead_, chunkBytes_, chunk_); !r) {
    return std::unexpected(r.error().message);
  }
  fileRead_ += static_cast<int64_t>(chunk_.size());
  return std::string_view(chunk_);
}

}  // namespace vorlane::http
