// The terminal upload in-process: how options are read from the query and the headers, and what
// a shell is answered for raw bodies, forms of one and of several files, JSON and refusals.
#include "api/terminal_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "json/decoder.h"
#include "service/handler_test_support.h"
#include "storage/deletion_token.h"

namespace vorlane {
namespace {

using testing::Answer;
using testing::Call;
using testing::HandlerBench;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(UploadOptions, QueryBeforeHeadersAndTheirValues) {
  struct Case {
    const char* what;
    const char* query;
    Fields headers;
    std::optional<std::string> expiresIn;
    bool burn, unlisted;
    std::optional<std::string> language, title, password, slug;
  };
  const Case cases[] = {
      {"nothing", "", {}, {}, false, false, {}, {}, {}, {}},
      {"all from the query",
       "lang=go&title=T+1&expires=90m&burn=1&unlisted=yes&password=pw&slug=s",
       {},
       "90m",
       true,
       true,
       "go",
       "T 1",
       "pw",
       "s"},
      {"all from headers",
       "",
       {{"X-Lang", "py"},
        {"X-Title", "t"},
        {"X-Expires", "7d"},
        {"X-Burn", "true"},
        {"X-Unlisted", "on"},
        {"X-Password", "p"},
        {"X-Slug", "x"}},
       "7d",
       true,
       true,
       "py",
       "t",
       "p",
       "x"},
      {"query wins over a header",
       "lang=go&burn=0",
       {{"X-Lang", "py"}, {"X-Burn", "1"}},
       {},
       false,
       false,
       "go",
       {},
       {},
       {}},
      {"bare flag is on", "burn&unlisted", {}, {}, true, true, {}, {}, {}, {}},
      {"flags off by word", "burn=off&unlisted=FALSE", {}, {}, false, false, {}, {}, {}, {}},
      {"zero days", "expires=0d", {}, "0d", false, false, {}, {}, {}, {}},
      {"empty values are unset",
       "lang=&title=&expires=&slug=",
       {},
       {},
       false,
       false,
       {},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto o = parseUploadOptions(http::QueryParams::parse(c.query), h);
    ASSERT_TRUE(o) << c.what << ": " << o.error().message;
    EXPECT_EQ(o->expiresIn, c.expiresIn) << c.what;
    EXPECT_EQ(o->burn, c.burn) << c.what;
    EXPECT_EQ(o->unlisted, c.unlisted) << c.what;
    EXPECT_EQ(o->language, c.language) << c.what;
    EXPECT_EQ(o->title, c.title) << c.what;
    EXPECT_EQ(o->password, c.password) << c.what;
    EXPECT_EQ(o->slug, c.slug) << c.what;
  }
}

// Only whole days get the "d" treatment, so "1.5d" and "-d" are expected to fail with the message
// of the duration syntax, behind the prefix that names the option. A count of days that reads but
// is too large, 999999, has a message of its own stating the limit. Two rows come in through
// headers to show that the message names the option and not the header.
TEST(UploadOptions, BadValuesNameTheOptionAndHowToWriteIt) {
  struct Case {
    const char* query;
    Fields headers;
    const char* message;
  };
  const Case cases[] = {
      {"expires=soon", {}, "invalid expires: time: invalid duration \"soon\""},
      {"expires=7", {}, "invalid expires: time: missing unit in duration \"7\""},
      {"expires=1.5d", {}, "invalid expires: time: unknown unit \"d\" in duration \"1.5d\""},
      {"expires=999999d", {}, "invalid expires: at most 106751 days"},
      {"", {{"X-Expires", "-d"}}, "invalid expires: time: invalid duration \"-d\""},
      {"burn=maybe", {}, "invalid burn: \"maybe\""},
      {"", {{"X-Unlisted", "2"}}, "invalid unlisted: \"2\""},
  };
  for (const Case& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto o = parseUploadOptions(http::QueryParams::parse(c.query), h);
    // Has to be fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(o) << c.query;
    EXPECT_EQ(o.error().message, c.message);
    // Only the presence of a hint is checked here; the wording for expires is pinned by
    // RefusalsAreOneLineWithAHint.
    EXPECT_FALSE(o.error().hint.empty());
  }
}

// A match needs the whole media type, in any case and with parameters ignored, so
// "application/jsonx" does not count. The wildcard does not count either: a client that accepts
// anything still gets the text answer.
TEST(UploadOptions, AcceptsJSONAmongOtherTypes) {
  auto accepts = [](const char* v) {
    http::Headers h;
    h.add("Accept", v);
    return acceptsJSON(h);
  };
  EXPECT_TRUE(accepts("application/json"));
  EXPECT_TRUE(accepts("text/plain, Application/JSON; q=0.9"));
  EXPECT_FALSE(accepts("*/*"));
  EXPECT_FALSE(accepts("application/jsonx"));
  EXPECT_FALSE(acceptsJSON(http::Headers{}));
}

// Runs TerminalUpload against the bench's store and clock. Tests send uploads through upload(),
// then check both the answer and the rows that reached the store.
class TerminalUploadTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the store
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  // Calls handleUpload directly, without the admission that the route runs first;
  // SharesTheCreationBucket covers the two together.
  Answer upload(std::string body, std::string query = "", Fields headers = {}) {
    bench_.clock.advance(1s);  // a token for every upload
    Call c;
    c.method = "POST";
    c.path = "/";
    c.query = std::move(query);
    c.headers = std::move(headers);
    // The absolute links expected throughout these tests start with this host and port.
    c.headers.emplace_back("Host", "paste.test:8080");
    c.body = std::move(body);
    return HandlerBench::answer([&](auto& w, auto& r) { upload_.handleUpload(w, r); },
                                std::move(c));
  }
  // Builds a multipart body with the boundary B, which has to stay the one named in kForm. Every
  // file goes under the field name "file", and an empty list gives only the closing delimiter.
  // Names and contents are inserted as they are, so a name must not hold a quote and a content
  // must not hold a delimiter line.
  static std::string form(const Fields& files) {
    std::string body;
    for (const auto& [name, content] : files) {
      body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
              "\"\r\n\r\n" + content + "\r\n";
    }
    return body + "--B--\r\n";
  }
  // Holds plain pointers so that it can be constexpr; it converts to a pair of strings where it is
  // put into a Fields list.
  static constexpr std::pair<const char*, const char*> kForm = {"Content-Type",
                                                                "multipart/form-data; boundary=B"};

  // The order of these members matters: each is built from those above it, and upload_ keeps
  // references to pastes_ and cans_, which therefore have to be destroyed after it. The limits 16
  // and 32 are the byte counts that the refusal messages below name for a raw body and for a file
  // of a can.
  HandlerBench bench_;
  Services services_ = bench_.services(16, 32);
  PasteHandlers pastes_{services_};
  CanHandlers cans_{services_};
  TerminalUpload upload_{services_, pastes_, cans_};
};

TEST_F(TerminalUploadTest, RawBodyAnswersTheUrlAndTheDeleteLine) {
  Answer a = upload("hello\n", "title=t&expires=1d&unlisted");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.value("X-RateLimit-Limit"), "1");
  const std::string token(a.headers.value("X-Deletion-Token"));
  const std::string url(a.headers.value("Location"));
  ASSERT_TRUE(url.starts_with("http://paste.test:8080/")) << url;
  const std::string id = url.substr(std::string("http://paste.test:8080/").size());
  // The token goes in a header: a request line with it would land in proxies' logs.
  EXPECT_EQ(a.body, url + "\ndelete: curl -X DELETE -H 'X-Deletion-Token: " + token +
                        "' 'http://paste.test:8080/api/pastes/" + id + "/redeem'\n");
  auto row = bench_.store->GetPaste(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Content, "hello\n");
  EXPECT_EQ((*row)->Title, "t");
  EXPECT_EQ((*row)->Visibility, "unlisted");
  EXPECT_EQ((*row)->ExpiresAt, (*row)->CreatedAt + 86400);
}

TEST_F(TerminalUploadTest, FormOfOneFileIsAPasteOfSeveralACan) {
  Answer one = upload(form({{"notes.txt", "abc"}}), "", {kForm});
  ASSERT_EQ(one.status, 201) << one.body;
  std::string id(one.headers.value("Location"));
  id = id.substr(id.rfind('/') + 1);
  auto row = bench_.store->GetPaste(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Content, "abc");
  EXPECT_EQ((*row)->Title, "notes.txt");

  Answer two = upload(form({{"a.txt", "a"}, {"b.png", "b"}}), "lang=go&title=both", {kForm});
  ASSERT_EQ(two.status, 201) << two.body;
  const std::string canToken(two.headers.value("X-Deletion-Token"));
  ASSERT_EQ(canToken.size(), 32u);
  const std::string url(two.headers.value("Location"));
  EXPECT_TRUE(url.starts_with("http://paste.test:8080/can/")) << url;
  const std::string canId = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(two.body, url + "\ndelete: curl -X DELETE -H 'X-Deletion-Token: " + canToken +
                          "' 'http://paste.test:8080/api/cans/" + canId + "/redeem'\n");
  auto can = bench_.store->GetCan(canId);
  ASSERT_TRUE(can && *can);
  EXPECT_TRUE(deletionTokenEqual((*can)->DeletionToken.value_or(""), canToken));
  EXPECT_NE((*can)->DeletionToken, canToken);  // only its digest is stored
  auto items = bench_.store->ListCanItems(canId);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Language, "go");

  // A can has no burn or custom slug of its own.
  Answer burnCan = upload(form({{"a.txt", "a"}, {"b.txt", "b"}}), "burn", {kForm});
  EXPECT_EQ(burnCan.status, 400);
}

TEST_F(TerminalUploadTest, JSONWhenAskedIsTheJSONCreatesAnswer) {
  Answer a = upload("x", "", {{"Accept", "application/json"}});
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(a.headers.value("Content-Type"), "application/json");
  std::string id, token, url;
  ASSERT_TRUE(json::decodeObject(a.body, {{"id", &id}, {"deletion_token", &token}, {"url", &url}}));
  // The JSON carries a relative URL, whereas the Location header checked below is absolute.
  EXPECT_EQ(url, "/" + id);
  EXPECT_EQ(a.headers.value("X-Deletion-Token"), token);
  EXPECT_EQ(a.headers.value("Location"), "http://paste.test:8080/" + id);

  // Blank content counts as none, and the error is JSON even though text/html comes first in
  // Accept.
  Answer bad = upload(" \n", "", {{"Accept", "text/html, application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"content is required\"}\n");
}

TEST_F(TerminalUploadTest, RefusalsAreOneLineWithAHint) {
  struct Case {
    std::string body;
    std::string query;
    Fields headers;
    int status;
    std::string line;
  };
  const std::string base = "http://paste.test:8080";
  // The sizes sit just where they matter: 17 bytes is one over the raw limit, and the 40-byte file
  // breaks the limit of 32 and is named in the answer.
  const Case cases[] = {
      {"", "", {}, 400, "content is required; try: echo hi | curl --data-binary @- " + base + "/"},
      {std::string(17, 'x'),
       "",
       {},
       413,
       "content exceeds max 16 bytes; try: a smaller file, or several as a can: curl -F "
       "file=@a -F file=@b " +
           base + "/"},
      {"x",
       "expires=soon",
       {},
       400,
       "invalid expires: time: invalid duration \"soon\"; try: ?expires=10m, 1h30m or 7d (or the "
       "header X-Expires: 7d)"},
      {"x",
       "slug=new",
       {},
       400,
       "that slug is reserved; try: another ?slug=name, or none for a generated id"},
      {"--B--\r\n", "", {kForm}, 400, "the form holds no file; try: curl -F file=@x " + base + "/"},
      {"junk", "", {kForm}, 400, "multipart form required; try: curl -F file=@x " + base + "/"},
      {form({{"a", std::string(40, 'a')}, {"b", "b"}}),
       "",
       {kForm},
       413,
       "file \"a\" exceeds max 32 bytes; try: a smaller file, or several as a can: curl -F "
       "file=@a -F file=@b " +
           base + "/"},
  };
  for (const Case& c : cases) {
    Answer a = upload(c.body, c.query, c.headers);
    EXPECT_EQ(a.status, c.status) << c.line;
    EXPECT_EQ(a.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, c.line + "\n");
  }
}

TEST_F(TerminalUploadTest, SharesTheCreationBucket) {
  // As the route runs them: the admission, then the handler when the admission wrote nothing.
  auto admitted = [&](auto& w, auto& r) {
    upload_.admitUpload(w, r);
    if (!w.wroteHeader()) upload_.handleUpload(w, r);
  };
  // Bypasses upload(), which would advance the clock and refill the bucket. With the clock still,
  // five uploads empty it and the sixth is refused.
  for (int i = 0; i < 5; ++i) {
    Call c;
    c.method = "POST";
    c.body = "x";
    EXPECT_EQ(HandlerBench::answer(admitted, c).status, 201);
  }
  Call c;
  c.method = "POST";
  c.body = "x";
  Answer a = HandlerBench::answer(admitted, c);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.headers.value("Retry-After"), "1");
  EXPECT_EQ(a.body, "rate limit exceeded; try again in 1 second\n");
  // The JSON create draws from the same bucket.
  c.body = R"({"content":"x"})";
  // The call still has its method and only the body was replaced, so this 429 can come only from
  // the tokens the uploads spent.
  Answer json = HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleCreatePaste(w, r); }, c);
  EXPECT_EQ(json.status, 429);
}

}  // namespace
}  // namespace vorlane
