// libFuzzer target for the multipart reader.
//
// Input: byte 0 picks the chunk size and the limits, byte 1 whether the Content-Type is fixed
// (boundary "B") or taken from the input's first line; the rest is the body. Besides looking for
// crashes and sanitizer reports, it checks that reading the body in small chunks gives the same
// form, or the same failure, as reading it whole: the scanner's carried tails must never change
// what is found. A third read leaves the files in place in the body (the ranges noted across
// the same chunks must hold the same bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"
#include "http/string_body_source.h"

namespace {

using vorlane::http::MultipartForm;

std::string render(const std::expected<MultipartForm, vorlane::http::MultipartError>& form) {
  if (!form) return "error " + std::to_string(static_cast<int>(form.error().failure));
  std::string out;
  for (const auto& [k, v] : form->values()) out += "v " + k + "=" + v + "\n";
  for (const auto& field : form->fileFields()) {
    for (const auto& f : field.files) {
      out += "f " + field.name + ":" + f.fileName() + ":" + std::to_string(f.size()) +
             (f.exceeded() ? " exceeded" : "");
      auto bytes = f.readAll();
      out += bytes ? "=" + *bytes : " unreadable";
      out += "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t knobs = data[0];
  const bool fixedType = (data[1] & 1) == 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string contentType = "multipart/form-data; boundary=B";
  if (!fixedType) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    contentType = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  vorlane::http::MultipartLimits limits;
  limits.maxMemory = (knobs >> 4) * 8;  // small, so files spill
  if (knobs & 0x08) limits.maxFileBytes = 64;
  // Sizes around the scanner's carried tail and its 256-byte top-up.
  constexpr size_t kChunks[] = {1, 2, 3, 5, 8, 77, 255, 300};
  const size_t chunk = kChunks[knobs & 0x07];

  vorlane::http::StringViewBodySource whole(rest);
  vorlane::http::StringViewBodySource pieces(rest, chunk);
  std::string a = render(vorlane::http::readMultipartForm(contentType, whole, limits));
  std::string b = render(vorlane::http::readMultipartForm(contentType, pieces, limits));
  if (a != b) std::abort();
  limits.filesInPlace = true;
  vorlane::http::StringViewBodySource kept(rest, chunk);
  std::string c = render(vorlane::http::readMultipartForm(contentType, kept, limits));
  if (a != c) std::abort();
  return 0;
}
