#include "service/creator_network.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(CreatorNetwork, NamesTheSlash24OrSlash64ItIsKeptUnder) {
  struct Case {
    std::string_view text;
    std::optional<std::string> network;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.0/24"},
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"203.0.113.9/32", "203.0.113.0/24"},
      {"::ffff:203.0.113.7", "203.0.113.0/24"},  // an IPv4-mapped address is its IPv4 one
      {"2001:db8:1:2:3:4:5:6", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:2::9]", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:2::]/64", "[2001:db8:1:2::]/64"},  // the limiter's key of an IPv6 client
      {"2001:db8:1:2:ffff::/80", "[2001:db8:1:2::]/64"},
      {"::1", "[::]/64"},
      // Wider than one network, or no network at all.
      {"203.0.0.0/16", std::nullopt},
      {"2001:db8::/48", std::nullopt},
      {"203.0.113.7/33", std::nullopt},
      {"203.0.113.7/x", std::nullopt},
      {"aB3xY9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(creatorNetwork(c.text), c.network) << c.text;
}

}  // namespace
}  // namespace vorlane
