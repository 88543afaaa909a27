/*
 * Checks the static file server by calling `serve` on hand-built requests and inspecting what the
 * response writer recorded, with no socket involved. One fixture holds a server over two small
 * files, and its `get` helper builds a request, runs it and copies out the answer. The tests cover
 * headers, caching, ranges, the listing and path handling; the last one checks `contentTypeFor`
 * alone.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <string>

#include "http/entity_tag.h"

namespace vorlane::http {
namespace {

// The range table and the length checks below spell out this size and these offsets, so a change
// to the text means changing them too.
constexpr std::string_view kCss = "body { color: red; }\n";  // 21 bytes

class StaticFilesTest : public ::testing::Test {
 protected:
  // The second name holds a space and HTML characters to exercise both escapings in the listing.
  // It is given last but sorts first, which shows that the listing follows name order.
  StaticFiles server_{"/static/", {{"app.css", kCss}, {"a b&<c>.txt", "x"}}};

  struct Answer {
    int status;
    Headers headers;
    std::string body;
  };

  // `path` goes straight into the request, so a query string must not be part of it; tests that
  // need one fill `r.query` themselves. The answer holds its own copies, as the writer ends with
  // this call.
  Answer get(std::string path, std::string method = "GET",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    ResponseWriter w;
    server_.serve(w, r);
    return {w.status(), w.sentHeaders(), w.body()};
  }
};

TEST_F(StaticFilesTest, ServesAFileWithTypeLengthRangesAndATagButNoDates) {
  // POST and DELETE get the same full answer as GET, since `serveFile` does not refuse a method.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto a = get("/static/app.css", method);
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, kCss) << method;
    EXPECT_EQ(a.headers.value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(a.headers.value("Content-Length"), "21");
    EXPECT_EQ(a.headers.value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(a.headers.has("Last-Modified"));
    EXPECT_EQ(a.headers.value("Etag"), "\"s." + contentHash(kCss) + "\"");
    // Immutable only under the link that names these bytes.
    EXPECT_EQ(a.headers.value("Cache-Control"), "public, no-cache");
    // Present although the request sent no Accept-Encoding.
    EXPECT_EQ(a.headers.value("Vary"), "Accept-Encoding");
  }
  struct Case {
    const char* query;
    const char* cacheControl;
  } cases[] = {
      {"", "public, no-cache"},
      {"v=0000000000000000", "public, no-cache"},
      {"v=", "public, no-cache"},
  };
  // A missing, foreign or empty version must all get the answer that a cache revalidates.
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = "/static/app.css";
    r.query = QueryParams::parse(c.query);
    ResponseWriter w;
    server_.serve(w, r);
    EXPECT_EQ(w.sentHeaders().value("Cache-Control"), c.cacheControl) << c.query;
  }
  Request r;
  r.method = "GET";
  r.path = "/static/app.css";
  // The version is asked of the server rather than written out, so this holds whatever the hash of
  // kCss is.
  r.query = QueryParams::parse("v=" + server_.version("app.css"));
  ResponseWriter w;
  server_.serve(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "public, max-age=31536000, immutable");
}

TEST_F(StaticFilesTest, HeadSendsTheHeadersOfGetWithoutBody) {
  auto a = get("/static/app.css", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.value("Content-Length"), "21");
  EXPECT_EQ(a.headers.value("Content-Type"), "text/css; charset=utf-8");

  // Ranges apply to HEAD too: the length is that of the 4 bytes from 0 to 3, and the body stays
  // empty.
  a = get("/static/app.css", "HEAD", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.value("Content-Length"), "4");
}

TEST_F(StaticFilesTest, ByteRanges) {
  // The rows go from satisfiable ranges (206) to well-formed ones that no byte satisfies (416) and
  // then to headers that are ignored (200). The 23-digit numbers exceed 64 bits: as an end the
  // value is clamped to byte 20, as a start it lies beyond the file. A null body marks the rows
  // that expect the error text.
  struct Case {
    const char* range;
    int status;
    const char* body;          // for 200 and 206
    const char* contentRange;  // "" when absent
  } cases[] = {
      {"bytes=0-3", 206, "body", "bytes 0-3/21"},
      {"bytes=5-", 206, "{ color: red; }\n", "bytes 5-20/21"},
      {"bytes=-4", 206, "; }\n", "bytes 17-20/21"},
      {"bytes=-100", 206, "body { color: red; }\n", "bytes 0-20/21"},
      {"bytes=18-1000", 206, " }\n", "bytes 18-20/21"},
      {"bytes=20-99999999999999999999999", 206, "\n", "bytes 20-20/21"},
      {"BYTES = 0-0", 206, "b", "bytes 0-0/21"},
      {"bytes=21-", 416, nullptr, "bytes */21"},
      {"bytes=99999999999999999999999-", 416, nullptr, "bytes */21"},
      {"bytes=-0", 416, nullptr, "bytes */21"},
      {"bytes=30-40, 50-", 416, nullptr, "bytes */21"},
      {"bytes=0-1,3-4", 200, "body { color: red; }\n", ""},  // several ranges: whole file
      {"bytes=3-1", 200, "body { color: red; }\n", ""},      // malformed: ignored
      {"bytes=a-b", 200, "body { color: red; }\n", ""},
      {"items=0-3", 200, "body { color: red; }\n", ""},
      {"bytes=", 200, "body { color: red; }\n", ""},
  };
  for (const auto& c : cases) {
    auto a = get("/static/app.css", "GET", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(a.body, c.body) << c.range;
      EXPECT_EQ(a.headers.value("Content-Length"), std::to_string(a.body.size())) << c.range;
    } else {
      // The message passed by `serveFile` has no newline; the plain error writer adds it. This
      // answer does not go through `writeBody`, which is what sets Content-Length for files.
      EXPECT_EQ(a.body, "requested range not satisfiable\n") << c.range;
      EXPECT_FALSE(a.headers.has("Content-Length")) << c.range;
    }
    EXPECT_EQ(a.headers.value("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(StaticFilesTest, RangesOnlyForGetAndWithoutIfRange) {
  // The If-Range value is not the file's tag, so the range is dropped and the whole file is sent.
  auto a = get("/static/app.css", "GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kCss);
  a = get("/static/app.css", "POST", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kCss);
}

TEST_F(StaticFilesTest, FolderListing) {
  // Each path cleans to the folder itself. "x" does not exist, which does not matter as ".." is
  // resolved on the text alone.
  for (std::string path : {"/static/", "/static/.", "/static/./", "/static//", "/static/x/.."}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.headers.value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"a%20b%26%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
              "<a href=\"app.css\">app.css</a>\n"
              "</pre>\n")
        << path;
  }
}

TEST_F(StaticFilesTest, UnknownPathsArePlainText404) {
  // Each path fails in its own way: "app.css/" at the trailing-slash test, "APP.CSS" because names
  // match by exact case, "/static" because the prefix includes its final slash. For the last path
  // the prefix is cut off before the dots are resolved, so what remains is just a name that the
  // map does not hold.
  for (std::string path : {"/static/nope.css", "/static/app.css/", "/static/APP.CSS", "/static",
                           "/other/app.css", "/static/sub/app.css", "/static/../../etc/passwd"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    EXPECT_EQ(a.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.value("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFilesTest, DotSegmentsResolveLexically) {
  // "x/../app.css" becomes "/app.css" before the lookup, although there is no folder "x".
  auto a = get("/static/x/../app.css");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kCss);
}

TEST(ContentTypeFor, ByExtension) {
  EXPECT_EQ(contentTypeFor("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("x.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("logo.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("README"), "application/octet-stream");
  // The last dot comes before a slash, so ".css" is not taken as the extension.
  EXPECT_EQ(contentTypeFor("a.css/b"), "application/octet-stream");
}

}  // namespace
}  // namespace vorlane::http
