#include "http/spooled_body.h"

#include <algorithm>
#include <utility>

namespace vorlane::http {

std::expected<void, Error> SpooledBody::append(std::string_view bytes) {
  if (!file_) {
    // With memoryBytes_ 1000 and pieces of 333 bytes, the fourth piece finds room for 1 byte and
    // sends 332 to the file.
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

std::expected<std::string, Error> SpooledBody::take() {
  if (!file_) return std::exchange(memory_, std::string());
  std::string out;
  out.reserve(static_cast<size_t>(size()));
  out.append(memory_);
  std::string().swap(memory_);
  for (int64_t at = 0; at < file_->size();) {
    if (auto r = file_->readAt(at, chunkBytes_, chunk_); !r) return std::unexpected(r.error());
    if (chunk_.empty()) return std::unexpected(Error::internal("request body spool ended early"));
    out.append(chunk_);
    at += static_cast<int64_t>(chunk_.size());
  }
  std::string().swap(chunk_);
  file_.reset();
  return out;
}

std::expected<void, Error> SpooledBody::readAt(int64_t offset, size_t n, std::string& out) const {
  if (offset < 0 || offset > size() || static_cast<int64_t>(n) > size() - offset) {
    return std::unexpected(Error::internal("read past the request body"));
  }
  const auto inMemory = static_cast<int64_t>(memory_.size());
  out.clear();
  if (offset < inMemory) {
    const size_t k = std::min(n, static_cast<size_t>(inMemory - offset));
    out.assign(memory_, static_cast<size_t>(offset), k);
    if (k == n) return {};
    std::string rest;
    if (auto r = file_->readAt(0, n - k, rest); !r) return r;
    out.append(rest);
    return {};
  }
  return file_->readAt(offset - inMemory, n, out);
}

std::expected<std::string_view, std::string> SpooledBody::next() {
  if (!memoryRead_) {
    memoryRead_ = true;
    // An empty view means the end, so an empty memory part must fall through to the file.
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
