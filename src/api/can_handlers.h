// Cans: bundles of files and texts created together under one id. The can endpoints (create, JSON
// read, item read) and the description of one item in a can's listing.
//
// itemMeta is a pure value; the one CanHandlers instance is built at start and only read
// afterwards, so its handlers run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/services.h"
#include "http/request.h"
#include "http/response.h"
#include "json/writer.h"
#include "storage/store.h"

namespace vorlane {

// One item as the can listing describes it.
struct itemMeta {
  std::string ID;
  std::optional<std::string> Title;
  std::string ContentType;
  int64_t Size = 0;  // bytes
  std::string URL;   // the item's JSON read path

  // From a row of ListCanItems, whose Size is the content's byte length.
  static itemMeta of(PasteRow&& item);
  // {"id", "title", "content_type", "size", "url"}, in that order.
  json::Value toJSON() &&;
};

class CanHandlers {
 public:
  explicit CanHandlers(Services s) : store(s.store), cfg(s) {}

  // Each answers one request as its route describes; failures are answered, never returned.

  void handleCreateCan(http::ResponseWriter& w, http::Request& r);
  void handleGetCan(http::ResponseWriter& w, http::Request& r);
  void handleCanItem(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store;
  const Services cfg;
};

}  // namespace vorlane
