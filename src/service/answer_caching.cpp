#include "service/answer_caching.h"

#include <fmt/format.h>

namespace vorlane {

void markPrivate(http::ResponseWriter& w) { w.header().set("Cache-Control", "private, no-store"); }

std::string contentTag(const PasteRow& row) {
  return fmt::format("\"c.{}.{}\"", row.ID, row.CreatedAt);
}

std::string jsonReadTag(const PasteRow& row) {
  return fmt::format("\"j1.{}.{}.{}\"", row.ID, row.CreatedAt, row.ViewCount);
}

}  // namespace vorlane
