// The base URL setting and the links built from requests: what an operator may configure, and
// which request headers are believed from which peers.
#include "http/base_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorlane::http {
namespace {

TEST(BaseUrl, ParsesAndNormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://paste.example.org", "https://paste.example.org"},
      {"https://paste.example.org/", "https://paste.example.org"},
      {"HTTP://Paste.Example.ORG:8080//", "http://paste.example.org:8080"},
      {"https://example.org/paste/", "https://example.org/paste"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"paste.example.org", nullptr},
      {"ftp://paste.example.org", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://example.org?x=1", nullptr},
      {"https://example.org/#top", nullptr},
      {"https://user@example.org", nullptr},
      {"https://example.org:0", nullptr},
      {"https://example.org:99999", nullptr},
      {"https://exa mple.org", nullptr},
      {"https://example.org/a b", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = parseBaseUrl(c.in);
    if (c.want == nullptr) {
      // value_or prints a wrongly accepted result and stays valid when the result holds an error.
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    } else {
      // Dereferencing a result without a value is undefined, so a failure here ends the test
      // instead of going on to the comparison.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(LinkBase, OriginFromSettingHostAndTrustedProxies) {
  auto trusted = TrustedProxies::parse("10.0.0.0/8");
  ASSERT_TRUE(trusted);
  const LinkBase fromHost("", *trusted, "");
  const LinkBase withFallback("", *trusted, "127.0.0.1:8080");
  const LinkBase configured("https://paste.example.org", *trusted, "127.0.0.1:8080");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    const LinkBase* links;
    const char* peer;
    Fields headers;
    const char* want;
  };
  const Fields forwarded = {{"Host", "internal:8080"},
                            {"X-Forwarded-Proto", "https"},
                            {"X-Forwarded-Host", "paste.example.net"}};
  const Case cases[] = {
      {"setting wins over everything", &configured, "10.1.1.1:4000", forwarded,
       "https://paste.example.org"},
      {"host only",
       &fromHost,
       "192.0.2.1:4000",
       {{"Host", "Paste.Example.net:8443"}},
       "http://paste.example.net:8443"},
      {"ipv6 host", &fromHost, "192.0.2.1:4000", {{"Host", "[::1]:8080"}}, "http://[::1]:8080"},
      {"trusted proxy forwards proto and host", &fromHost, "10.1.1.1:4000", forwarded,
       "https://paste.example.net"},
      // The proxy appends to what the client sent: only the right-most element is its own.
      {"trusted proxy, last of each list",
       &fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"},
        {"X-Forwarded-Proto", "http, HTTPS"},
        {"X-Forwarded-Host", "evil.example, paste.example.net "}},
       "https://paste.example.net"},
      {"trusted proxy, last line of a repeated field",
       &fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "evil.example"},
        {"X-Forwarded-Host", "a.example,paste.example.net"}},
       "https://paste.example.net"},
      {"trusted proxy, client's sane host before a hostile right-most one",
       &fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"}, {"X-Forwarded-Host", "evil.example, bad/host"}},
       "http://internal"},
      {"trusted proxy, hostile forwarded host falls back to Host",
       &fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"},
        {"X-Forwarded-Host", "evil.example/x"},
        {"X-Forwarded-Proto", "gopher"}},
       "http://internal"},
      {"untrusted peer's forwarded headers are ignored", &fromHost, "192.0.2.1:4000", forwarded,
       "http://internal:8080"},
      {"untrusted ipv6 peer", &fromHost, "[2001:db8::1]:4000", forwarded, "http://internal:8080"},
      {"no host: relative", &fromHost, "192.0.2.1:4000", {}, ""},
      {"no host: the listen address", &withFallback, "192.0.2.1:4000", {}, "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    Request r;
    r.remoteAddr = c.peer;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    EXPECT_EQ(c.links->origin(r), c.want) << c.what;
  }
}

// A JSON answer's absolute links: from the setting, or from what a trusted proxy forwarded, never
// from the client's own Host or the listen address.
TEST(LinkBase, VouchedOriginOnlyFromTheSettingOrATrustedProxy) {
  auto trusted = TrustedProxies::parse("10.0.0.0/8");
  ASSERT_TRUE(trusted);
  const LinkBase fromHost("", *trusted, "127.0.0.1:8080");
  const LinkBase configured("https://paste.example.org", *trusted, "");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const LinkBase* links;
    const char* peer;
    Fields headers;
    const char* want;
  } cases[] = {
      {&configured, "192.0.2.1:4000", {{"Host", "evil.example"}}, "https://paste.example.org"},
      {&configured, "192.0.2.1:4000", {}, "https://paste.example.org"},
      {&fromHost, "192.0.2.1:4000", {{"Host", "paste.example.net"}}, ""},
      {&fromHost, "192.0.2.1:4000", {}, ""},
      {&fromHost,
       "192.0.2.1:4000",
       {{"Host", "a.example"}, {"X-Forwarded-Host", "paste.example.net"}},
       ""},
      {&fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"}, {"X-Forwarded-Host", "paste.example.net"}},
       "http://paste.example.net"},
      {&fromHost,
       "10.1.1.1:4000",
       {{"Host", "paste.example.net"}, {"X-Forwarded-Proto", "https"}},
       "https://paste.example.net"},
      {&fromHost, "10.1.1.1:4000", {{"Host", "internal"}}, ""},
      {&fromHost,
       "10.1.1.1:4000",
       {{"Host", "internal"}, {"X-Forwarded-Host", "bad/host"}, {"X-Forwarded-Proto", "gopher"}},
       ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.peer;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    EXPECT_EQ(c.links->vouchedOrigin(r), c.want) << c.peer << " " << c.headers.size();
  }
}

TEST(LinkBase, HostileHostsNeverReachALink) {
  // With neither a setting nor a fallback, a refused Host leaves origin only the empty string to
  // return, so one comparison serves every row.
  const LinkBase links("", {}, "");
  // The rows break different rules: "[::1" lacks its closing bracket, ":8080" has an empty host,
  // "-evil" starts with a hyphen, and the row with line breaks would otherwise add a header of its
  // own to an answer.
  for (const char* host : {"evil.example/path", "a b", "evil\"x", "user@evil.example",
                           "evil.example:80:80", "evil.example:0", "evil.example:abc", "[::1",
                           "[zz::1]", ":8080", "-evil", "evil.example\r\nX: y", "<script>"}) {
    Request r;
    r.remoteAddr = "192.0.2.1:4000";
    r.headers.add("Host", host);
    EXPECT_EQ(links.origin(r), "") << host;
  }
  Request tooLong;
  // Each character is allowed in a host name, so only the limit of 255 bytes can refuse this one.
  tooLong.headers.add("Host", std::string(300, 'a'));
  EXPECT_EQ(links.origin(tooLong), "");
}

TEST(LinkBase, ListenAuthorityOnlyForAddressesClientsCanUse) {
  EXPECT_EQ(listenAuthority("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(listenAuthority("::1", 8080), "[::1]:8080");
  // An empty authority passed to LinkBase as its fallback keeps links relative when a request
  // names no usable host.
  EXPECT_EQ(listenAuthority("", 8080), "");
  EXPECT_EQ(listenAuthority("0.0.0.0", 8080), "");
  EXPECT_EQ(listenAuthority("::", 8080), "");
  EXPECT_EQ(listenAuthority("127.0.0.1", 0), "");
}

}  // namespace
}  // namespace vorlane::http
