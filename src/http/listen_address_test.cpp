/*
 * Checks the split into host and port, the port limits and the exact error texts, then the
 * replacing of a port.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

TEST(ParseListenAddress, AcceptsPortsUpTo65535AndNamesWhatIsWrong) {
  struct Case {
    const char* addr;
    const char* host;
    int port;  // -1: refused with `error`
    const char* error;
  } cases[] = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:1", "127.0.0.1", 1, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"127.0.0.1:", "127.0.0.1", 0, ""},  // empty port: any free port, as before
      {":http", "", 80, ""},
      {"127.0.0.1:65536", "", -1,
       "listen tcp 127.0.0.1:65536: invalid port \"65536\" (use 1 to 65535, or 0 for any free "
       "port)"},
      {":99999", "", -1,
       "listen tcp :99999: invalid port \"99999\" (use 1 to 65535, or 0 for any free port)"},
      {":99999999999999999999999", "", -1,
       "listen tcp :99999999999999999999999: invalid port \"99999999999999999999999\" (use 1 to "
       "65535, or 0 for any free port)"},
      {":-1", "", -1,
       "listen tcp :-1: invalid port \"-1\" (use 1 to 65535, or 0 for any free port)"},
      {":abc", "", -1, "listen tcp :abc: unknown port \"abc\""},
      {"nonsense", "", -1, "listen tcp: address nonsense: missing port in address"},
  };
  for (const auto& c : cases) {
    // The ":http" row needs a services database that lists http as 80 for tcp, and the ":abc" row
    // one that has no such name.
    auto r = parseListenAddress(c.addr);
    if (c.port < 0) {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error(), c.error);
      // Refused rows stop here, because the checks below read a value that an error result does
      // not hold.
      continue;
    }
    // An assertion that ends the test, since going on would dereference a result without a value.
    ASSERT_TRUE(r.has_value()) << c.addr << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.addr;
    EXPECT_EQ(r->port, c.port) << c.addr;
  }
}

TEST(WithPort, ReplacesThePortOnly) {
  EXPECT_EQ(withPort("127.0.0.1:0", 43012), "127.0.0.1:43012");
  EXPECT_EQ(withPort(":0", 43012), ":43012");
  // The brackets stay, unlike in the parsed host, and an empty port is replaced just as a number
  // is.
  EXPECT_EQ(withPort("[::1]:", 80), "[::1]:80");
}

}  // namespace
}  // namespace vorlane::http
