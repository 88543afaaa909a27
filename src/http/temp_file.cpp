#include "http/temp_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorlane::http {

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

std::optional<uint64_t> tempDirectoryFreeBytes() {
  struct statvfs st {};
  if (::statvfs(tempDirectory().c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::expected<TempFile, Error> TempFile::create() {
  std::string dir = tempDirectory();
  // O_TMPFILE gives a file that never has a name; not every file system supports it.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return TempFile(fd);
  std::string path = dir + "/vorlane-upload-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::internal(
        fmt::format("cannot create temporary file in {}: {}", dir, std::strerror(errno))));
  }
  ::unlink(path.c_str());
  return TempFile(fd);
}

// Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
// here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> TempFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          Error::internal(fmt::format("cannot write temporary file: {}", std::strerror(errno))));
    }
    if (n == 0) return std::unexpected(Error::internal("cannot write temporary file: no progress"));
    bytes.remove_prefix(static_cast<size_t>(n));
    // Advances after each partial write: if 60 of 100 bytes are taken, the next round writes the
    // other 40 right behind them.
    size_ += n;
  }
  return {};
}

std::expected<void, Error> TempFile::readAll(std::string& out) const {
  return readAt(0, static_cast<size_t>(size_), out);
}

std::expected<void, Error> TempFile::readAt(int64_t offset, size_t n, std::string& out) const {
  // With 10 bytes stored, offset 8 and n 5 give 2 bytes; an offset at or past the end succeeds
  // with an empty result.
  int64_t left = offset < size_ ? size_ - offset : 0;
  out.resize(std::min<size_t>(n, static_cast<size_t>(left)));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return std::unexpected(
          Error::internal(fmt::format("cannot read temporary file: {}", std::strerror(errno))));
    }
    if (r == 0) {
      // out was already resized, so clearing it keeps unread filler bytes from passing as file
      // content.
      out.clear();
      return std::unexpected(Error::internal("temporary file is shorter than written"));
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace vorlane::http
