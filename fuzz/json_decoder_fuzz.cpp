// libFuzzer target for the JSON decoder: every input is fed to each entry point, and the
// properties that must hold whatever the bytes are checked; a violation aborts.
//   - No crash, hang or sanitizer report on any input, at any depth.
//   - Decoded strings are well-formed UTF-8 and survive a trip through the writer.
//   - decodeTextItems accepts only texts that isValid accepts.
//   - A text that isValid accepts and that is an object decodes with decodeObject.
//
// Build and run (clang 16: libstdc++ 12's <expected> needs C++20 concepts in full, which clang 16
// implements but does not announce, and clang 14 lacks):
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc fuzz/json_decoder_fuzz.cpp \
//     src/json/decoder.cpp src/json/writer.cpp -lfmt -o json_decoder_fuzz
//   ./json_decoder_fuzz -max_total_time=60 -max_len=4096 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/decoder.h"
#include "json/writer.h"

namespace {

using namespace vorlane::json;

bool wellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = p[i];
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A decoded string written by the writer and read back must come out unchanged.
void roundTrip(const std::string& s) {
  check(wellFormedUtf8(s));
  const std::string body = encode(Value::record().add("s", s));
  std::string back;
  const Field f[] = {{"s", &back}};
  check(decodeObject(body, f).has_value());
  check(back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string content;
  std::optional<std::string> title;
  bool flag = false;
  int64_t count = 0;
  std::optional<int64_t> expires;
  const Field fields[] = {{"content", &content},
                          {"title", &title},
                          {"flag", &flag},
                          {"count", &count},
                          {"expires", &expires}};
  if (decodeObject(in, fields)) {
    roundTrip(content);
    if (title) roundTrip(*title);
  }

  const bool valid = isValid(in);
  if (auto items = decodeTextItems(in)) {
    check(valid);
    for (const TextItem& it : *items) {
      roundTrip(it.content);
      roundTrip(it.title);
      roundTrip(it.language);
    }
  }
  const std::size_t start = in.find_first_not_of(" \t\r\n");
  if (valid && in[start] == '{') check(decodeObject(in, {}).has_value());
  return 0;
}
