#include "service/content_type.h"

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
      // Images and PDF are told by their names only.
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

TEST(DetectContentType, CompressedFilesAndArchivesByTheirSignature) {
  using namespace std::string_literals;
  std::string tar(512, '\0');
  tar.replace(0, 5, "a.txt");
  tar.replace(257, 8,
              "ustar\x00"
              "00"s);
  std::string gnuTar = tar;
  gnuTar.replace(257, 8, "ustar  \0"s);
  struct Case {
    std::string name;
    std::string content;
    std::string_view want;
  } cases[] = {
      {"changelog.Debian.gz", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s, "application/gzip"},
      {"a.zip", "PK\x03\x04\x14\x00\x00\x00"s, "application/zip"},
      {"empty.zip", "PK\x05\x06"s + std::string(18, '\0'), "application/zip"},
      {"report.docx", "PK\x03\x04\x14\x00\x06\x00"s, "application/zip"},  // built on zip
      {"a.xz",
       "\xfd"
       "7zXZ\x00\x00\x04"s,
       "application/x-xz"},
      {"a.zst", "\x28\xb5\x2f\xfd\x24\x00"s, "application/zstd"},
      {"a.bz2", "BZh91AY&SY\x00\x01"s, "application/x-bzip2"},
      {"empty.bz2", "BZh9\x17\x72\x45\x38\x50\x90\x00\x00\x00\x00"s, "application/x-bzip2"},
      {"a.tar", tar, "application/x-tar"},
      {"b.tar", gnuTar, "application/x-tar"},
      // The name still comes first, and so does the loose PNG signature.
      {"a.png", "\x1f\x8b\x08\x00"s, "image/png"},
      {"a.pdf", "PK\x03\x04"s, "application/pdf"},
      {"x", "\x89PK\x03\x04xxxxx"s, "image/png"},
      // Near misses stay text.
      {"a.gz", "\x1f\x8b"s, "text/plain"},
      {"a.gz", "\x1f\x8b\x07\x00"s, "text/plain"},  // no such method
      {"a.zip", "PK\x01\x02"s, "text/plain"},       // a central header does not begin a file
      {"a.zip", "PK"s, "text/plain"},
      {"a.xz",
       "\xfd"
       "7zXZ"s,
       "text/plain"},
      {"a.zst", "\x28\xb5\x2f"s, "text/plain"},
      {"notes", "BZh9 is a great word to begin with", "text/plain"},
      {"notes",
       "BZh0"
       "1AY&SY"s,
       "text/plain"},
      {"short.tar", tar.substr(0, 261), "text/plain"},
      {"notes", std::string(257, ' ') + " ustar", "text/plain"},  // one byte late
      {"", "", "text/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectContentType(c.name, c.content), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorlane
