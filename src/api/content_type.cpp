#include "api/content_type.h"

#include <string>

#include "text/case.h"

namespace vorlane {

std::string_view detectContentType(std::string_view fileName, std::string_view content) {
  const std::string name = text::lowerForAsciiMatch(fileName);
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  if (name.ends_with(".pdf")) return "application/pdf";
  if (content.size() > 8 && content[0] == '\x89' && content[1] == '\x50') return "image/png";
  return "text/plain";
}

}  // namespace vorlane
