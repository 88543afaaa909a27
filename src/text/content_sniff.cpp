#include "text/content_sniff.h"

#include <array>
#include <cstdint>

#include "text/case.h"
#include "text/space.h"
#include "text/utf8.h"

namespace vorlane::text {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kUtf16Le = "text/plain; charset=utf-16le";
constexpr std::string_view kUtf16Be = "text/plain; charset=utf-16be";
constexpr std::string_view kCp1252 = "text/plain; charset=windows-1252";
constexpr std::string_view kOctets = "application/octet-stream";

// Types of files whose format is told by its leading bytes alone.
struct Signature {
  size_t at;
  std::string_view magic;
  std::string_view type;
};
// Each is long enough, or odd enough, that text does not start with it by chance; the RIFF and
// ISO media formats name their kind after a length field, so they are checked apart.
constexpr std::array<Signature, 20> kSignatures{{
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "II*\x00"sv, "image/tiff"},
    {0, "MM\x00*"sv, "image/tiff"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "\x1f\x8b\x08"sv, "application/gzip"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "PK\x05\x06"sv, "application/zip"},
    {0,
     "\xfd"
     "7zXZ\x00"sv,
     "application/x-xz"},
    {0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    {0, "BZh"sv, "application/x-bzip2"},  // then a level digit and a block's magic: below
    {0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    {257, "ustar"sv, "application/x-tar"},
    {0, "ID3"sv, "audio/mpeg"},  // then a version byte from 2 to 4: below
    {0, "OggS\x00"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/flac"},
    {0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    {0, "\xff\xfb"sv, "audio/mpeg"},  // an MPEG-1 layer III frame without a tag
}};

// The type a signature at the start of `c` names, or empty.
std::string_view signatureType(std::string_view c) {
  for (const Signature& s : kSignatures) {
    if (c.size() < s.at + s.magic.size() || c.substr(s.at, s.magic.size()) != s.magic) continue;
    if (s.magic == "BZh"sv) {
      const std::string_view block = c.size() >= 10 ? c.substr(4, 6) : ""sv;
      if (c.size() < 10 || c[3] < '1' || c[3] > '9' ||
          (block != "\x31\x41\x59\x26\x53\x59"sv && block != "\x17\x72\x45\x38\x50\x90"sv)) {
        continue;
      }
    }
    if (s.magic == "ID3"sv && (c.size() < 10 || c[3] < 2 || c[3] > 4)) continue;
    return s.type;
  }
  if (c.size() >= 12 && c.starts_with("RIFF"sv)) {
    const std::string_view kind = c.substr(8, 4);
    if (kind == "WEBP"sv) return "image/webp";
    if (kind == "WAVE"sv) return "audio/wav";
    if (kind == "AVI "sv) return "video/x-msvideo";
  }
  if (c.size() >= 12 && c.substr(4, 4) == "ftyp"sv) {
    const std::string_view brand = c.substr(8, 4);
    if (brand == "avif"sv || brand == "avis"sv) return "image/avif";
    return "video/mp4";
  }
  return {};
}

// A character text may hold: anything but a control character other than tab, line feed, form
// feed and carriage return (escape too is allowed, as coloured terminal logs hold it).
constexpr bool textCharacter(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0x1b;
  return c != 0x7f && c != 0xfeff && c != 0xfffe && c != 0xffff;
}

// The character each byte 0x80..0x9F stands for in windows-1252; 0 where it assigns none.
constexpr std::array<char16_t, 32> kCp1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The character byte `b` stands for in windows-1252, or 0 when it assigns none.
constexpr char32_t cp1252(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

bool cleanCp1252(std::string_view s) {
  for (char ch : s) {
    const char32_t c = cp1252(static_cast<unsigned char>(ch));
    if (c == 0 || !textCharacter(c)) return false;
  }
  return true;
}

// Walks the UTF-16 units of `s` in order `le`, after its byte order mark when it has one, calling
// `put` with each character, or with U+FFFD for a unit that does not pair and for an odd last
// byte; whether every one decoded and is a text character.
template <class Put>
bool walkUtf16(std::string_view s, bool le, Put&& put) {
  bool clean = true;
  auto unit = [&](size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b));
  };
  const bool bom = s.starts_with(le ? "\xff\xfe"sv : "\xfe\xff"sv);
  for (size_t i = bom ? 2 : 0; i + 1 < s.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < s.size()) {
      const char16_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      clean = false;
      c = 0xFFFD;
    } else if (!textCharacter(c)) {
      clean = false;
    }
    put(c);
  }
  if (s.size() % 2 != 0) {
    put(char32_t{0xFFFD});
    return false;
  }
  return clean;
}

// The parameter `charset` of a media type, lower-cased and unquoted; empty when none.
std::string charsetOf(std::string_view contentType) {
  size_t semi = contentType.find(';');
  while (semi != std::string_view::npos) {
    contentType.remove_prefix(semi + 1);
    semi = contentType.find(';');
    const std::string_view param = trimSpacesAndTabs(contentType.substr(0, semi));
    if (param.size() > 8 && equalsIgnoreAsciiCase(param.substr(0, 8), "charset=")) {
      std::string value = asciiLowered(param.substr(8));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

// The media type without parameters, lower-cased.
std::string essenceOf(std::string_view contentType) {
  return asciiLowered(trimSpacesAndTabs(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

Sniffed sniffContent(std::string_view bytes) {
  if (std::string_view type = signatureType(bytes); !type.empty()) return {true, type};
  if (bytes.starts_with("\xff\xfe"sv) || bytes.starts_with("\xfe\xff"sv)) {
    const bool le = bytes[0] == '\xff';
    if (walkUtf16(bytes, le, [](char32_t) {})) return {false, le ? kUtf16Le : kUtf16Be};
    return {true, kOctets};
  }
  if (isWellFormedUtf8(bytes) && bytes.find('\0') == std::string_view::npos) return {false, {}};
  if (cleanCp1252(bytes)) return {false, kCp1252};
  return {true, kOctets};
}

bool isFileType(std::string_view contentType) {
  const std::string t = essenceOf(contentType);
  if (t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/")) return true;
  static constexpr std::array<std::string_view, 9> kApplications{
      "application/pdf",         "application/gzip",
      "application/zip",         "application/x-xz",
      "application/zstd",        "application/x-bzip2",
      "application/x-tar",       "application/x-7z-compressed",
      "application/octet-stream"};
  for (std::string_view a : kApplications) {
    if (t == a) return true;
  }
  return false;
}

std::string_view storedCharset(std::string_view contentType) {
  if (!essenceOf(contentType).starts_with("text/")) return {};
  const std::string charset = charsetOf(contentType);
  for (std::string_view known : {"utf-16le"sv, "utf-16be"sv, "windows-1252"sv}) {
    if (charset == known) return known;
  }
  return {};
}

bool isPreviewImage(std::string_view contentType) {
  const std::string t = essenceOf(contentType);
  return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp" ||
         t == "image/avif";
}

std::string decodeToUtf8(std::string_view bytes, std::string_view charset) {
  std::string out;
  if (charset == "utf-16le" || charset == "utf-16be") {
    out.reserve(bytes.size());
    walkUtf16(bytes, charset == "utf-16le", [&](char32_t c) { appendUtf8(out, c); });
    return out;
  }
  if (charset != "windows-1252") return std::string(bytes);
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const char32_t c = cp1252(static_cast<unsigned char>(ch));
    appendUtf8(out, c == 0 && ch != '\0' ? char32_t{0xFFFD} : c);
  }
  return out;
}

}  // namespace vorlane::text
