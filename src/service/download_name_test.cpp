#include "service/download_name.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(DownloadName, TitleElseIdAndTheLanguagesExtension) {
  struct Case {
    std::optional<std::string> title, language;
    std::string type, want;
  } cases[] = {
      {"notes.md", "python", "text/plain", "notes.md"},
      {"", "python", "text/plain", "k3m4n5.py"},
      {std::nullopt, "c++", "text/plain", "k3m4n5.cpp"},          // an alias
      {std::nullopt, " JavaScript ", "text/plain", "k3m4n5.js"},  // the shortest
      {std::nullopt, "markdown", "text/plain", "k3m4n5.md"},      // a long key gives way
      {std::nullopt, "html", "text/plain", "k3m4n5.html"},        // a short key is kept
      {std::nullopt, "dockerfile", "text/plain", "k3m4n5.dockerfile"},
      {std::nullopt, "text", "text/plain", "k3m4n5.txt"},
      {std::nullopt, "no-such-language", "text/plain", "k3m4n5.txt"},
      {std::nullopt, "", "text/plain", "k3m4n5.txt"},
      {std::nullopt, std::nullopt, "text/plain; charset=utf-8", "k3m4n5.txt"},
      {std::nullopt, std::nullopt, "image/png", "k3m4n5"},
  };
  for (const auto& c : cases) {
    PasteRow r;
    r.ID = "k3m4n5";
    r.Title = c.title;
    r.Language = c.language;
    r.ContentType = c.type;
    EXPECT_EQ(downloadFileName(r), c.want) << c.language.value_or("(none)");
  }
}

}  // namespace
}  // namespace vorlane
