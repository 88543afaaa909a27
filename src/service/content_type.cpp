#include "service/content_type.h"

#include <string>

#include "text/case.h"
#include "text/content_sniff.h"
#include "text/utf8.h"

namespace vorlane {
namespace {

using namespace std::string_view_literals;

// The type of a compressed file or an archive told by its leading bytes, or the empty view.
// Each signature is long enough that text does not start with it by chance: gzip names its only
// method (deflate) after the two magic bytes, and bzip2's "BZh" and level digit must be followed
// by the magic of a block or of the end of the stream.
std::string_view archiveType(std::string_view c) {
  if (c.starts_with("\x1f\x8b\x08"sv)) return "application/gzip";
  // A local file header, or the end record that is all an empty archive holds.
  if (c.starts_with("PK\x03\x04"sv) || c.starts_with("PK\x05\x06"sv)) return "application/zip";
  if (c.starts_with("\xfd"
                    "7zXZ\x00"sv))
    return "application/x-xz";
  if (c.starts_with("\x28\xb5\x2f\xfd"sv)) return "application/zstd";
  if (c.size() >= 10 && c.starts_with("BZh"sv) && c[3] >= '1' && c[3] <= '9') {
    const std::string_view next = c.substr(4, 6);
    if (next == "\x31\x41\x59\x26\x53\x59"sv || next == "\x17\x72\x45\x38\x50\x90"sv) {
      return "application/x-bzip2";
    }
  }
  // POSIX and GNU headers both carry "ustar" in the magic field of the first header block.
  constexpr size_t kTarMagic = 257;
  if (c.size() >= kTarMagic + 5 && c.substr(kTarMagic, 5) == "ustar"sv) return "application/x-tar";
  return {};
}

}  // namespace

std::string_view detectContentType(std::string_view fileName, std::string_view content) {
  const std::string name = text::lowerForAsciiMatch(fileName);
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  if (name.ends_with(".pdf")) return "application/pdf";
  if (content.size() > 8 && content[0] == '\x89' && content[1] == '\x50') return "image/png";
  if (std::string_view archive = archiveType(content); !archive.empty()) return archive;
  return "text/plain";
}

std::string_view uploadedFileType(std::string_view fileName, std::string_view leading, bool whole,
                                  bool& file) {
  std::string_view named = detectContentType(fileName, leading);
  file = named != "text/plain";
  if (file) return named;
  if (!whole) {
    // A character the part read cuts in two is no fault of the file's.
    for (size_t back = 1; back <= 3 && back <= leading.size(); ++back) {
      const size_t at = leading.size() - back;
      const auto lead = static_cast<unsigned char>(leading[at]);
      if ((lead & 0xC0) == 0x80) continue;
      if (lead >= 0xC0 && text::utf8SequenceLength(leading, at) == 0) {
        leading = leading.substr(0, at);
      }
      break;
    }
    // A UTF-16 unit likewise.
    if ((leading.starts_with("\xff\xfe") || leading.starts_with("\xfe\xff")) &&
        leading.size() % 2 != 0) {
      leading.remove_suffix(1);
    }
  }
  const text::Sniffed sniffed = text::sniffContent(leading);
  file = sniffed.file;
  return sniffed.type.empty() ? named : sniffed.type;
}

void typeUploadedPaste(Paste& p) {
  const text::Sniffed sniffed = text::sniffContent(p.Content);
  if (sniffed.type.empty()) return;
  p.ContentType = std::string(sniffed.type);
  if (sniffed.file) p.Language.reset();
}

}  // namespace vorlane
