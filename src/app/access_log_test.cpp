/*
 * Checks the access log at two levels: the text functions, by comparing whole lines byte for byte,
 * and the running `AccessLog`, by pointing it at a pipe and reading back what its writer thread
 * wrote. `record` and `exchangeOf` build the input for the two levels, and `kIds` fixes the id
 * prefix so that expected text can be spelled out. The pipe tests depend on order: `drain` needs a
 * non-blocking read end, and the descriptors are closed only after the writer is done.
 */
#include "app/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <thread>

namespace vorlane {
namespace {

using namespace std::chrono_literals;

std::string redacted(std::string_view target) {
  std::string scratch;
  return std::string(redactTarget(target, scratch));
}

// Each case compares the whole target, so a changed name or separator fails as well as a leaked
// value. `p%61ssword` decodes to `password` and is redacted although the name stays undecoded in
// the output; in `pa%ssword` the `%` starts no valid escape, so the name matches nothing.
TEST(RedactTarget, HidesSecretValuesOnly) {
  struct Case {
    std::string_view target, want;
  } cases[] = {
      {"/api/pastes/abc", "/api/pastes/abc"},
      {"/api/pastes/abc?", "/api/pastes/abc?"},
      {"/a?password=hunter2", "/a?password=REDACTED"},
      {"/a?PassWord=x&title=t", "/a?PassWord=REDACTED&title=t"},
      {"/a?lang=go&title=secretive", "/a?lang=go&title=secretive"},
      {"/a?token=1&token=2", "/a?token=REDACTED&token=REDACTED"},
      {"/a?password=&token", "/a?password=&token"},
      {"/a?p%61ssword=x", "/a?p%61ssword=REDACTED"},
      {"/a?api%5Fkey=x;sig=y", "/a?api%5Fkey=REDACTED;sig=REDACTED"},
      {"/a?my+secret=x", "/a?my+secret=REDACTED"},
      {"/a?x_access_token=x&user_password_hash=y",
       "/a?x_access_token=REDACTED&user_password_hash=REDACTED"},
      {"/a?pass=1&pwd=2&passwd=3&key=4&apikey=5&auth=6&signature=7&secret=8",
       "/a?pass=REDACTED&pwd=REDACTED&passwd=REDACTED&key=REDACTED&apikey=REDACTED&auth=REDACTED&"
       "signature=REDACTED&secret=REDACTED"},
      // Names that merely resemble secret ones.
      {"/a?monkey=1&keys=2&author=3&sign=4&passage=5&pa%ssword=6",
       "/a?monkey=1&keys=2&author=3&sign=4&passage=5&pa%ssword=6"},
      // The value runs to the next separator; '=' inside it is part of it.
      {"/a?token=a=b&x=1", "/a?token=REDACTED&x=1"},
      {"/a?token=x&", "/a?token=REDACTED&"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted(c.target), c.want) << c.target;
}

TEST(RedactTarget, ReturnsTheTargetItselfWhenNothingIsHidden) {
  std::string scratch = "untouched";
  std::string_view t = "/a?lang=go";
  EXPECT_EQ(redactTarget(t, scratch).data(), t.data());
  EXPECT_EQ(scratch, "untouched");
}

// The views in the result point at the caller's text, which must outlive it. The expected lines
// follow from these numbers: 812345 ns prints as 0.812 ms and id 26 as hex 1a.
AccessRecord record(std::string_view method, std::string_view target) {
  AccessRecord r;
  r.time = std::chrono::system_clock::time_point(1'797'795'001'123ms);  // 2026-12-20T19:30:01.123Z
  r.client = "127.0.0.1";
  r.method = method;
  r.target = target;
  r.status = 200;
  r.bytes = 312;
  r.duration = 812'345ns;
  r.id = 26;
  return r;
}

const RequestIdFormat kIds(0x5f3a9c01d2e4);

std::string plainLine(const AccessRecord& r) {
  std::string out;
  appendAccessLine(out, AccessLogFormat::kPlain, r, kIds);
  return out;
}

std::string jsonLine(const AccessRecord& r) {
  std::string out;
  appendAccessLine(out, AccessLogFormat::kJson, r, kIds);
  return out;
}

TEST(AccessLine, PlainAndJsonForms) {
  auto r = record("GET", "/api/pastes/abc?password=hunter2");
  EXPECT_EQ(plainLine(r),
            "2026-12-20T19:30:01.123Z 127.0.0.1 GET /api/pastes/abc?password=REDACTED 200 312B "
            "0.812ms id=5f3a9c01d2e4-1a\n");
  EXPECT_EQ(jsonLine(r),
            "{\"time\":\"2026-12-20T19:30:01.123Z\",\"client\":\"127.0.0.1\",\"method\":\"GET\","
            "\"path\":\"/api/pastes/abc?password=REDACTED\",\"status\":200,\"bytes\":312,"
            "\"duration_ms\":0.812,\"id\":\"5f3a9c01d2e4-1a\",\"complete\":true}\n");
  // A request the connection refused before its line parsed, and an answer cut off.
  r = record("", "");
  // Status 0 stands for no answer; the empty method and target each print as `-`, so a plain line
  // keeps its number of fields.
  r.status = 0;
  r.complete = false;
  EXPECT_EQ(plainLine(r),
            "2026-12-20T19:30:01.123Z 127.0.0.1 - - 0 312B 0.812ms id=5f3a9c01d2e4-1a "
            "incomplete\n");
}

// A doubled backslash keeps a path that really contains the characters `\x0a` apart from an
// escaped line feed. Invalid UTF-8, such as `\xff` or the `\xc3` before `(`, is escaped byte by
// byte, whereas U+0085, U+2028 and U+202E are valid characters and are escaped by code point.
TEST(AccessLine, HostileTextCannotBreakOrForgeALine) {
  struct Case {
    std::string_view target, plainPath;
  } cases[] = {
      {"/a\nGET /forged 200", "/a\\x0aGET\\x20/forged\\x20200"},
      {"/a\r\x1b[2J\x7f", "/a\\x0d\\x1b[2J\\x7f"},
      {"/a\\x0a", "/a\\\\x0a"},
      {"/bad\xff\xc3(", "/bad\\xff\\xc3("},
      {"/\xc2\x85/\xe2\x80\xa8/\xe2\x80\xae", "/\\u{0085}/\\u{2028}/\\u{202e}"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto r = record("G\tET", c.target);
    std::string plain = plainLine(r);
    EXPECT_EQ(plain, "2026-12-20T19:30:01.123Z 127.0.0.1 G\\x09ET " + std::string(c.plainPath) +
                         " 200 312B 0.812ms id=5f3a9c01d2e4-1a\n");
    std::string json = jsonLine(r);
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    boost::system::error_code ec;
    // The parser refuses invalid UTF-8 by default, so this also shows that the bytes `\xff` and
    // `\xc3` did not reach the JSON line raw.
    auto v = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << json;
    EXPECT_EQ(v.at("method").as_string(), "G\tET");
  }
}

TEST(AccessLine, LongTextIsCutAndMarked) {
  // 2000 bytes of a two-byte character: the cut never splits one.
  std::string path = "/";
  for (int i = 0; i < 1000; ++i) path += "\xc3\xa9";
  std::string method(100, 'M');
  auto r = record(method, path);
  std::string plain = plainLine(r);
  EXPECT_NE(plain.find(" " + std::string(kMaxMethodBytes, 'M') + " /"), std::string::npos);
  EXPECT_TRUE(plain.ends_with(" cut=method,path\n")) << plain.substr(plain.size() - 40);
  EXPECT_EQ(plain.find("\\x"), std::string::npos);

  auto v = boost::json::parse(jsonLine(r));
  // After the one-byte slash, characters start at odd offsets. The one at 1023 also needs byte
  // 1024, which is past the limit, so the cut falls back to 1023 bytes.
  EXPECT_EQ(v.at("path").as_string().size(), kMaxPathBytes - 1);
  EXPECT_EQ(v.at("cut"), boost::json::parse(R"(["method","path"])"));
  r = record("GET", "/short");
  EXPECT_FALSE(boost::json::parse(jsonLine(r)).as_object().contains("cut"));
}

TEST(RequestIdFormat, PrefixedHexCounter) {
  EXPECT_EQ(kIds.format(1), "5f3a9c01d2e4-1");
  // Only the low 48 bits of the prefix count, padded with zeros to twelve digits; the request
  // number is not padded and may take all sixteen.
  EXPECT_EQ(RequestIdFormat(0xffff000000000abc).format(0xffffffffffffffff),
            "000000000abc-ffffffffffffffff");
  EXPECT_EQ(formatRequestId(7), processRequestIds().format(7));
  EXPECT_TRUE(formatRequestId(7).ends_with("-7"));
}

TEST(AccessLogSettings, ReadsTheTwoVariables) {
  EXPECT_EQ(parseAccessLogSettings("", "").value(), AccessLogFormat::kPlain);
  EXPECT_EQ(parseAccessLogSettings("ON", "JSON").value(), AccessLogFormat::kJson);
  EXPECT_EQ(parseAccessLogSettings("off", "json").value(), std::nullopt);
  auto bad = parseAccessLogSettings("on", "xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "VORLANE_LOG_FORMAT: \"xml\" is neither plain nor json");
  bad = parseAccessLogSettings("no", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "VORLANE_ACCESS_LOG: \"no\" is neither on nor off");
}

// Everything readable from `fd` until it has stayed empty for a while.
std::string drain(int fd, std::chrono::milliseconds quiet = 300ms) {
  std::string out;
  char buf[65536];
  auto lastData = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastData < quiet) {
    // The descriptor must be non-blocking, or an empty pipe would hold the loop here past the
    // quiet period. Would-block, an error and end of file all count as silence.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      lastData = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return out;
}

http::Exchange exchangeOf(uint64_t id, std::string_view target) {
  http::Exchange e;
  e.id = id;
  e.method = "GET";
  e.target = target;
  e.status = 200;
  e.remoteAddr = "127.0.0.1:5555";
  e.complete = true;
  return e;
}

TEST(AccessLog, FullBufferDropsCountsAndReportsOnceOutputFlows) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  // The writer's end blocks; the pipe holds 64 KiB, the log's buffer 4 KiB.
  fcntl(p[1], F_SETFL, 0);
  AccessLogOptions o;
  o.fd = p[1];
  o.bufferBytes = 4096;
  o.flushBytes = 1024;
  o.flushInterval = 10ms;
  AccessLog log(http::TrustedProxies(), kIds, o);
  const std::string target = "/" + std::string(100, 'x');
  // Nobody reads while these lines are queued. The pipe plus the shared buffer and its equal in
  // the writer take about 72 KiB, so some lines must be dropped.
  constexpr int kLines = 2000;  // about 300 KiB of lines
  for (int i = 1; i <= kLines; ++i) {
    log.ended(exchangeOf(i, target));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  uint64_t dropped = log.droppedTotal();
  EXPECT_GT(dropped, 0u);
  // Reading first unblocks the writer, so the stop below can finish within its deadline; the
  // second `drain` collects what the stop flushed.
  std::string out = drain(p[0]);
  EXPECT_TRUE(log.stop(2s));
  out += drain(p[0], 50ms);
  close(p[0]);
  close(p[1]);

  size_t lines = 0;
  uint64_t reported = 0, lastId = 0;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line was written in part";
    std::string_view l(out.data() + at, nl - at);
    if (auto k = l.find(" access log: "); k != std::string_view::npos) {
      // The searched text is 13 characters long, so the number starts right behind it. There may
      // be several reports, hence the sum.
      reported += std::stoull(std::string(l.substr(k + 13)));
      EXPECT_TRUE(l.ends_with(" lines dropped"));
    } else {
      // The id is the hex number after the last `-`: a line ending in `-7d0` is request 2000.
      // Requiring each id to exceed the one before also catches repeated lines.
      ++lines;
      // Lines that got through keep their order.
      uint64_t id = std::stoull(std::string(l.substr(l.rfind('-') + 1)), nullptr, 16);
      EXPECT_GT(id, lastId);
      lastId = id;
    }
    at = nl + 1;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(lines + dropped, static_cast<size_t>(kLines));
}

TEST(AccessLog, StopFlushesEverythingAndIsBoundedWhenOutputBlocks) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    AccessLogOptions o;
    o.fd = p[1];
    // 100 short lines stay well under the default `flushBytes` of 64 KiB, so they do not wake the
    // writer early either.
    o.flushInterval = 10s;  // only the stop writes
    AccessLog log(http::TrustedProxies(), kIds, o);
    for (int i = 1; i <= 100; ++i) log.ended(exchangeOf(i, "/x"));
    EXPECT_TRUE(log.stop(2s));
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string out = drain(p[0], 50ms);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100);
  }
  {
    // Nobody reads: more than the pipe holds stays blocked, and stop gives up at its deadline.
    AccessLogOptions o;
    o.fd = p[1];
    o.flushInterval = 10s;
    AccessLog log(http::TrustedProxies(), kIds, o);
    // 200 lines of a little over 1000 bytes come to more than 200 KB: more than the pipe takes,
    // yet far below the default 4 MiB buffer, so none is dropped.
    const std::string target = "/" + std::string(1000, 'y');
    for (int i = 1; i <= 200; ++i) log.ended(exchangeOf(i, target));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(log.stop(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // The writer left blocked finishes alone once its output is read.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  // `log` is already destroyed here, so the 200 lines show that the writer's buffer outlives it.
  // `p[1]` has to stay open until they have arrived.
  std::string late = drain(p[0]);
  EXPECT_EQ(std::count(late.begin(), late.end(), '\n'), 200);
  close(p[0]);
  close(p[1]);
}

TEST(AccessLog, NamesTheClientBehindATrustedProxy) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  AccessLogOptions o;
  o.fd = p[1];
  o.format = AccessLogFormat::kJson;
  auto trusted = http::TrustedProxies::parse("127.0.0.1");
  ASSERT_TRUE(trusted);
  AccessLog log(*trusted, kIds, o);
  http::Headers h;
  h.add("X-Forwarded-For", "203.0.113.9");
  auto e = exchangeOf(1, "/");
  e.headers = &h;
  log.ended(e);
  e.remoteAddr = "10.1.1.1:80";  // not trusted: its header is not believed
  log.ended(e);
  ASSERT_TRUE(log.stop(2s));
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string out = drain(p[0], 50ms);
  close(p[0]);
  close(p[1]);
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(boost::json::parse(out.substr(0, nl)).at("client").as_string(), "203.0.113.9");
  EXPECT_EQ(boost::json::parse(out.substr(nl + 1)).at("client").as_string(), "10.1.1.1");
}

}  // namespace
}  // namespace vorlane
