// The paste page handler against a real store and a fake clock: lookup failures, expiry, the
// unlock form, the unlock cookie, the redirect after an unlock, view counting and the attempt
// limit.
#include "web/page_handlers.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "language/registry.h"
#include "service/creation_checks.h"
#include "service/handler_test_support.h"
#include "service/unlock_cookie.h"
#include "web/templates.h"

namespace vorlane {
namespace {

class PasteViewTest : public ::testing::Test {
 protected:
  // Built once per suite, since the handlers only read the templates. release() turns the owning
  // pointer into a raw one, so TearDownTestSuite must delete it; by then the last fixture, and
  // with it the last PageHandlers referring to it, is gone.
  static void SetUpTestSuite() { ui_ = NewWebUI(WebUIOptions{}).value().release(); }
  static void TearDownTestSuite() { delete ui_; }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a null store.
    ASSERT_TRUE(bench_.store);
    pages_ = std::make_unique<PageHandlers>(PageServices{bench_.services(), *ui_, markup_});
  }

  Paste create(std::optional<std::string> password = std::nullopt, std::string content = "a\nb") {
    Paste p;
    p.Content = std::move(content);
    p.Password = std::move(password);
    auto made = checkAndStorePaste(*store_, p, clock_.unixSeconds());
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made.value_or(Paste{});
  }

  // Adds no fields, so the bench's answer can initialise it directly as its base, as call() does
  // in its return statement.
  struct Answer : testing::Answer {
    bool has(std::string_view s) const { return body.find(s) != std::string::npos; }
  };

