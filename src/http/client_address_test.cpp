#include "http/client_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorlane::http {
namespace {

TrustedProxies trust(std::string_view list) {
  auto t = TrustedProxies::parse(list);
  EXPECT_TRUE(t.has_value()) << list;
  return t ? *t : TrustedProxies{};
}

TEST(ClientAddress, WalksForwardedForOnlyFromTrustedPeers) {
  struct Case {
    const char* trusted;
    const char* remote;
    std::vector<const char*> xff;  // one entry per X-Forwarded-For header
    const char* want;
  } cases[] = {
      // Nothing trusted: the peer's host, the header never read.
      {"", "10.0.0.1:5000", {"1.2.3.4"}, "10.0.0.1"},
      {"", "[::1]:5000", {"1.2.3.4"}, "[::1]"},
      {"", "noport", {}, "noport"},
      // The peer is not trusted: the header is ignored.
      {"10.0.0.0/8", "192.0.2.9:5000", {"1.2.3.4"}, "192.0.2.9"},
      // Trusted peer without the header: the peer.
      {"10.0.0.0/8", "10.0.0.1:5000", {}, "10.0.0.1"},
      // One value; many values, right-most untrusted wins, forged left entries unread.
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4"}, "1.2.3.4"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"6.6.6.6, 1.2.3.4"}, "1.2.3.4"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"6.6.6.6,1.2.3.4, 10.9.9.9 ,10.0.0.2"}, "1.2.3.4"},
      // Several headers read as one list, in order.
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4", "10.0.0.2"}, "1.2.3.4"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"6.6.6.6", "1.2.3.4, 10.0.0.2"}, "1.2.3.4"},
      // Empty list elements are ignored, as in any HTTP list.
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4,, ", ""}, "1.2.3.4"},
      // Every hop trusted: the left-most one, the farthest the trusted chain reaches.
      {"10.0.0.0/8", "10.0.0.1:5000", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      // A malformed entry stops the walk at the last trusted address passed, never the garbage.
      {"10.0.0.0/8", "10.0.0.1:5000", {"garbage"}, "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4, garbage, 10.0.0.7"}, "10.0.0.7"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"unknown"}, "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4:abc"}, "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3"}, "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"[10.0.0.9]"}, "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"fe80::1%eth0"}, "10.0.0.1"},
      // Ports on hops are dropped.
      {"10.0.0.0/8", "10.0.0.1:5000", {"1.2.3.4:8443"}, "1.2.3.4"},
      {"10.0.0.0/8", "10.0.0.1:5000", {"[2001:db8::5]:443"}, "[2001:db8::5]"},
      // IPv6 keeps the bracketed, canonical form of peer keys.
      {"::1", "[::1]:5000", {"2001:DB8:0:0::5"}, "[2001:db8::5]"},
      {"::1", "[::1]:5000", {"[2001:db8::5]"}, "[2001:db8::5]"},
      // IPv4-mapped hops read as IPv4 and match IPv4 ranges.
      {"::1", "[::1]:5000", {"::ffff:1.2.3.4"}, "1.2.3.4"},
      {"::1", "[::1]:5000", {"[::ffff:1.2.3.4]:80"}, "1.2.3.4"},
      {"10.0.0.0/8, ::1", "[::1]:5000", {"1.2.3.4, ::ffff:10.0.0.3"}, "1.2.3.4"},
      {"::ffff:10.0.0.0/104", "10.0.0.1:5000", {"1.2.3.4"}, "1.2.3.4"},
      // Range edges.
      {"0.0.0.0/0", "203.0.113.1:1", {"10.0.0.1, 198.51.100.1"}, "10.0.0.1"},
      {"::/0", "[2001:db8::1]:1", {"1.2.3.4, 2001:db8::9"}, "1.2.3.4"},
      {"::/0", "10.0.0.1:1", {"1.2.3.4"}, "10.0.0.1"},  // an IPv6 /0 holds no IPv4 address
      {"10.0.0.1/32", "10.0.0.1:1", {"1.2.3.4, 10.0.0.2"}, "10.0.0.2"},
      {"10.0.0.1/32", "10.0.0.2:1", {"1.2.3.4"}, "10.0.0.2"},
      {"2001:db8::1/128", "[2001:db8::1]:1", {"1.2.3.4, 2001:db8::2"}, "[2001:db8::2]"},
      {"192.168.0.0/23", "192.168.1.255:1", {"1.2.3.4, 192.168.2.0"}, "192.168.2.0"},
      {"10.9.8.7/8", "10.1.2.3:1", {"1.2.3.4"}, "1.2.3.4"},  // host bits ignored
  };
  for (const auto& c : cases) {
    Headers h;
    for (const char* v : c.xff) h.add("X-Forwarded-For", v);
    EXPECT_EQ(clientAddress(c.remote, h, trust(c.trusted)), c.want)
        << "trusted=" << c.trusted << " remote=" << c.remote
        << " xff=" << (c.xff.empty() ? "" : c.xff.back());
  }
}

