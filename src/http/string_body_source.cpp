#include "http/string_body_source.h"

namespace vorlane::http {
namespace {

std::string_view nextChunk(std::string_view body, size_t chunk, size_t& pos) {
  size_t n = body.size() - pos;
  // Ten bytes in chunks of 4 give 4, 4, 2, then empty views.
  if (chunk != 0 && chunk < n) n = chunk;
  std::string_view out = body.substr(pos, n);
  pos += n;
  return out;
}

}  // namespace

std::expected<void, Error> readKeptBytes(std::string_view body, int64_t offset, size_t n,
                                         std::string& out) {
  if (offset < 0 || static_cast<uint64_t>(offset) > body.size() ||
      n > body.size() - static_cast<size_t>(offset)) {
    return std::unexpected(Error::internal("read past the request body"));
  }
  out.assign(body.substr(static_cast<size_t>(offset), n));
  return {};
}

std::expected<std::string_view, std::string> StringBodySource::next() {
  return nextChunk(body_, chunk_, pos_);
}

std::expected<std::string_view, std::string> StringViewBodySource::next() {
  return nextChunk(body_, chunk_, pos_);
}

}  // namespace vorlane::http
