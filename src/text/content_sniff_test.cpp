#include "text/content_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::text {
namespace {

using namespace std::string_literals;

// A tar archive's first header block: a name, then NULs, "ustar" at 257. All ASCII and NUL, so
// only the signature (or the NUL) keeps it from being taken for text.
std::string tarHeader() {
  std::string block(512, '\0');
  block.replace(0, 9, "notes.txt");
  block.replace(257, 6, "ustar\0"s);
  return block;
}

// `text` (ASCII) in UTF-16 with a byte order mark.
std::string utf16(std::string_view text, bool le) {
  std::string out = le ? "\xff\xfe" : "\xfe\xff";
  for (char c : text) {
    out += le ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

TEST(ContentSniff, ClassifiesUploadsByTheirBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool file;
    std::string_view type;
  };
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const Case cases[] = {
      {"png", png, true, "image/png"},
      {"gif", "GIF89a\x01\0\x01\0\x80\0\0"s, true, "image/gif"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF\0"s, true, "image/jpeg"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, true, "image/webp"},
      {"pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", true, "application/pdf"},
      {"tar.gz", "\x1f\x8b\x08\0\0\0\0\0\0\x03\xed\xc1"s, true, "application/gzip"},
      {"zip", "PK\x03\x04\x14\0\0\0\x08\0"s, true, "application/zip"},
      {"tar", tarHeader(), true, "application/x-tar"},
      {"mp3 with a tag", "ID3\x04\0\0\0\0\0\x0f"s, true, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0\0\0\0\0\0\0"s, true, "audio/ogg"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0"s,
       true, "video/mp4"},
      {"invalid utf-8", "caf\xc3 \xff\xfe\x81 bytes"s, true, "application/octet-stream"},
      {"utf-8 with a NUL", "abc\0def"s, true, "application/octet-stream"},
      {"empty", "", false, ""},
      {"plain text", "int main() { return 0; }\n", false, ""},
      {"utf-8 text", "caf\xc3\xa9 \xe2\x82\xac\n", false, ""},
      {"coloured log", "\x1b[31merror\x1b[0m\n", false, ""},
      // "ID3" not followed by a version is a word, as "BZh" without a block is.
      {"ID3 as a word", "ID3 tags are metadata\n", false, ""},
      {"BZh as a word", "BZh9 is not enough\n", false, ""},
      {"utf-16le", utf16("hello\r\nworld", true), false, "text/plain; charset=utf-16le"},
      {"utf-16be", utf16("hello", false), false, "text/plain; charset=utf-16be"},
      // A byte order mark on bytes that are not UTF-16 text: a lone surrogate, a NUL, an odd end.
      {"utf-16 lone surrogate",
       "\xff\xfe"
       "a\0\x00\xd8"
       "b\0"s,
       true, "application/octet-stream"},
      {"utf-16 with NUL",
       "\xff\xfe"
       "a\0\0\0"s,
       true, "application/octet-stream"},
      {"utf-16 odd length",
       "\xff\xfe"
       "a\0b"s,
       true, "application/octet-stream"},
      {"cp1252", "na\xefve \x93quoted\x94 \x80 10\n", false, "text/plain; charset=windows-1252"},
      {"latin-1",
       "Stra\xdf"
       "e, \xe9t\xe9\n"s,
       false, "text/plain; charset=windows-1252"},
      // 0x81 is one of the five bytes windows-1252 leaves unassigned; 0x01 is a control.
      {"cp1252 unassigned byte", "na\xefve \x81\n", true, "application/octet-stream"},
      {"cp1252 with a control", "na\xefve \x01\n", true, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Sniffed s = sniffContent(c.bytes);
    EXPECT_EQ(s.file, c.file) << c.name;
    EXPECT_EQ(s.type, c.type) << c.name;
    // What is stored under the type is read back the same way.
    if (!c.type.empty()) {
      EXPECT_EQ(isFileType(s.type), c.file) << c.name;
      EXPECT_EQ(storedAsBytes(s.type), true) << c.name;
    }
  }
}

TEST(ContentSniff, StoredTypesTellFilesAndCharsets) {
  struct Case {
    std::string_view type;
    bool file;
    std::string_view charset;
    bool preview;
  };
  const Case cases[] = {
      {"image/PNG", true, "", true},
      {"image/tiff", true, "", false},
      {"application/gzip", true, "", false},
      {"application/octet-stream", true, "", false},
      {"text/plain", false, "", false},
      {"", false, "", false},
      // Text that JSON creates name stays text, whatever its type: sizes and pages unchanged.
      {"application/json", false, "", false},
      {"text/plain; charset=utf-8", false, "", false},
      {"text/plain;charset=\"Windows-1252\"", false, "windows-1252", false},
      {"text/x-log; format=raw; charset=utf-16le", false, "utf-16le", false},
      // Only a text type's charset is decoded for the page.
      {"application/xml; charset=utf-16be", false, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFileType(c.type), c.file) << c.type;
    EXPECT_EQ(storedCharset(c.type), c.charset) << c.type;
    EXPECT_EQ(isPreviewImage(c.type), c.preview) << c.type;
  }
}

TEST(ContentSniff, DecodesStoredTextToUtf8) {
  EXPECT_EQ(decodeToUtf8("na\xefve \x93q\x94 \x80", "windows-1252"),
            "na\xc3\xafve \xe2\x80\x9cq\xe2\x80\x9d \xe2\x82\xac");
  EXPECT_EQ(decodeToUtf8(utf16("hi\n", true), "utf-16le"), "hi\n");
  EXPECT_EQ(decodeToUtf8(utf16("hi\n", false), "utf-16be"), "hi\n");
  // A pair of surrogates is one character (U+1F600); what does not decode is U+FFFD.
  EXPECT_EQ(decodeToUtf8("\xff\xfe\x3d\xd8\x00\xde"s, "utf-16le"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(decodeToUtf8("\xff\xfe\x3d\xd8"
                         "a"s,
                         "utf-16le"),
            "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(decodeToUtf8("\x81", "windows-1252"), "\xef\xbf\xbd");
  EXPECT_EQ(decodeToUtf8("as is \xff", "utf-8"), "as is \xff");
}

}  // namespace
}  // namespace vorlane::text
