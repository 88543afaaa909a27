#include "service/untrusted_answer.h"

#include <utility>

#include "http/chars.h"
#include "http/media_type.h"
#include "text/escape.h"
#include "text/utf8.h"

namespace vorlane {
namespace {

// The attr-char set of RFC 8187, what a `filename*` value may carry without percent-encoding:
// the token characters but '*', '\'' and '%', which that encoding gives a meaning of its own.
constexpr text::ByteSet kAttrChar = text::byteSet(
    [](unsigned char c) { return http::isTokenChar(c) && c != '*' && c != '\'' && c != '%'; });

// Controls (C0, DEL, C1) have no place in a file name, and the bidirectional formatting
// characters would let a name show another extension than the one it has ("a\u202Etxt.exe").
bool droppedFromName(char32_t v) {
  return v < 0x20 || (v >= 0x7f && v <= 0x9f) || v == 0x200e || v == 0x200f ||
         (v >= 0x202a && v <= 0x202e) || (v >= 0x2066 && v <= 0x2069);
}

// The name a client should save the file as: the last element after "/" or "\" (browsers have
// sent whole Windows paths), without the characters above. Bytes that are not well-formed UTF-8
// become U+FFFD, so the encoded value decodes as it claims to.
std::string savedName(std::string_view name) {
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const text::CodePoint cp = text::decodeUtf8(name, i);
    if (cp.length == 0) {
      out += text::kReplacementUtf8;
      ++i;
      continue;
    }
    if (!droppedFromName(cp.value)) out.append(name.substr(i, cp.length));
    i += cp.length;
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

// The quoted-string fallback: one "_" for each code point outside printable ASCII and for the
// three characters that old clients mishandle inside it (the quote and backslash, which some do
// not unescape, and "%", which some percent-decode).
std::string asciiFallback(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const size_t n = c < 0x80 ? 1 : text::utf8SequenceLength(name, i);
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    out.push_back(plain ? static_cast<char>(c) : '_');
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

namespace {

// servedContentType, with the body's check made only when the type needs it.
template <typename IsUtf8>
std::string servedType(std::string storedType, const IsUtf8& isUtf8) {
  auto parsed = http::parseMediaType(storedType);
  if (!parsed || !parsed->type.starts_with("text/") || parsed->param("charset")) return storedType;
  if (!isUtf8()) return storedType;
  // A trailing ";" or blank is an empty parameter slot; dropping it keeps the value tidy.
  while (!storedType.empty() &&
         (storedType.back() == ';' || storedType.back() == ' ' || storedType.back() == '\t')) {
    storedType.pop_back();
  }
  storedType += "; charset=utf-8";
  return storedType;
}

}  // namespace

std::string servedContentType(std::string storedType, std::string_view body) {
  return servedType(std::move(storedType), [body] { return text::isWellFormedUtf8(body); });
}

std::string servedContentTypeForUtf8(std::string storedType, bool utf8) {
  return servedType(std::move(storedType), [utf8] { return utf8; });
}

std::string contentDisposition(std::string_view fileName, bool download) {
  std::string out = download ? "attachment" : "inline";
  const std::string name = savedName(fileName);
  if (name.empty()) return out;
  // Both forms, the plain one first: clients that know `filename*` prefer it wherever it stands,
  // and some older parsers take only the first parameter they meet.
  out += "; filename=\"";
  out += asciiFallback(name);
  out += "\"; filename*=UTF-8''";
  text::appendPercentEncoded<kAttrChar>(out, name);
  return out;
}

void setUntrustedHeaders(http::ResponseWriter& w, std::string contentType, bool utf8) {
  w.header().set("Content-Type", servedContentTypeForUtf8(std::move(contentType), utf8));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
}

void writeUntrusted(http::ResponseWriter& w, std::string contentType, std::string&& body) {
  w.header().set("Content-Type", servedContentType(std::move(contentType), body));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  w.write(std::move(body));
}

}  // namespace vorlane
