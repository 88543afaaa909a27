#include "api/content_type.h"

#include <string>

namespace vorlane {
namespace {

// `name` lower-cased as Unicode's simple mapping does it, as far as it can matter to the ASCII
// suffixes below: ASCII letters, plus the only two other characters whose lower case is ASCII,
// U+0130 (to "i") and U+212A KELVIN SIGN (to "k"). Their UTF-8 forms start with a lead byte, so
// wherever the bytes occur they are that character. Everything else is kept as it is.
std::string lowerFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view detectContentType(std::string_view fileName, std::string_view content) {
  const std::string name = lowerFileName(fileName);
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  if (name.ends_with(".pdf")) return "application/pdf";
  if (content.size() > 8 && content[0] == '\x89' && content[1] == '\x50') return "image/png";
  return "text/plain";
}

}  // namespace vorlane
