// The archives of a can's "download all": its items as a .zip (libzip) or a .tar.gz (a tar
// written here, gzipped with zlib), each under a name made safe to unpack.
//
// Used by the can archive read. Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlane {

// Bytes a name in an archive holds at most: what a tar header's name field holds without an
// extension header, and far more than a file system needs.
inline constexpr size_t kArchiveNameBytes = 100;

// The names the items are unpacked as, one per entry of `wanted` (each a title, or the
// fallback name when there is none), in order. Each is safe in any unpacker: "/" and "\\" become
// "_", controls and bidirectional formatting characters are dropped, bytes that are not UTF-8
// become "_", leading dots and spaces go and a run of dots becomes one (so no name is "." or
// "..", nor hidden), and it is cut to kArchiveNameBytes keeping its extension. A name left empty
// is "item". A name that another before it already took, compared without ASCII case (as
// Windows and macOS unpack), is numbered: "a.txt", "a (2).txt", "a (3).txt".
std::vector<std::string> archiveEntryNames(std::span<const std::string> wanted);

struct ArchiveEntry {
  std::string_view name;  // as archiveEntryNames made it
  std::string_view bytes;
  bool compress = true;  // false: stored as it is (content already compressed)
};

// Whether content of `contentType` gains from compression: not images (but SVG), audio, video
// or the common compressed archive and document types.
bool worthCompressing(std::string_view contentType);

enum class ArchiveFormat { kZip, kTarGz };

// The archive of `entries` in that order, each dated `mtime` (Unix seconds). Zip: each entry
// deflated or stored as it asks, names flagged as UTF-8. Tar.gz: POSIX ustar entries of mode
// 0644, the whole stream gzipped. Failure: the library's error (kInternal), which only a
// failure to allocate should cause.
std::expected<std::string, Error> writeArchive(ArchiveFormat format,
                                               std::span<const ArchiveEntry> entries,
                                               int64_t mtime);

// A .tar.gz written one entry at a time, as writeArchive writes it, so that a caller may read
// each entry's bytes just before adding it and drop them after: the archive is then never held
// beside all of its entries. One thread; not synchronised.
class TarGzWriter {
 public:
  // `expectedBytes`: about what the entries and their headers will hold, reserved for the
  // output at once (the excess is given back by finish).
  TarGzWriter(int64_t mtime, size_t expectedBytes);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Adds a regular file `name` (made by archiveEntryNames) holding `bytes`. False when zlib
  // failed (an allocation); the writer is then spent and finish fails.
  bool add(std::string_view name, std::string_view bytes);
  // The archive, ended with its two zero blocks. Call once.
  std::expected<std::string, Error> finish();

 private:
  class Stream;
  std::unique_ptr<Stream> gz_;
  int64_t mtime_;
};

}  // namespace vorlane
