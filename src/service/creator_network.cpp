#include "service/creator_network.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "http/client_address.h"
#include "storage/moderation.h"
#include "storage/random.h"
#include "text/hex.h"

namespace vorlane {

std::optional<std::string> creatorNetwork(std::string_view text) {
  std::optional<int> prefix;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    int n = -1;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    prefix = n;
    text = text.substr(0, slash);
  }
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  auto a = http::parseIpAddress(text);
  if (!a) return std::nullopt;
  http::IpAddress n = http::limitNetwork(*a);
  const int bits = n.v6 ? 64 : 24;
  if (prefix && (*prefix < bits || *prefix > (n.v6 ? 128 : 32))) return std::nullopt;
  if (n.v6) {
    std::fill(n.bytes.begin() + 8, n.bytes.end(), 0);
  } else {
    std::fill(n.bytes.begin() + 3, n.bytes.end(), 0);
  }
  return http::formatClientHost(n) + (n.v6 ? "/64" : "/24");
}

std::expected<std::unique_ptr<CreatorNetworks>, Error> CreatorNetworks::open(Store& store,
                                                                             const Clock& clock) {
  std::array<unsigned char, 32> fresh{};
  if (auto r = fillRandom(fresh); !r) return std::unexpected(r.error());
  auto key = moderation::keptSetting(store, moderation::kCreatorKeySetting, text::hexLower(fresh));
  if (!key) return std::unexpected(key.error());
  return std::unique_ptr<CreatorNetworks>(new CreatorNetworks(store, clock, std::move(*key)));
}

std::string CreatorNetworks::hash(std::string_view network) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(network.data()), network.size(), mac, &len);
  return text::hexLower({mac, len});
}

std::optional<std::string> CreatorNetworks::ofClient(std::string_view clientKey) const {
  auto network = creatorNetwork(clientKey);
  if (!network) return std::nullopt;
  return hash(*network);
}

bool CreatorNetworks::banned(std::string_view hashed) {
  MutexLock lock(mu_);
  const Clock::Monotonic now = clock_.monotonic();
  if (!readAt_ || now - *readAt_ >= std::chrono::seconds(1)) {
    readAt_ = now;
    if (auto read = moderation::bans(store_, clock_.unixSeconds())) {
      banned_.clear();
      for (const moderation::Ban& b : *read) banned_.insert(b.Network);
    } else {
      failed_.report("storage failure: reading bans: " + read.error().message);
    }
  }
  return banned_.contains(std::string(hashed));
}

std::expected<std::optional<std::string>, CreateRefusal> creatorOf(CreatorNetworks* creators,
                                                                   const limiter& limits,
                                                                   const http::Request& r) {
  if (creators == nullptr) return std::nullopt;
  auto hashed = creators->ofClient(limits.clientAddress(r));
  if (hashed && creators->banned(*hashed)) {
    return std::unexpected(CreateRefusal{
        403, "creating is not allowed from your network", CreateRefusal::Cause::kBanned, {}});
  }
  return hashed;
}

}  // namespace vorlane