  Answer call(std::string method, std::string id, std::string query = "",
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = "") {
    testing::Call c;
    c.method = std::move(method);
    c.path = "/" + id;
    c.query = std::move(query);
    // The handler is called directly, with no routing step to take the id out of the path, so the
    // parameter is filled in by hand.
    c.params = {{"id", id}};
    c.headers = std::move(headers);
    c.body = std::move(body);
    // Read at each call, so a test becomes another client by assigning remote_ between requests.
    c.remote = remote_;
    PageHandlers& pages = *pages_;
    return {testing::HandlerBench::answer(
        [&](http::ResponseWriter& w, http::Request& r) { pages.handlePasteView(w, r); },
        std::move(c))};
  }
  Answer post(std::string id, std::string form, std::string query = "") {
    return call("POST", std::move(id), std::move(query),
                {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(form));
  }
  // Goes to the store and not through the page, so checking the count does not add to it. The
  // paste must exist, or value() fails.
  int64_t views(const std::string& id) { return store_->GetPaste(id).value()->ViewCount; }

  static WebUI* ui_;
  testing::HandlerBench bench_;
  // This reference and store_ bind to members of bench_, so bench_ has to be declared before them.
  FakeClock& clock_ = bench_.clock;
  std::unique_ptr<SqliteStore>& store_ = bench_.store;
  MarkupCache markup_{1 << 20};
  // Declared after bench_ and markup_ because the handlers keep references into both: members are
  // destroyed in reverse order, so the handlers go first.
  std::unique_ptr<PageHandlers> pages_;
  std::string remote_ = "127.0.0.1:5000";
};
WebUI* PasteViewTest::ui_ = nullptr;

// The pages that show no paste: each titled and described, none kept from search engines; the
// history page tells its script how many rows the first page will have, at most a page's 25.
TEST_F(PasteViewTest, SitePagesAndTheHistorysExpectedRows) {
  using Handle = void (PageHandlers::*)(http::ResponseWriter&, http::Request&);
  // Takes a pointer to member so that one lambda can drive each of the handlers; these pages need
  // no id, so a default request will do.
  auto page = [&](Handle h) {
    PageHandlers& pages = *pages_;
    return Answer{testing::HandlerBench::answer(
        [&](http::ResponseWriter& w, http::Request& r) { (pages.*h)(w, r); }, testing::Call{})};
  };
  struct Case {
    Handle handle;
    const char* title;
  } cases[] = {
      {&PageHandlers::handleNewPage, "<title>New paste · Vorlane</title>"},
      {&PageHandlers::handleHistoryPage, "<title>Public pastes · Vorlane</title>"},
      {&PageHandlers::handleSettingsPage, "<title>Settings · Vorlane</title>"},
  };
  for (const auto& c : cases) {
    auto a = page(c.handle);
    EXPECT_EQ(a.status, 200) << c.title;
    EXPECT_TRUE(a.has(c.title));
    EXPECT_TRUE(a.has("<meta name=\"description\" content=\"")) << c.title;
    EXPECT_FALSE(a.has("noindex")) << c.title;
  }
  EXPECT_TRUE(page(&PageHandlers::handleHistoryPage).has("data-expected=\"0\""));
  for (int i = 0; i < 3; ++i) create();
  EXPECT_TRUE(page(&PageHandlers::handleHistoryPage).has("data-expected=\"3\""));
  // 3 + 27 = 30 public pastes, which the handler clamps to the 25 rows of one page.
  for (int i = 0; i < 27; ++i) create();
  clock_.advance(std::chrono::seconds(1));  // past the second the count is cached for
  EXPECT_TRUE(page(&PageHandlers::handleHistoryPage).has("data-expected=\"25\""));
}

// The new page offers the registry's languages, in its order, after "auto": each option's value
// and label the key, its data-title the title a guessed text takes, and its data-ext and
// data-names the file names an opened file is known by, where it has them.
TEST_F(PasteViewTest, NewPageOffersTheRegistrysLanguages) {
  PageHandlers& pages = *pages_;
  const Answer a{testing::HandlerBench::answer(
      [&](http::ResponseWriter& w, http::Request& r) { pages.handleNewPage(w, r); },
      testing::Call{})};
  const size_t open = a.body.find("<select class=\"lang-select\" id=\"language\"");
  ASSERT_NE(open, std::string::npos);
  const std::string select = a.body.substr(open, a.body.find("</select>", open) - open);
  std::vector<std::string> got;
  for (size_t at = select.find("<option"); at != std::string::npos;
       at = select.find("<option", at + 1)) {
    got.push_back(select.substr(at, select.find("</option>", at) + 9 - at));
  }
  std::vector<std::string> want = {"<option value=\"\">auto</option>"};
  for (const LanguageEntry& e : languages()) {
    if (!e.onPage) continue;
    const std::string key(e.key);
    auto attribute = [](std::string_view name, std::string_view v) {
      return v.empty() ? std::string() : " " + std::string(name) + "=\"" + std::string(v) + "\"";
    };
    want.push_back("<option value=\"" + key + "\"" + attribute("data-title", e.title) +
                   attribute("data-ext", e.extensions) + attribute("data-names", e.fileNames) +
                   ">" + key + "</option>");
  }
  EXPECT_EQ(got, want);
  // Spot checks against the lists the loop above copies from the registry itself.
  EXPECT_TRUE(
      a.has("<option value=\"cpp\" data-title=\"main.cpp\" data-ext=\"cc cpp cxx hh hpp hxx\">"));
  EXPECT_TRUE(a.has("data-names=\"Containerfile Dockerfile Dockerfile.*\""));
  // The limits the page checks opened files against, with the server's defaults.
  EXPECT_TRUE(
      a.has("data-max-text=\"5242880\" data-max-item=\"26214400\" "
            "data-max-upload=\"429916160\" data-max-parts=\"1000\""));
}

TEST_F(PasteViewTest, MissingAndExpired) {
  auto a = call("GET", "nosuch");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(a.headers.value("Content-Type"), "text/plain; charset=utf-8");

  Paste in;
  in.Content = "x";
  in.Password = "pw";
  in.ExpiresIn = "1h";
  Paste p = checkAndStorePaste(*store_, in, clock_.unixSeconds()).value();
  clock_.advance(
      std::chrono::seconds(3600));  // an expiry equal to the current second has not passed
  EXPECT_TRUE(call("GET", p.ID).has("This paste is locked"));
  clock_.advance(std::chrono::seconds(1));
  a = call("GET", p.ID);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "paste expired\n");
  a = post(p.ID, "password=pw");
  EXPECT_EQ(a.body, "paste expired\n");
}

TEST_F(PasteViewTest, OpenPasteCountsEachViewAndShowsTheCountBeforeIt) {
  Paste p = create();
  auto a = call("GET", p.ID);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(a.has("<span class=\"stats-k\">Views</span><span class=\"stats-v\">0</span>"));
  EXPECT_EQ(views(p.ID), 1);
  // The count shown is the one from before this request: the GET showed 0 and stored 1, this POST
  // shows 1 and stores 2.
  a = post(p.ID, "password=ignored");  // a POST to an open paste is a view
  EXPECT_TRUE(a.has("<span class=\"stats-v\">1</span>"));
  EXPECT_EQ(views(p.ID), 2);
}

TEST_F(PasteViewTest, AFilesPageIsItsCardAndViewsShareOneCopyOfItsBytes) {
  Paste p;
  p.Content = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  p.ContentType = "image/png";
  auto made = checkAndStorePaste(*store_, p, clock_.unixSeconds());
  ASSERT_TRUE(made);
  auto a = call("GET", made->ID);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("id=\"file-type\">image/png<"));
  EXPECT_TRUE(a.has("src=\"/raw/" + made->ID + "\""));
  EXPECT_TRUE(a.has("10 B (10 bytes)"));
  EXPECT_FALSE(a.has("codebody"));  // never the bytes as text
  // The size comes from the content's form that raw reads share: the next view reads nothing.
  const uint64_t misses = bench_.contents.misses();
  EXPECT_EQ(call("GET", made->ID).status, 200);
  EXPECT_EQ(bench_.contents.misses(), misses);
  EXPECT_EQ(views(made->ID), 2);
}

