#include "web/can_page.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

PasteRow item(std::string id, std::optional<std::string> title, std::string type,
              std::optional<std::string> language = std::nullopt, std::string content = "") {
  PasteRow r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.ContentType = std::move(type);
  r.Language = std::move(language);
  r.Content = std::move(content);
  r.Size = static_cast<int64_t>(r.Content.size());
  return r;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each kind of item shows what it can, every value escaped, no link nameless.
TEST(CanPage, EachItemShowsItsTextImageOrCard) {
  MarkupCache cache(1 << 20);
  struct Case {
    PasteRow row;
    bool read;
    ItemPreview::Kind kind;
    std::vector<std::string> shows;
  } cases[] = {
      {item("k3m4n5", "main.go", "text/plain", "go", "package main\n"),
       true,
       ItemPreview::Kind::kText,
       {">main.go</a> <span class=\"can-item-meta\">text/plain · 13 B</span>",
        "<pre class=\"codebody can-code\" tabindex=\"0\" aria-label=\"main.go\"><span",
        "href=\"/api/cans/abcd2345/items/k3m4n5?download=1\""}},
      {item("p6q7r8", "b<1>.png", "image/png"),
       false,
       ItemPreview::Kind::kImage,
       {"<img class=\"can-preview\" src=\"/api/cans/abcd2345/items/p6q7r8\" "
        "alt=\"b&lt;1&gt;.png\""}},
      {item("s9t2u3", "", "text/plain", std::nullopt, "plain words\n"),
       true,
       ItemPreview::Kind::kText,
       {">s9t2u3</a>", "plain words"}},
      {item("v4w5x6", std::nullopt, "application/pdf", std::nullopt, "%PDF-1.4"),
       false,
       ItemPreview::Kind::kFile,
       {">v4w5x6</a>", "<p class=\"can-file\">A file of type application/pdf, 8 B"}},
      // Typed as text but not UTF-8: offered as a file, never shown as garbage.
      {item("y7z8a9", "q\"&'", "text/plain", std::nullopt, "\xff\xfe"),
       true,
       ItemPreview::Kind::kFile,
       {">q&#34;&amp;&#39;</a>", "class=\"can-file\""}},
      {item("b2c3d4", "big.log", "text/plain", std::nullopt, "x"),
       false,
       ItemPreview::Kind::kUnshown,
       {"not shown here: <a href=\"/b2c3d4\">open its page</a>"}},
  };
  std::vector<PasteRow> rows;
  std::vector<ItemPreview> previews;
  for (const auto& c : cases) {
    previews.push_back(previewOf(c.row, c.read, cache));
    EXPECT_EQ(previews.back().kind, c.kind) << c.row.ID;
    rows.push_back(c.row);
  }
  const std::string html = canItemsHtml("abcd2345", rows, previews);
  for (const auto& c : cases) {
    for (const std::string& part : c.shows) EXPECT_TRUE(has(html, part)) << part;
  }
  EXPECT_FALSE(has(html, "<1>"));
  EXPECT_EQ(canItemsHtml("abcd2345", {}, {}), "");
}

// A long text is cut as the paste page cuts it, and says how much it shows.
TEST(CanPage, LongTextsAreCutAsOnThePastePage) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "line " + std::to_string(i) + "\n";
  MarkupCache cache(1 << 20, PageCut{.maxBytes = 0, .maxLines = 100});
  const PasteRow row = item("k3m4n5", "long.txt", "text/plain", std::nullopt, text);
  const ItemPreview p = previewOf(row, true, cache);
  ASSERT_EQ(p.kind, ItemPreview::Kind::kText);
  const std::string html = canItemsHtml("abcd2345", {row}, {p});
  EXPECT_TRUE(has(html, "The first 25 of 401 lines")) << html.substr(html.size() - 300);
  EXPECT_TRUE(has(html, "line 25\n") || has(html, "line 25<"));
  EXPECT_FALSE(has(html, "line 26"));
}

TEST(CanPage, HeadingCountAndArchiveLinks) {
  struct Case {
    std::optional<std::string> title;
    std::string heading, pageTitle;
  } cases[] = {
      {std::nullopt, "can/abcd2345", "abcd2345 · Vorlane"},
      {"", "can/abcd2345", "abcd2345 · Vorlane"},
      {"Logs <1>", "Logs <1>", "Logs <1> · Vorlane"},
  };
  for (const auto& c : cases) {
    CanRow can;
    can.ID = "abcd2345";
    can.Title = c.title;
    const PasteRow one = item("k3m4n5", "a.txt", "text/plain", std::nullopt, "aaa");
    PageData d = canPageData(can, {one, one}, {ItemPreview{}, ItemPreview{}});
    EXPECT_EQ(std::get<std::string>(*d.find("Heading")), c.heading);
    EXPECT_EQ(std::get<std::string>(*d.find("PageTitle")), c.pageTitle);
    EXPECT_EQ(std::get<std::string>(*d.find("CountText")), "2 items, 6 B in all:");
    EXPECT_TRUE(std::get<bool>(*d.find("NoIndex")));
    EXPECT_TRUE(std::get<bool>(*d.find("HasItems")));
  }
}

}  // namespace
}  // namespace vorlane