TEST(LimitKey, IPv6ByItsSlash64AndEverythingElseAsItIs) {
  struct Case {
    const char* client;
    const char* want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[2001:db8:1:2:3:4:5:6]", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:2::]", "[2001:db8:1:2::]/64"},
      {"[::1]", "[::]/64"},
      {"[fe80::1]", "[fe80::]/64"},
      {"[::ffff:192.0.2.7]", "192.0.2.7"},
      {"[not an address]", "[not an address]"},
      {"noport", "noport"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(limitKey(c.client), c.want) << c.client;
  // The peers the connection cap counts: the same networks.
  auto net = [](const char* text) { return limitNetwork(*parseIpAddress(text)); };
  EXPECT_EQ(net("2001:db8:1:2::1"), net("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(net("2001:db8:1:2::1"), net("2001:db8:1:3::1"));
  EXPECT_NE(net("10.0.0.1"), net("10.0.0.2"));
  IpAddress mapped{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}};
  EXPECT_EQ(limitNetwork(mapped), net("10.0.0.1"));
}

TEST(TrustedProxies, ParsesListsAndNamesTheBadEntry) {
  auto t = TrustedProxies::parse(" 127.0.0.1,10.0.0.0/8\tfd00::/8 ,, ");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->contains(*parseIpAddress("127.0.0.1")));
  EXPECT_TRUE(t->contains(*parseIpAddress("10.255.255.255")));
  EXPECT_TRUE(t->contains(*parseIpAddress("fdff::1")));
  EXPECT_FALSE(t->contains(*parseIpAddress("127.0.0.2")));
  EXPECT_FALSE(t->contains(*parseIpAddress("11.0.0.0")));
  EXPECT_FALSE(t->contains(*parseIpAddress("fe00::1")));
  EXPECT_TRUE(TrustedProxies::parse("")->empty());

  struct Case {
    const char* list;
    const char* error;
  } bad[] = {
      {"10.0.0.1, 10.0.0.300", "\"10.0.0.300\": not an IP address or CIDR range"},
      {"localhost", "\"localhost\": not an IP address or CIDR range"},
      {"[::1]", "\"[::1]\": not an IP address or CIDR range"},
      {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix length is larger than 32"},
      {"::/129", "\"::/129\": the prefix length is larger than 128"},
      {"10.0.0.0/", "\"10.0.0.0/\": the prefix length is not a number"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\": the prefix length is not a number"},
      {"::ffff:10.0.0.0/64",
       "\"::ffff:10.0.0.0/64\": an IPv4-mapped range needs a prefix length of 96 or more"},
  };
  for (const auto& c : bad) {
    auto r = TrustedProxies::parse(c.list);
    ASSERT_FALSE(r.has_value()) << c.list;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace vorlane::http
