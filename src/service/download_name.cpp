#include "service/download_name.h"

#include "language/highlight.h"
#include "language/registry.h"

namespace vorlane {

std::string_view languageExtension(std::string_view lang) {
  if (lang.empty()) return {};
  const auto resolved = resolveLang(lang);
  const LanguageEntry* e = resolved ? languageByKey(resolved->key) : nullptr;
  if (e == nullptr || e->extensions.empty()) return "txt";
  // The key names the file best where it is an extension (cpp, html, yaml), but a long key
  // ("markdown", "dockerfile" aside, which has no other) reads worse than the short form.
  constexpr size_t kLongKey = 4;
  std::string_view best;
  bool keyListed = false;
  forEachWord(e->extensions, [&](std::string_view ext) {
    if (ext == e->key) keyListed = true;
    if (best.empty() || ext.size() < best.size()) best = ext;
  });
  if (keyListed && e->key.size() <= kLongKey) return e->key;
  return best;
}

std::string downloadFileName(const PasteRow& row) {
  if (row.Title && !row.Title->empty()) return *row.Title;
  std::string_view ext;
  if (row.Language && !row.Language->empty()) {
    ext = languageExtension(*row.Language);
  } else if (row.ContentType.starts_with("text/")) {
    ext = "txt";
  }
  if (ext.empty()) return row.ID;
  std::string out = row.ID;
  out += '.';
  out += ext;
  return out;
}

}  // namespace vorlane
