// libFuzzer target for language guessing: any bytes must give a key without crashing, hanging or
// reading out of bounds, and the key must be one that the guesser can produce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"

namespace {

bool knownKey(const std::string& key) {
  if (key.empty() || key == "json" || key == "text") return true;
  for (std::string_view name : vorlane::kClassifierLanguages) {
    if (key == vorlane::normalizeLang(name)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!knownKey(vorlane::guessLang(text))) std::abort();
  // Ranking must return one of its candidates or nothing.
  const std::vector<std::string_view> candidates = {"TOML", "INI", "YAML"};
  const std::string ranked = vorlane::rankLanguages(text, candidates);
  if (!ranked.empty() && ranked != "TOML" && ranked != "INI" && ranked != "YAML") std::abort();
  // The one-pass rule matcher must agree with the rules one by one.
  if (vorlane::guess_internal::candidates(text) !=
      vorlane::guess_internal::candidatesByEachRule(text)) {
    std::abort();
  }
  vorlane::detectLanguage("x.py", text);
  return 0;
}
