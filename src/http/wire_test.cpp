/*
 * Checks the exact bytes of response heads, the decision whether a body follows, and date
 * formatting. Most tests go through the head helper, which passes a fixed date so that whole heads
 * can be compared as text. One table covers framing, two tests cover field order and filtering,
 * and another ties redirect bodies to the status line's phrase.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/reply.h"
#include "http/status.h"

namespace vorlane::http {
namespace {

// Values for Framing::version. The framing rows below read as version, keepAlive, headRequest.
constexpr int k10 = 10, k11 = 11;

// Returns only what appendResponseHead added, cutting off the five characters of the prefix. "D"
// is copied as it stands, so a "Date: D" line in the result shows that the passed date was used.
std::string head(int status, const Headers& fields, size_t bodySize, Framing f) {
  std::string out = "kept|";  // the head is appended, never assigned
  appendResponseHead(out, status, fields, bodySize, f, "D");
  EXPECT_TRUE(out.starts_with("kept|"));
  return out.substr(5);
}

Headers typed(std::string type = "text/plain") {
  Headers h;
  h.set("Content-Type", std::move(type));
  return h;
}

TEST(ResponseHead, FramingByVersionConnectionMethodAndStatus) {
  // The value 1234 differs from every bodySize in the table, so a row shows which source the
  // length came from. It appears only for HEAD with an empty body; the GET row and the HEAD row
  // with 7 bytes announce the body size, and 304 announces nothing.
  Headers announced = typed();
  announced.set("Content-Length", "1234");
  struct Case {
    const char* name;
    int status;
    Headers fields;
    size_t bodySize;
    Framing framing;
    std::string want;
    bool bodyFollows;
  };
  // The status line says HTTP/1.1 even when the request was 1.0; only the Connection line reflects
  // the older version. Codes 101 and 299 have no phrase in the table, so their lines end in a
  // space.
  const Case cases[] = {
      {"1.1 kept open",
       200,
       typed(),
       5,
       {k11, true, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 5\r\n\r\n",
       true},
      {"1.1 closing",
       404,
       typed(),
       3,
       {k11, false, false},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: D\r\n"
       "Content-Length: 3\r\n\r\n",
       true},
      {"1.0 kept open is confirmed",
       200,
       typed(),
       5,
       {k10, true, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\nDate: D\r\n"
       "Content-Length: 5\r\n\r\n",
       true},
      {"1.0 closing",
       200,
       typed(),
       5,
       {k10, false, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: D\r\n"
       "Content-Length: 5\r\n\r\n",
       true},
      {"empty body",
       405,
       {},
       0,
       {k11, true, false},
       "HTTP/1.1 405 Method Not Allowed\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HEAD announces the handler's length",
       200,
       announced,
       0,
       {k11, true, true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 1234\r\n\r\n",
       false},
      {"HEAD with a body announces the body",
       200,
       announced,
       7,
       {k11, true, true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 7\r\n\r\n",
       false},
      {"HEAD without a length",
       404,
       typed(),
       0,
       {k11, true, true},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"GET: the body's length wins",
       200,
       announced,
       5,
       {k11, true, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 5\r\n\r\n",
       true},
      {"204 has no length",
       204,
       typed(),
       5,
       {k11, true, false},
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n",
       false},
      {"304 has no length",
       304,
       announced,
       0,
       {k11, false, true},
       "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: D\r\n"
       "\r\n",
       false},
      {"1xx has no length",
       101,
       {},
       0,
       {k11, true, false},
       "HTTP/1.1 101 \r\nDate: D\r\n\r\n",
       false},
      {"308 has its phrase",
       308,
       {},
       0,
       {k11, true, false},
       "HTTP/1.1 308 Permanent Redirect\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"unknown status",
       299,
       {},
       1,
       {k11, true, false},
       "HTTP/1.1 299 \r\nDate: D\r\nContent-Length: 1\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(head(c.status, c.fields, c.bodySize, c.framing), c.want) << c.name;
    // Checked apart from the head because the two can disagree: HEAD with 7 bytes announces a
    // length of 7, yet no body follows.
    EXPECT_EQ(bodyOnWire(c.status, c.framing, c.bodySize), c.bodyFollows) << c.name;
  }
}

// Set-Cookie b=2 must stay ahead of a=1, which shows that values take no part in the sort. The
// handler's keep-alive disappears and the server's own close line comes after the sorted fields.
TEST(ResponseHead, FieldsSortedStablyFramingFieldsDroppedValuesKeptOnOneLine) {
  Headers h;
  h.add("X-Zeta", "z");
  h.add("Allow", "GET");
  h.add("Connection", "keep-alive");
  h.add("Transfer-Encoding", "chunked");
  h.add("Set-Cookie", "b=2");
  h.add("Allow", "POST");
  h.add("Set-Cookie", "a=1");
  // The explicit length of 16 carries the text past its embedded NUL, where a plain C string would
  // end. CR, LF and NUL each become one space, hence the two spaces after "a" in the expected
  // line.
  h.add("X-Evil", std::string("a\r\nInjected: 1\0b", 16));
  // This Date is sorted among the other fields and suppresses the "Date: D" line.
  h.add("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(head(200, h, 2, {k11, false, false}),
            "HTTP/1.1 200 OK\r\n"
            "Allow: GET\r\nAllow: POST\r\n"
            "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
            "Set-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
            "X-Evil: a  Injected: 1 b\r\n"
            "X-Zeta: z\r\n"
            "Connection: close\r\nContent-Length: 2\r\n\r\n");
}

TEST(ResponseHead, LongFieldListsKeepTheSameOrder) {
  // Past the lists sorted on the stack: same rule, names repeat and keep their order.
  Headers h;
  std::vector<std::pair<std::string, std::string>> want;
  // Forty fields exceed the 32 that are sorted on the stack, so this takes the heap branch. With i
  // % 7, X-F0 receives 0, 7, 14, 21, 28 and 35, which must come out in that order.
  for (int i = 0; i < 40; ++i) {
    std::string name = "X-F" + std::to_string(i % 7);
    h.add(name, std::to_string(i));
    want.emplace_back(name, std::to_string(i));
  }
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string expected = "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : want) expected += k + ": " + v + "\r\n";
  expected += "Date: D\r\nContent-Length: 0\r\n\r\n";
  // Default framing means HTTP/1.1 kept open, so no Connection line is expected.
  EXPECT_EQ(head(200, h, 0, {}), expected);
}

TEST(ResponseHead, RedirectBodiesNameTheStatusOfTheirStatusLine) {
  for (int status : {301, 302, 303, 307, 308}) {
    Request r;
    r.method = "GET";
    r.path = "/a/b";
    ResponseWriter w;
    // The relative "c" is resolved against the request path "/a/b", which gives the "/a/c" in the
    // body.
    redirect(w, r, "c", status);
    std::string phrase(reasonPhrase(status));
    // An empty phrase on both sides would let the comparisons below pass without proving anything.
    ASSERT_FALSE(phrase.empty()) << status;
    EXPECT_EQ(w.body(), "<a href=\"/a/c\">" + phrase + "</a>.\n\n") << status;
    EXPECT_TRUE(head(status, w.sentHeaders(), w.body().size(), {})
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n"))
        << status;
  }
}

TEST(HttpDate, FormatsUniversalTime) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1797747557), "Sun, 20 Dec 2026 06:19:17 GMT");
  // The current time cannot be compared with a fixed text, so only the length of the format is
  // checked.
  EXPECT_EQ(httpDate().size(), 29u);
}

}  // namespace
}  // namespace vorlane::http
