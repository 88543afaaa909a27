// The paste endpoints: create, JSON read, raw read, soft and hard delete, and the public listing.
//
// One instance exists, built at start and only read afterwards; handlers run on any number of
// threads at once, and the store, the limiter and the listing cache they use synchronise
// themselves.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "api/listing_cache.h"
#include "http/request.h"
#include "http/response.h"
#include "json/writer.h"
#include "service/creation.h"
#include "service/services.h"
#include "storage/store.h"

namespace vorlane {

class PasteHandlers {
 public:
  explicit PasteHandlers(Services s)
      : store_(s.store), cfg_(s), listing_(std::make_shared<ListingCache>()) {
    store_.setListingObserver(listing_);
  }

  // Each answers one request as its route describes; failures are answered, never returned.
  void handleCreatePaste(http::ResponseWriter& w, http::Request& r);
  void handleGetPaste(http::ResponseWriter& w, http::Request& r);
  void handleDeletePaste(http::ResponseWriter& w, http::Request& r);
  void handleRedeemDeletion(http::ResponseWriter& w, http::Request& r);
  void handleListPublic(http::ResponseWriter& w, http::Request& r);
  void handleRaw(http::ResponseWriter& w, http::Request& r);

  // The creation every front shares once it has a record: the creation checks (checkPaste: the
  // content must hold more than white space and fit MaxTextBytes, then the record's fields), then
  // the store inserts it; a record that names no visibility takes the server's default
  // (Services::DefaultVisibility). Success: the completed
  // record (ID, DeletionToken, CreatedAt, ExpiresAt). Failure: the refusal the JSON create has
  // always answered; a failed store call is not yet logged (the front's writer does that).
  // `key`: the API key the create presented (ApiKeys::admit), whose quota it is charged to.
  // `creator`: the keyed hash of the creator's network to keep with the paste.
  std::expected<Paste, CreateRefusal> createPaste(Paste p, const ApiKeyRow* key = nullptr,
                                                  std::optional<std::string> creator = {});
  // "content exceeds max N bytes".
  std::string tooLarge() const;
  // The JSON create's answer for a completed record: the links relative, and beside each
  // ("link", "raw_link", "api_link") the absolute one when `origin` (LinkBase::vouchedOrigin) is
  // not empty. Its rate_limit reports `create`, the creation bucket.
  static json::Value createdJSON(const Paste& created, std::string_view origin,
                                 const RatePolicy& create);

 private:
  Store& store_;
  const Services cfg_;
  std::shared_ptr<ListingCache> listing_;  // rendered listing pages
};

}  // namespace vorlane
