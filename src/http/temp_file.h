// An anonymous temporary file: created without a name (O_TMPFILE) or unlinked at once, so it
// has no path from the moment it exists and its storage is freed when the descriptor closes,
// including when the process dies.
//
// Used by the multipart reader to hold uploaded file bytes beyond the memory budget, and by the
// server to hold a streamed request body while it arrives. One owner;
// not synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane::http {

// Where temporary files are made: $TMPDIR when set to an absolute path, else /tmp.
std::string tempDirectory();

// The bytes an unprivileged process may still write on the file system holding
// tempDirectory() (statvfs's f_bavail blocks); none when it cannot be read.
std::optional<uint64_t> tempDirectoryFreeBytes();

class TempFile {
 public:
  // Creates an empty file in $TMPDIR (when set to an absolute path) or /tmp.
  // Fails with Error::internal when no file can be created there.
  static std::expected<TempFile, Error> create();

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends `bytes`. Fails with Error::internal when the write fails (a full disk); the file is
  // then in an unspecified state and should be dropped.
  std::expected<void, Error> append(std::string_view bytes);

  // Replaces `out` with everything appended so far. Fails with Error::internal when reading fails
  // or returns fewer bytes than were appended.
  std::expected<void, Error> readAll(std::string& out) const;

  // Replaces `out` with up to `n` bytes from `offset` (fewer only at the end of what was
  // appended). Fails with Error::internal when reading fails or comes up short.
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const;

  // Bytes appended so far.
  int64_t size() const { return size_; }

 private:
  explicit TempFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace vorlane::http
