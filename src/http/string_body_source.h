// A BodySource over bytes already in memory: for routes whose body was buffered but whose handler
// reads a stream, and for tests and fuzzing, which choose the chunk size to exercise every split
// of the body.
//
// One reader; not synchronised.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"

namespace vorlane::http {

class StringBodySource : public BodySource {
 public:
  // Yields `body` in chunks of `chunkSize` bytes (the last one may be shorter); a chunk size of 0
  // yields the whole body at once.
  explicit StringBodySource(std::string body, size_t chunkSize = 0)
      : body_(std::move(body)), chunk_(chunkSize) {}

  // Never fails.
  std::expected<std::string_view, std::string> next() override;
  bool keepsBytes() const override { return true; }
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const override {
    return readKeptBytes(body_, offset, n, out);
  }

 private:
  std::string body_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Like StringBodySource, but over bytes it does not own; they must outlive the source.
class StringViewBodySource : public BodySource {
 public:
  explicit StringViewBodySource(std::string_view body, size_t chunkSize = 0)
      : body_(body), chunk_(chunkSize) {}

  // Never fails.
  std::expected<std::string_view, std::string> next() override;
  bool keepsBytes() const override { return true; }
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const override {
    return readKeptBytes(body_, offset, n, out);
  }

 private:
  std::string_view body_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace vorlane::http
