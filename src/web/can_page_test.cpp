#include "web/can_page.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

PasteRow item(std::string id, std::optional<std::string> title, std::string type) {
  PasteRow r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.ContentType = std::move(type);
  return r;
}

TEST(CanPage, ExactBytes) {
  EXPECT_EQ(canPageHtml("abcd2345",
                        {item("k3m4n5", "a.txt", "text/plain"),
                         item("p6q7r8", "b<1>.png", "image/png"), item("s9t2u3", "", "text/plain"),
                         item("v4w5x6", std::nullopt, "application/octet-stream"),
                         item("y7z8a9", "q\"&'", "text/plain")}),
            "<!doctype html><html><head><title>can/abcd2345 \xE2\x80\x94 vorlane</title></head>"
            "<body><h1>can/abcd2345</h1><ul>"
            "<li><a href=\"/api/cans/abcd2345/items/k3m4n5\">a.txt</a> (text/plain)</li>"
            "<li><a href=\"/api/cans/abcd2345/items/p6q7r8\">b&lt;1&gt;.png</a> (image/png)</li>"
            "<li><a href=\"/api/cans/abcd2345/items/s9t2u3\"></a> (text/plain)</li>"
            "<li><a href=\"/api/cans/abcd2345/items/v4w5x6\">v4w5x6</a> "
            "(application/octet-stream)</li>"
            "<li><a href=\"/api/cans/abcd2345/items/y7z8a9\">q\"&amp;'</a> (text/plain)</li>"
            "</ul></body></html>");
  EXPECT_EQ(canPageHtml("abcd2345", {}),
            "<!doctype html><html><head><title>can/abcd2345 \xE2\x80\x94 vorlane</title></head>"
            "<body><h1>can/abcd2345</h1><ul></ul></body></html>");
}

}  // namespace
}  // namespace vorlane
