// Cans: bundles of files and texts created together under one id. The can endpoints (create, JSON
// read, item read), the content type given to an uploaded file, and the description of one item in
// a can's listing.
//
// The functions and values are pure; the one CanHandlers instance is built at start and only read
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

// The content type stored for an uploaded file, from its lower-cased name and its bytes, first
// match wins: the name's suffix .png, .jpg or .jpeg, .gif, .webp, .pdf gives the image or PDF
// type; else content longer than 8 bytes that starts with 0x89 0x50 gives "image/png"; else
// "text/plain". No other signature is examined. Returns a string literal.
std::string_view detectContentType(std::string_view fileName, std::string_view content);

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

  void handleCreateCan(http::ResponseWriter& w, http::Request& r);
  void handleGetCan(http::ResponseWriter& w, http::Request& r);
  void handleCanItem(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store;
  const Services cfg;
};

}  // namespace vorlane
