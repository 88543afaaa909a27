// Cans: bundles of files and texts created together under one id. The can endpoints (create, JSON
// read, item read) and the description of one item in a can's listing.
//
// itemMeta is a pure value; the one CanHandlers instance is built at start and only read
// afterwards, so its handlers run on any number of threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "json/writer.h"
#include "service/creation.h"
#include "service/creation_checks.h"
#include "service/services.h"
#include "storage/store.h"

namespace vorlane {

// One item as the can listing describes it.
struct itemMeta {
  std::string ID;
  std::optional<std::string> Title;
  std::string ContentType;
  int64_t Size = 0;  // bytes
  std::string URL;   // the item's JSON read path
  std::string Link;  // URL made absolute, or empty when no origin is vouched for

  // From a row of ListCanItems, whose Size is the content's byte length; `origin`
  // (LinkBase::vouchedOrigin) makes Link, unless it is empty.
  static itemMeta of(PasteRow&& item, std::string_view origin = {});
  // {"id", "title", "content_type", "size", "url"}, in that order, then "link" when there is one.
  json::Value toJSON() &&;
};

// Bytes of uploaded files a can upload keeps in memory when its body is not kept where it was
// spooled; the rest wait in temporary files. The store reads each item a piece at a time, so a
// can costs about this much memory whatever its size.
inline constexpr int64_t kCanFileMemory = 1 << 20;
// The form limits of a can upload: text fields within `textMemory` (plus the reader's slack),
// files left in the spooled body (else within kCanFileMemory in memory), and a file over
// `maxFileBytes` kept only as its size.
http::MultipartLimits canFormLimits(int64_t textMemory, int64_t maxFileBytes);

struct CreatedCan {
  std::string id;
  size_t items = 0;
  std::string deletionToken;  // the plain token, shown to the creator once; the row has its digest
};

class CanHandlers {
 public:
  explicit CanHandlers(Services s) : store_(s.store), cfg_(s) {}

  // Each answers one request as its route describes; failures are answered, never returned.

  // The route's admission, before a byte of the upload is read (http::BodyPolicy::admit): spends
  // a token of the client's can bucket, or answers 429 when it is empty. handleCreateCan does not
  // check the bucket again.
  void admitCreateCan(http::ResponseWriter& w, http::Request& r);
  void handleCreateCan(http::ResponseWriter& w, http::Request& r);
  void handleGetCan(http::ResponseWriter& w, http::Request& r);
  void handleCanItem(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/cans/{id} marks the can and its items deleted; .../redeem removes them at once.
  // Both take the can's deletion token (deletion_request.h) and answer as the paste deletions do.
  void handleDeleteCan(http::ResponseWriter& w, http::Request& r);
  void handleRedeemCanDeletion(http::ResponseWriter& w, http::Request& r);

  // The creation every front shares once it has a form: checks `fields` (no visibility: the
  // server's default), the text items and every file of `form`, then stores the can and its items
  // (in steps; the can shows once whole). Success: the can's id and its number of items. Failure:
  // the refusal the JSON create has always answered; failures that are not the client's are logged
  // under `route` (a store failure by the front's writer). `key`: the API key the create
  // presented, whose quota the items' bytes are charged to. `creator`: the keyed hash of the
  // creator's network to keep with the can (service/creator_network).
  std::expected<CreatedCan, CreateRefusal> createCan(const CanFields& fields,
                                                     const http::MultipartForm& form,
                                                     std::string_view route,
                                                     const ApiKeyRow* key = nullptr,
                                                     std::optional<std::string> creator = {});
  // The JSON create's answer: the page link relative, and beside it ("link") the absolute one when
  // `origin` (LinkBase::vouchedOrigin) is not empty.
  static json::Value createdJSON(const CreatedCan& created, std::string_view origin);

 private:
  // The can a deletion request names when its token matches; none once a refusal is answered.
  std::optional<CanRow> canForDeletion(http::ResponseWriter& w, const http::Request& r,
                                       std::string_view route);
  // Drops the kept answer forms of the items of `can` (read before it is deleted): nothing would
  // find them again, but they would hold memory until they aged out.
  std::vector<PasteRow> itemsToForget(const CanRow& can);
  void forget(const std::vector<PasteRow>& items);

  Store& store_;
  const Services cfg_;
};

}  // namespace vorlane
