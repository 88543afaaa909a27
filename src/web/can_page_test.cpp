/*
 * Checks the can page's list markup and template data against exact strings, with rows built in
 * memory, so no store or template set is needed. The first test compares the whole markup at once,
 * so a change in order, escaping or line ends shows. The second reads single fields back out of
 * the PageData.
 */
#include "web/can_page.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

// Sets just the fields that canItemsHtml reads.
PasteRow item(std::string id, std::optional<std::string> title, std::string type) {
  PasteRow r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.ContentType = std::move(type);
  return r;
}

// The empty and the absent title both fall back to the id as label, and the last item shows that
// both kinds of quote are escaped too.
TEST(CanPage, ItemsAreLinkedAndEscapedAndNeverNameless) {
  EXPECT_EQ(
      canItemsHtml("abcd2345",
                   {item("k3m4n5", "a.txt", "text/plain"), item("p6q7r8", "b<1>.png", "image/png"),
                    item("s9t2u3", "", "text/plain"),
                    item("v4w5x6", std::nullopt, "application/octet-stream"),
                    item("y7z8a9", "q\"&'", "text/plain")}),
      "<li><a href=\"/api/cans/abcd2345/items/k3m4n5\">a.txt</a> (text/plain)</li>\n"
      "<li><a href=\"/api/cans/abcd2345/items/p6q7r8\">b&lt;1&gt;.png</a> (image/png)</li>\n"
      "<li><a href=\"/api/cans/abcd2345/items/s9t2u3\">s9t2u3</a> (text/plain)</li>\n"
      "<li><a href=\"/api/cans/abcd2345/items/v4w5x6\">v4w5x6</a> "
      "(application/octet-stream)</li>\n"
      "<li><a href=\"/api/cans/abcd2345/items/y7z8a9\">q&#34;&amp;&#39;</a> (text/plain)</li>\n");
  EXPECT_EQ(canItemsHtml("abcd2345", {}), "");
}

// The third title keeps its raw "<1>" in both fields: canPageData escapes only what goes into
// ItemsHTML.
TEST(CanPage, HeadingAndTitleComeFromTheCanTitleOrItsId) {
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
    PageData d = canPageData(can, {item("k3m4n5", "a.txt", "text/plain")});
    EXPECT_EQ(std::get<std::string>(*d.find("Heading")), c.heading);
    EXPECT_EQ(std::get<std::string>(*d.find("PageTitle")), c.pageTitle);
    EXPECT_TRUE(std::get<bool>(*d.find("NoIndex")));
  }
}

}  // namespace
}  // namespace vorlane