TEST_F(PasteViewTest, CreatedBannerButNeverATokenFromTheQuery) {
  Paste p = create();
  struct Case {
    const char* query;
    bool banner;
  } cases[] = {
      {"created=1", true},    {"created=1&token=T0K", true}, {"token=T0K", false},
      {"created=yes", false}, {"created=1&created=0", true},
  };
  // Only the value 1 brings the banner, and of a repeated parameter the first value decides, so
  // created=1&created=0 still shows it.
  for (const auto& c : cases) {
    auto a = call("GET", p.ID, c.query);
    EXPECT_EQ(a.has("class=\"created-banner\""), c.banner) << c.query;
    // The token reaches the page only in the fragment, which the page's script reads.
    EXPECT_FALSE(a.has("T0K")) << c.query;
    EXPECT_TRUE(a.has("id=\"delete-btn\" hidden")) << c.query;
  }
}

TEST_F(PasteViewTest, AnUnlockCookieOpensUntilItsOwnExpiry) {
  Paste p = create("s3cret");
  // The proof is made for one paste id and one expiry second, here an hour ahead.
  const std::string cookie = "pw_" + p.ID + "=" + unlockProof(p.ID, clock_.unixSeconds() + 3600);
  EXPECT_TRUE(
      call("GET", p.ID, "", {{"Cookie", cookie}}).has("<section class=\"float code\" id=\"code\""));
  clock_.advance(std::chrono::seconds(3600));
  EXPECT_TRUE(
      call("GET", p.ID, "", {{"Cookie", cookie}}).has("<section class=\"float code\" id=\"code\""));
  // At 3600 seconds the cookie still opened the paste; at 3601 it does not. The answer is the
  // unlock form and not "paste expired", so it is the cookie that ran out.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(call("GET", p.ID, "", {{"Cookie", cookie}}).has("This paste is locked"));
}

