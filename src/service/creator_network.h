// Creators' networks: the network a creating client is grouped under (an IPv4 address by its /24,
// an IPv6 address by its /64, the client taken as the limiter takes it behind trusted proxies),
// kept only as an HMAC-SHA-256 under the instance's creator key, which the database keeps
// (storage/moderation), so that abuse can be grouped and its network banned without keeping any
// address; and the bans of such networks, which every process reads again within a second.
//
// Synchronisation: the key is fixed at construction; the bans held sit under one mutex, and
// their reading from the store runs under it at most once a second, so a process's creates wait
// for one small read at most that often. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "http/request.h"
#include "service/creation.h"
#include "service/rate_limit.h"
#include "storage/store.h"

namespace vorlane {

// The network `text` names, as it is hashed: "203.0.113.0/24" or "[2001:db8:1:2::]/64". `text`
// is an address ("203.0.113.7", "2001:db8::1", bracketed or not), a network of at least those
// prefixes ("203.0.113.0/24", "2001:db8::/64", host bits ignored), or the limiter's key of a
// client. None for anything else, and for a shorter prefix, which would name several networks.
std::optional<std::string> creatorNetwork(std::string_view text);

class CreatorNetworks {
 public:
  // The instance's creator key from `store` (drawn and kept there by the first process), and the
  // bans read from `store` with the time read from `clock`; both must outlive this object.
  // Fails when the store cannot keep the key or the random source fails.
  static std::expected<std::unique_ptr<CreatorNetworks>, Error> open(Store& store,
                                                                     const Clock& clock);

  // The keyed hash of `network` (creatorNetwork's form), as 64 hexadecimal digits.
  std::string hash(std::string_view network) const;
  // The keyed hash of the network of the client whose limiter key is `clientKey`; none when it
  // is not an address.
  std::optional<std::string> ofClient(std::string_view clientKey) const;
  // Whether creates from the network with keyed hash `hashed` are banned now; the bans are read
  // again when those held were read a second ago or more. A failed read keeps the bans held and
  // is logged, throttled.
  bool banned(std::string_view hashed) EXCLUDES(mu_);

 private:
  CreatorNetworks(Store& store, const Clock& clock, std::string key)
      : store_(store), clock_(clock), key_(std::move(key)) {}

  Store& store_;
  const Clock& clock_;
  const std::string key_;  // 32 bytes
  Mutex mu_;
  std::unordered_set<std::string> banned_ GUARDED_BY(mu_);
  std::optional<Clock::Monotonic> readAt_ GUARDED_BY(mu_);
  ThrottledLog failed_{std::chrono::minutes(1)};
};

// The keyed hash of the network of the client behind the create `r` (as `limits` takes the
// client), to store with what it creates; none when `creators` is null or the client is no
// address. Refused with 403 when that network is banned.
std::expected<std::optional<std::string>, CreateRefusal> creatorOf(CreatorNetworks* creators,
                                                                   const limiter& limits,
                                                                   const http::Request& r);

}  // namespace vorlane
