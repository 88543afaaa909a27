// A request body held while it arrives, so that its handler runs only once all of it is in and
// never waits on the network: the first bytes in memory, the rest in an anonymous temporary file.
// The handler then reads it as a stream, in chunks, like any BodySource.
//
// Used by the server's sessions (http/server.cpp) for routes that stream their body: the
// connection's I/O thread appends, then hands the whole to the handler thread, which reads.
// One owner at a time; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/temp_file.h"

namespace vorlane::http {

class SpooledBody final : public BodySource {
 public:
  // Bytes kept in memory before the rest goes to a temporary file, and the size of the chunks
  // `next` reads back from that file.
  explicit SpooledBody(size_t memoryBytes = 256 * 1024, size_t chunkBytes = 256 * 1024)
      : memoryBytes_(memoryBytes), chunkBytes_(chunkBytes == 0 ? 1 : chunkBytes) {}

  // Adds `bytes` at the end. Fails with Error::internal when the temporary file cannot be made
  // or written (a full disk); the body is then unusable.
  std::expected<void, Error> append(std::string_view bytes);

  // Bytes appended so far.
  int64_t size() const {
    return static_cast<int64_t>(memory_.size()) + (file_ ? file_->size() : 0);
  }

  // The whole body as one string, of exactly its size, for a handler that reads its body
  // buffered; the spool is left empty. Fails with Error::internal when the temporary file cannot
  // be read back. Call only once appending is over, and not after `next`.
  std::expected<std::string, Error> take();

  // The memory part, then the file part in chunks; an empty view at the end. Fails when the
  // temporary file cannot be read back. Call only once appending is over.
  std::expected<std::string_view, std::string> next() override;
  // Every byte appended stays (in memory or in the file) until the spool is destroyed or taken.
  bool keepsBytes() const override { return true; }
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const override;

 private:
  size_t memoryBytes_;
  size_t chunkBytes_;
  std::string memory_;
  std::optional<TempFile> file_;
  bool memoryRead_ = false;
  int64_t fileRead_ = 0;
  std::string chunk_;  // the file chunk `next` returned last
};

}  // namespace vorlane::http