TEST_F(PasteViewTest, ProtectedPasteAsksForThePasswordUntilUnlocked) {
  Paste p = create("s3cret");
  auto a = call("GET", p.ID);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("<h1>This paste is locked</h1>"));
  EXPECT_FALSE(a.has("Wrong password"));

  // In turn: a value that is no proof, an empty value, and a proof for this paste under another
  // paste's cookie name.
  for (std::string cookie :
       {std::string("pw_") + p.ID + "=1", std::string("pw_") + p.ID + "=",
        std::string("pw_other=") + unlockProof(p.ID, clock_.unixSeconds() + 3600)}) {
    a = call("GET", p.ID, "", {{"Cookie", cookie}});
    EXPECT_TRUE(a.has("This paste is locked")) << cookie;
  }

  // A wrong, an empty, a missing and a misnamed field all count as a wrong password. These four
  // posts stay under the five allowed per paste and client, so none is answered 429.
  for (std::string form : {"password=wrong", "password=", "", "pass=s3cret"}) {
    a = post(p.ID, form);
    EXPECT_EQ(a.status, 200) << form;
    EXPECT_TRUE(a.has(
        "<p class=\"unlock-err\" id=\"pw-err\" role=\"alert\">Wrong password. Try again.</p>"))
        << form;
    EXPECT_FALSE(a.headers.has("Set-Cookie")) << form;
  }
  // Neither showing the form nor a failed unlock counts as a view.
  EXPECT_EQ(views(p.ID), 0);
}

TEST_F(PasteViewTest, RightPasswordSetsTheCookieAndAnswersThePageUncounted) {
  Paste p = create("s3cret");
  auto a = post(p.ID, "password=s3cret", "created=1&token=T");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.value("Set-Cookie"), unlockSetCookie(p.ID, clock_.unixSeconds()));
  EXPECT_TRUE(a.has("<section class=\"float code\" id=\"code\""));
  // The query asks for the banner, but the page answering an unlock leaves it out.
  EXPECT_FALSE(a.has("created-banner"));
  EXPECT_EQ(views(p.ID), 0);

  // The proof is found among other cookies, and this GET is the first counted view: unlocking and
  // then reading adds one, not two.
  a = call("GET", p.ID, "",
           {{"Cookie", "x=y; pw_" + p.ID + "=" + unlockProof(p.ID, clock_.unixSeconds() + 3600)}});
  EXPECT_TRUE(a.has("<section class=\"float code\" id=\"code\""));
  EXPECT_EQ(views(p.ID), 1);
}

TEST_F(PasteViewTest, PasswordFromQueryUnlessTheBodyHasTheField) {
  Paste p = create("s3cret");
  EXPECT_TRUE(post(p.ID, "", "password=s3cret").headers.has("Set-Cookie"));
  // A field present but empty in the body still wins over the query, so the right password there
  // is not used.
  EXPECT_FALSE(post(p.ID, "password=", "password=s3cret").headers.has("Set-Cookie"));
}

TEST_F(PasteViewTest, MultipartUnlockAsThePageScriptSendsIt) {
  Paste p = create("s3cret");
  // Multipart values are sent raw, so the ? and & in next need no percent-encoding, unlike in the
  // urlencoded form.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ns3cret\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"next\"\r\n\r\n/" +
      p.ID + "?created=1&token=T\r\n--XyZ--\r\n";
  auto a = call("POST", p.ID, "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.headers.value("Location"), "/" + p.ID + "?created=1&token=T");
  EXPECT_EQ(a.headers.value("Set-Cookie"), unlockSetCookie(p.ID, clock_.unixSeconds()));

  // A body that does not parse gives no fields: the form answers "wrong".
  a = call("POST", p.ID, "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "garbage");
  EXPECT_TRUE(a.has("Wrong password. Try again."));
  // The body would be right as a form, but under text/plain it is not read as one, so no password
  // is found.
  a = call("POST", p.ID, "", {{"Content-Type", "text/plain"}}, "password=s3cret");
  EXPECT_TRUE(a.has("Wrong password. Try again."));
}

TEST_F(PasteViewTest, NextRedirectsOnlyWithinTheSite) {
  Paste p = create("s3cret");
  // The & inside next is sent as %26; unescaped, it would end the field and make token a form
  // field of its own.
  auto a = post(p.ID, "password=s3cret&next=%2F" + p.ID + "%3Fcreated%3D1%26token%3DT");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.headers.value("Location"), "/" + p.ID + "?created=1&token=T");
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.value("Set-Cookie"), unlockSetCookie(p.ID, clock_.unixSeconds()));

  // Decoded: two leading slashes, which browsers read as another host; a slash and backslash,
  // which they treat alike; a full URL; and a path without a leading slash. Each is ignored, yet
  // the unlock succeeds and the page is shown in place.
  for (std::string next :
       {"%2F%2Fevil.example", "%2F%5Cevil.example", "https%3A%2F%2Fevil.example", "evil"}) {
    // Five attempts per paste and client: a fresh address for each.
    remote_ = "127.0.2." + std::to_string(next.size()) + ":1";
    a = post(p.ID, "password=s3cret&next=" + next);
    EXPECT_EQ(a.status, 200) << next;
    EXPECT_FALSE(a.headers.has("Location")) << next;
    EXPECT_TRUE(a.has("<section class=\"float code\" id=\"code\"")) << next;
  }
}

