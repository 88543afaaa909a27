#include "api/can_handlers.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(ItemMeta, FixedKeyOrderAndNullTitle) {
  PasteRow row;
  row.ID = "abc234";
  row.ContentType = "image/png";
  row.Size = 12;
  row.Content = "ignored";
  EXPECT_EQ(json::encode(itemMeta::of(PasteRow(row)).toJSON()),
            R"({"id":"abc234","title":null,"content_type":"image/png","size":12,)"
            R"("url":"/api/pastes/abc234"})");
  row.Title = "";
  EXPECT_EQ(json::encode(itemMeta::of(std::move(row)).toJSON()),
            R"({"id":"abc234","title":"","content_type":"image/png","size":12,)"
            R"("url":"/api/pastes/abc234"})");
}

}  // namespace
}  // namespace vorlane
