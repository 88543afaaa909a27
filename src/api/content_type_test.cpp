#include "api/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(DetectContentType, NameFirstThenThePngSignature) {
  const std::string png9("\x89PNG\r\n\x1a\n\0", 9);
  const std::string png8("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string name;
    std::string content;
    std::string_view want;
  } cases[] = {
      {"a.png", "plain text", "image/png"},
      {"a.jpg", "", "image/jpeg"},
      {"a.jpeg", "", "image/jpeg"},
      {"PHOTO.JPG", "", "image/jpeg"},
      {"a.Gif", "", "image/gif"},
      {"a.webp", "", "image/webp"},
      {"doc.PDF", "", "application/pdf"},
      {"a.pdf", png9, "application/pdf"},  // the name wins over the bytes
      {"a.txt", png9, "image/png"},
      {"a.txt", png8, "text/plain"},  // longer than 8 bytes is required
      {"a.txt", std::string("\x89\x51xxxxxxx"), "text/plain"},
      {"noext", png9, "image/png"},
      {"a.png.txt", "", "text/plain"},
      {"png", "", "text/plain"},
      {".png", "", "image/png"},
      {"", "", "text/plain"},
      {"a.jpe", "", "text/plain"},
      {"x.bmp", "BM\x89\x50", "text/plain"},
      {"photo.jpeg ", "", "text/plain"},  // no trimming
      // Other signatures are not examined.
      {"pic", "\xff\xd8\xff\xe0xxxxxxxx", "text/plain"},
      {"doc", "%PDF-1.7 xxxxx", "text/plain"},
      // The two non-ASCII letters whose lower case is ASCII count as those letters.
      {"a.G\xC4\xB0"
       "F",
       "", "image/gif"},
      {"a.pn\xE2\x84\xAA", "", "text/plain"},
      {"\xE2\x84\xAA.webp", "", "image/webp"},
      {"a.\xC3\x89PNG", "", "text/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectContentType(c.name, c.content), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorlane
