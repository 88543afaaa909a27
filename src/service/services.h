// What every handler group is given at start: the store, the limiter, the clock, the size
// settings that bound what a request may carry, where absolute links begin, and the cache of
// large contents that reads share. Handlers reach the
// world only through these, so that tests build them over a store of their own, a fresh limiter and
// a FakeClock.
//
// Built once on the main thread and only read afterwards; the referenced objects synchronise
// themselves and outlive every handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "http/base_url.h"
#include "service/api_keys.h"
#include "service/content_cache.h"
#include "service/creation_checks.h"
#include "service/rate_limit.h"
#include "service/space_limit.h"
#include "storage/store.h"

namespace vorlane {

class CreatorNetworks;
class TakedownList;

struct Services {
  Store& store;
  limiter& limits;
  const Clock& clock;    // the store's own clock, so expiry checks agree with stored times
  int64_t MaxTextBytes;  // largest paste content in bytes
  // Largest can item in bytes, and the memory budget of an upload's text fields (its files stay
  // in the spooled body).
  int64_t MaxItemBytes;
  // The configured base URL, or the request's Host as the trusted proxies vouch for it.
  const http::LinkBase& links;
  // The shared forms of large contents that the reads answer from; null: each answer copies.
  ContentCache* contents = nullptr;
  // The visibility of a paste or can whose creation names none: "public" or "unlisted" (a
  // literal).
  std::string_view DefaultVisibility = "public";
  // Whether the public pastes are listed: false answers the listing 404 and leaves the history
  // page without its public list.
  bool PublicListing = true;
  // Who may create, the API keys and their limits; null: anyone, and a key presented is ignored
  // (handler tests).
  ApiKeys* keys = nullptr;
  // How long creations are kept (VORLANE_MAX_EXPIRY and its companions); default: as asked.
  ExpiryPolicy expiry = {};
  // The bound on the database's size; null: none. Creates are refused 507 while it is full.
  SpaceLimit* space = nullptr;
  // The creators' networks kept with each create and the bans refusing them; null: none kept.
  CreatorNetworks* creators = nullptr;
  // What operators took down and the contents they blocked; null: nothing is.
  TakedownList* takedowns = nullptr;
};

}  // namespace vorlane