TEST_F(PasteViewTest, CustomSlugSharesTheGeneratedIdsCookieAndBucket) {
  Paste in;
  in.Content = "x";
  in.Password = "pw";
  in.CustomSlug = "my-slug";
  auto made = checkAndStorePaste(*store_, in, clock_.unixSeconds());
  ASSERT_TRUE(made) << made.error().message;
  auto a = call("GET", "my-slug");
  EXPECT_TRUE(a.has("<span class=\"slug\">/" + made->ID + "</span>"));
  a = post("my-slug", "password=pw");
  EXPECT_EQ(a.headers.value("Set-Cookie"), unlockSetCookie(made->ID, clock_.unixSeconds()));
  a = call(
      "GET", made->ID, "",
      {{"Cookie", "pw_" + made->ID + "=" + unlockProof(made->ID, clock_.unixSeconds() + 3600)}});
  EXPECT_TRUE(a.has("<section class=\"float code\" id=\"code\""));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(made->ID, "password=no").status, 200);
  EXPECT_EQ(post("my-slug", "password=pw").status, 429);  // the sixth post to the same paste
}

TEST_F(PasteViewTest, SixthPasswordPostIsRateLimited) {
  Paste p = create("s3cret");
  Paste other = create("s3cret");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(p.ID, "password=wrong").status, 200);
  // The right password is refused as well, so the limit is applied before the password can open
  // the paste.
  auto a = post(p.ID, "password=s3cret");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.headers.value("Retry-After"), "60");
  EXPECT_EQ(a.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_FALSE(a.headers.has("X-Ratelimit-Limit"));
  // The same client still has its attempts on another paste.
  EXPECT_EQ(post(other.ID, "password=s3cret").status, 200);
  // Reading with GET never touches the limiter.
  EXPECT_EQ(call("GET", p.ID).status, 200);
}

TEST_F(PasteViewTest, WrongPasswordsFromRotatingAddressesMeetThePastesOwnBound) {
  Paste p = create("s3cret");
  // The default bound over all clients is 20 wrong passwords a minute; a right one costs none.
  for (int i = 0; i < 20; ++i) {
    // A new address each round keeps every client below its own limit of five, so only the paste's
    // shared bound can fill up.
    remote_ = "10.9.0." + std::to_string(i) + ":1";
    // Sent halfway to show that it costs nothing: if it did, the wrong password at i = 19 would be
    // the twenty-first and be refused.
    if (i == 10) {
      EXPECT_TRUE(post(p.ID, "password=s3cret").headers.has("Set-Cookie"));
    }
    EXPECT_EQ(post(p.ID, "password=guess" + std::to_string(i)).status, 200) << i;
  }
  // An address not used before, so the refusal can only come from the paste's bound.
  remote_ = "10.9.1.1:1";
  auto a = post(p.ID, "password=s3cret");
  EXPECT_EQ(a.status, 429);
  // Twenty a minute frees one attempt every 60 / 20 = 3 seconds, so advancing the clock by three
  // is enough for the right password to pass.
  EXPECT_EQ(a.headers.value("Retry-After"), "3");
  clock_.advance(std::chrono::seconds(3));
  EXPECT_TRUE(post(p.ID, "password=s3cret").headers.has("Set-Cookie"));
}

}  // namespace
}  // namespace vorlane
