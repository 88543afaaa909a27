#include "web/paste_page.h"

#include <gtest/gtest.h>

#include "http/compression.h"
#include "http/decode_for_tests.h"
#include "http/entity_tag.h"

namespace vorlane {
namespace {

// A fixed time handed in as `now`, so ages and expiries come out the same in each run.
constexpr int64_t kNow = 1'700'000'000;

// The base row has no title, language, slug, password or expiry set. Its four bytes hold two line
// feeds and so count as three lines, and it was created 7200 seconds before kNow, which reads as
// "2h ago".
PasteRow row() {
  PasteRow r;
  r.ID = "abc123";
  r.Content = "a\nb\n";
  r.ContentType = "text/plain";
  r.Visibility = "public";
  r.CreatedAt = kNow - 7200;
  r.ViewCount = 3;
  return r;
}

// Gives a marker instead of failing when the field is absent or is a flag, so an absent field can
// be told from one set to empty text. Numbers are read through this too, since PageData holds them
// as text.
std::string textOf(const PageData& d, std::string_view k) {
  const auto* v = d.find(k);
  if (!v || !std::holds_alternative<std::string>(*v)) return "<missing>";
  return std::get<std::string>(*v);
}
// An absent field, or one holding text, reads as false, just like a flag that is set to false.
bool flagOf(const PageData& d, std::string_view k) {
  const auto* v = d.find(k);
  return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

// The link of line n, as the gutter writes it.
std::string lineLink(int n) {
  // Written out separately from gutterFor, so a change to the gutter's markup has to be made here
  // as well.
  return "<a id=\"L" + std::to_string(n) + "\" href=\"#L" + std::to_string(n) +
         "\" tabindex=\"-1\">" + std::to_string(n) + "</a>";
}

TEST(Gutter, OneLinkPerLine) {
  // Lines are line feeds plus one, so empty content still gets the number 1.
  EXPECT_EQ(gutterFor(""), lineLink(1));
  EXPECT_EQ(gutterFor("x"), lineLink(1));
  // The final line feed opens a third, empty line, which is numbered too.
  EXPECT_EQ(gutterFor("a\nb\n"), lineLink(1) + lineLink(2) + lineLink(3));
  // Only the line feed counts; the carriage return before it adds no line.
  EXPECT_EQ(gutterFor("a\r\nb"), lineLink(1) + lineLink(2));
  // Across a change in the number of digits, where the size computed up front could go wrong.
  std::string want;
  for (int n = 1; n <= 101; ++n) want += lineLink(n);
  // 100 line feeds make 101 lines: 9 numbers of one digit, 90 of two and 2 of three, or 195
  // digits, each written three times per link.
  EXPECT_EQ(gutterFor(std::string(100, '\n')), want);
}

TEST(StatsSummary, LanguageSizeViewsAge) {
  PasteRow r = row();
  r.Content = std::string(1536, 'x');
  EXPECT_EQ(statsSummary(r, kNow), "text · 1.5 KB · 3 views · 2h ago");
  r.Language = "";
  EXPECT_EQ(statsSummary(r, kNow), "text · 1.5 KB · 3 views · 2h ago");
  r.Language = "go";
  r.Content = "";
  r.ViewCount = 0;
  EXPECT_EQ(statsSummary(r, kNow), "go · 0 B · 0 views · 2h ago");
  r.ViewCount = 1;
  EXPECT_EQ(statsSummary(r, kNow), "go · 0 B · 1 view · 2h ago");
}

TEST(PastePageData, FromARow) {
  PasteRow r = row();
  // 90000 seconds are 25 hours, expected below as "1d": the hour beyond the full day is not shown.
  r.ExpiresAt = kNow + 90000;
  r.CustomSlug = "demo";
  // Only the presence of a hash matters to the page data, not its form. It sets HasPassword and
  // also NoIndex, although the row stays public.
  r.PasswordHash = "$argon2id$...";
  // The markup is passed in by the caller and not derived from the row, so it need not match the
  // content here. Its carriage return is there to show the conversion to a character reference.
  PageData d = pastePageData(r, "<span>x</span>\r\n", true, kNow);
  EXPECT_EQ(textOf(d, "Page"), "paste");
  EXPECT_EQ(textOf(d, "ID"), "abc123");
  EXPECT_EQ(textOf(d, "Title"), "");
  EXPECT_EQ(textOf(d, "Language"), "");
  EXPECT_EQ(textOf(d, "SizeHuman"), "4 B");
  EXPECT_EQ(textOf(d, "LineCount"), "3");
  EXPECT_EQ(textOf(d, "Gutter"), lineLink(1) + lineLink(2) + lineLink(3));
  EXPECT_EQ(textOf(d, "ContentAttr"), "a\nb\n");
  EXPECT_EQ(textOf(d, "ContentHTML"), "<span>x</span>&#13;\n");
  EXPECT_EQ(textOf(d, "ViewCount"), "3");
  EXPECT_EQ(textOf(d, "CreatedAgo"), "2h ago");
  EXPECT_EQ(textOf(d, "CreatedAtUnix"), std::to_string(kNow - 7200));
  EXPECT_EQ(textOf(d, "ExpiresIn"), "1d");
  EXPECT_TRUE(flagOf(d, "ExpiresAt"));
  EXPECT_TRUE(flagOf(d, "HasPassword"));
  EXPECT_FALSE(flagOf(d, "BurnAfterRead"));
  EXPECT_EQ(textOf(d, "CustomSlug"), "demo");
  EXPECT_EQ(textOf(d, "Visibility"), "public");
  // Equal to the id because nothing in "abc123" needs percent-encoding; HostileValuesStayInert has
  // an id that does.
  EXPECT_EQ(textOf(d, "IdUrl"), "abc123");
  EXPECT_TRUE(flagOf(d, "JustCreated"));
  EXPECT_EQ(textOf(d, "PageTitle"), "abc123 · Vorlane");
  EXPECT_EQ(textOf(d, "PageDescription"), "A text paste on Vorlane: 4 B, 3 lines.");
  EXPECT_TRUE(flagOf(d, "NoIndex"));
}

// Search engines are kept off every paste that is not plainly public; the title falls back to
// the id.
TEST(PastePageData, TitleAndIndexing) {
  // The first three rows vary the title of an indexable paste. The last three each add a single
  // reason to keep search engines away, so each reason is shown to be enough by itself.
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::string visibility;
    bool password, burn;
    std::string pageTitle;
    bool noIndex;
  } cases[] = {
      {"public", "notes.md", "public", false, false, "notes.md · Vorlane", false},
      {"untitled", std::nullopt, "public", false, false, "abc123 · Vorlane", false},
      {"empty title", "", "public", false, false, "abc123 · Vorlane", false},
      {"unlisted", "t", "unlisted", false, false, "t · Vorlane", true},
      {"password", "t", "public", true, false, "t · Vorlane", true},
      {"burn", "t", "public", false, true, "t · Vorlane", true},
  };
  for (const auto& c : cases) {
    PasteRow r = row();
    r.Title = c.title;
    r.Visibility = c.visibility;
    // Any value will do, as only whether a hash is present is looked at.
    if (c.password) r.PasswordHash = "h";
    r.BurnAfterRead = c.burn;
    PageData d = pastePageData(r, "", false, kNow);
    EXPECT_EQ(textOf(d, "PageTitle"), c.pageTitle) << c.what;
    EXPECT_EQ(flagOf(d, "NoIndex"), c.noIndex) << c.what;
  }
  // Content without a line feed is one line, which takes the singular "line" in the description.
  PasteRow one = row();
  one.Content = "x";
  one.Language = "go";
  EXPECT_EQ(textOf(pastePageData(one, "", false, kNow), "PageDescription"),
            "A go paste on Vorlane: 1 B, 1 line.");
}

TEST(PastePageData, BannerOnlyRightAfterCreation) {
  PageData d = pastePageData(row(), "", false, kNow);
  EXPECT_FALSE(flagOf(d, "JustCreated"));
  EXPECT_FALSE(flagOf(d, "ExpiresAt"));
  // Without an expiry the field is still set, to empty text; were it left out, textOf would give
  // its marker and this would fail.
  EXPECT_EQ(textOf(d, "ExpiresIn"), "");
}

// The rendered paste page: every value lands escaped for its place, and the optional parts show
// exactly when their data says so.
class PastePageRender : public ::testing::Test {
 protected:
  // The suite owns the released pointer until TearDownTestSuite deletes it. The tests only use the
  // set, so one serves them all.
  static void SetUpTestSuite() { ui_ = NewWebUI(WebUIOptions{}).value().release(); }
  static void TearDownTestSuite() { delete ui_; }
  // Goes straight to the template, past the cache and the splicing, which is what makes its result
  // a fit reference for renderPaste.
  std::string render(const PageData& d) { return ui_->execute("paste.html", d).value(); }
  static bool has(const std::string& page, std::string_view s) {
    return page.find(s) != std::string::npos;
  }
  static WebUI* ui_;
};
WebUI* PastePageRender::ui_ = nullptr;

TEST_F(PastePageRender, HostileValuesStayInert) {
  // The values carry characters that would end the place they land in: a quote for attributes,
  // angle brackets and closing tags for element text.
  PasteRow r = row();
  r.ID = "a\"b<c>";
  r.Title = "<script>alert(1)</script>";
  r.CustomSlug = "x\"onmouseover=\"y";
  r.Content = "\"><img src=x onerror=alert(1)>\r\n</script>";
  r.Language = "</span>";
  // The markup goes into the page unescaped, so a harmless "HL" is passed for it. The hostile
  // content then reaches the page through the attribute that holds the text to copy.
  std::string page = render(pastePageData(r, "HL", true, kNow));
  EXPECT_TRUE(has(page, "<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>"));
  EXPECT_TRUE(has(page, "<span class=\"slug\">/x&#34;onmouseover=&#34;y</span>"));
  EXPECT_TRUE(
      has(page, "value=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;&#13;\n&lt;/script&gt;\""));
  // The id is escaped by place: percent-encoded from IdUrl inside the link, and as character
  // references in the data attribute checked next.
  EXPECT_TRUE(has(page, "<a class=\"iconbtn\" href=\"/raw/a%22b%3Cc%3E\">raw</a>"));
  EXPECT_TRUE(has(page, "id=\"main\" data-id=\"a&#34;b&lt;c&gt;\""));
  EXPECT_TRUE(has(page, "<title>&lt;script&gt;alert(1)&lt;/script&gt; · Vorlane</title>"));
  EXPECT_TRUE(has(page, "<span class=\"stats-v\">&lt;/span&gt;</span>"));
  EXPECT_FALSE(has(page, "<script>alert"));
  EXPECT_FALSE(has(page, "<img"));
}

TEST_F(PastePageRender, OptionalParts) {
  PasteRow r = row();
  std::string plain = render(pastePageData(r, "x", false, kNow));
  // The heading has its own fallback for a missing title, unlike the page title, which falls back
  // to the id.
  EXPECT_TRUE(has(plain, "<h1>Untitled paste</h1>"));
  EXPECT_TRUE(has(plain, "<span class=\"slug\">/abc123</span>"));
  EXPECT_FALSE(has(plain, "created-banner"));
  EXPECT_TRUE(has(plain, "id=\"delete-btn\" hidden>delete</button>"));  // shown by the script
  EXPECT_FALSE(has(plain, "Expires"));
  EXPECT_FALSE(has(plain, "Burn"));
  EXPECT_FALSE(has(plain, "Custom URL"));
  EXPECT_TRUE(
      has(plain, "<span class=\"stats-k\">Password</span><span class=\"stats-v\">none</span>"));
  EXPECT_TRUE(has(plain, "<span class=\"stats-v\">text</span>"));
  EXPECT_TRUE(has(plain, "<span class=\"stats-v\">4 B (3 lines)</span>"));
  EXPECT_TRUE(has(plain, "<span data-ts=\"" + std::to_string(kNow - 7200) + "\">2h ago</span>"));
  EXPECT_TRUE(has(plain, "<pre class=\"gutter\" id=\"gutter\" aria-hidden=\"true\">" + lineLink(1) +
                             lineLink(2) + lineLink(3) + "</pre>"));
  EXPECT_TRUE(has(plain, "<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(has(plain, "<meta name=\"description\" content=\"A text paste on Vorlane"));
  EXPECT_FALSE(has(plain, "noindex"));
  // The line feed after the opening tag belongs to the template. HTML parsers drop one directly
  // after a pre tag, so without it a paste beginning with an empty line would lose that line and
  // slip against its numbers.
  EXPECT_TRUE(has(plain, "<pre class=\"codebody\" id=\"codebody\">\nx</pre>"));

  std::string banner = render(pastePageData(r, "x", true, kNow));
  // The script puts the origin before the path, and says "copied" only when the new page did.
  EXPECT_TRUE(has(banner,
                  "<p class=\"created-banner\" id=\"created-banner\">Paste created: <a "
                  "id=\"created-link\" href=\"/abc123\">/abc123</a><span id=\"copied-note\" "
                  "hidden> (link copied to clipboard)</span><span id=\"token-note\" hidden> · "
                  "deletion token: <code id=\"token\"></code></span></p>"));

  r.Title = "t";
  r.CustomSlug = "demo";
  r.BurnAfterRead = true;
  r.PasswordHash = "h";
  // Thirty seconds is less than a minute and is shown as "in 0m", not as already expired.
  r.ExpiresAt = kNow + 30;
  r.Language = "go";
  std::string full = render(pastePageData(r, "x", true, kNow));
  EXPECT_TRUE(has(full, "<h1>t</h1>"));
  EXPECT_TRUE(has(full, "<meta name=\"robots\" content=\"noindex\">"));
  // The custom slug takes the place of the id that the plain page shows here.
  EXPECT_TRUE(has(full, "<span class=\"slug\">/demo</span>"));
  EXPECT_TRUE(
      has(full, "<span class=\"stats-k\">Expires</span><span class=\"stats-v\">in 0m</span>"));
  EXPECT_TRUE(has(
      full, "<span class=\"stats-k\">Burn</span><span class=\"stats-v\">burn after read</span>"));
  EXPECT_TRUE(
      has(full, "<span class=\"stats-k\">Custom URL</span><span class=\"stats-v\">/demo</span>"));
  EXPECT_TRUE(has(full, "<span class=\"stats-v\">protected</span>"));
  EXPECT_TRUE(has(full, "<span class=\"stats-summary\">go · 4 B · 3 views · 2h ago</span>"));
}

TEST_F(PastePageRender, UnlockPage) {
  auto unlock = [&](bool wrong) {
    return ui_->execute("unlock.html", unlockPageData(row(), wrong, kNow)).value();
  };
  // The row has no password, yet the unlock page comes out in full: unlockPageData does not look
  // at the hash and leaves that decision to its caller.
  std::string page = unlock(false);
  EXPECT_TRUE(has(page, "<h1>This paste is locked</h1>"));
  EXPECT_TRUE(has(page,
                  "<p class=\"unlock-sub\">Enter the password to view <span "
                  "class=\"slug\">/abc123</span></p>"));
  EXPECT_TRUE(has(page, "<form method=\"post\">"));
  EXPECT_TRUE(
      has(page,
          "<input type=\"password\" name=\"password\" id=\"password\" placeholder=\"Password\" "
          "aria-label=\"Password\" autocomplete=\"current-password\" autofocus>"));
  EXPECT_TRUE(has(page, "id=\"pwreveal\" type=\"button\" title=\"Show password\""));
  EXPECT_TRUE(has(page, "<title>Unlock paste · Vorlane</title>"));
  // The unlock page is marked noindex whatever the row's visibility; this row is public.
  EXPECT_TRUE(has(page, "<meta name=\"robots\" content=\"noindex\">"));
  EXPECT_TRUE(has(page, "<button class=\"btn unlock-btn\" type=\"submit\">Unlock</button>"));
  EXPECT_TRUE(
      has(page, "Created <span data-ts=\"" + std::to_string(kNow - 7200) + "\">2h ago</span>"));
  EXPECT_FALSE(has(page, "name=\"next\""));
  EXPECT_FALSE(has(page, "Wrong password"));
  // The message is tied to the field it is about.
  std::string wrong = unlock(true);
  EXPECT_TRUE(has(wrong,
                  "<p class=\"unlock-err\" id=\"pw-err\" role=\"alert\">Wrong password. Try "
                  "again.</p>"));
  EXPECT_TRUE(has(wrong, "autofocus aria-invalid=\"true\" aria-describedby=\"pw-err\">"));
}

// The QR panel shows the origin each reader named: the kept parts are shared between views, so
// two hosts reading one cached paste each get their own link and code, spliced or not.
TEST_F(PastePageRender, QrPanelFollowsEachRequestsLinkThroughTheCache) {
  PasteRow r = row();
  r.Content = "package main\n";
  r.Language = "go";
  MarkupCache cache(1 << 20);
  const std::string links[] = {"http://a.example:8080/abc123", "https://b.example/abc123"};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& link : links) {
      const std::string want =
          render(pastePageData(r, *cache.markup(r), false, kNow, cache.cut(), link));
      http::ResponseWriter w;
      renderPaste(w, *ui_, cache, r, false, kNow, false, nullptr, false, {}, link);
      EXPECT_EQ(w.body(), want) << link;
      EXPECT_TRUE(has(w.body(), "<p class=\"qr-link\">" + link + "</p>")) << link;
      EXPECT_TRUE(has(w.body(), "aria-label=\"QR code of the link " + link + "\"")) << link;
      for (const std::string& other : links) {
        if (other != link) {
          EXPECT_FALSE(has(w.body(), other)) << link;
        }
      }
    }
  }
  // Without a known origin there is no panel, and the download button stays.
  http::ResponseWriter none;
  renderPaste(none, *ui_, cache, r, false, kNow);
  EXPECT_FALSE(has(none.body(), "id=\"qr-toggle\""));
  EXPECT_TRUE(has(none.body(), "href=\"/raw/abc123?download=1\" id=\"download-link\""));
}

// The page spliced from its frame and kept parts is the page the template makes whole: as it is,
// and gzipped (decompressing to those bytes), for hostile values too; a title that could pass
// for one of the splice's stand-ins only makes it take the ordinary path.
TEST_F(PastePageRender, GzipPageDecompressesToTheIdentityPage) {
  using http::testing::gunzip;
  std::string code;
  for (int i = 0; i < 500; ++i) code += "func f" + std::to_string(i) + "() { return \"<x>\" }\r\n";
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::string content;
    bool justCreated;
    bool spliced;
    std::optional<int64_t> expiresAt = std::nullopt;
  } cases[] = {
      {"plain", std::nullopt, code, false, true},
      {"created", "t", code, true, true},
      {"expiring", "t", code, false, true, kNow + 86400},
      {"hostile", "<script>\"'&", "\"><img src=x>\r\n</script>&amp;", false, true},
      {"a stand-in in the title", "\x01vorlane:markup\x01", code, false, false},
      {"a stand-in of a view's field", "\x01vorlane:view1\x01", code, false, false},
      {"a stray \\x01", "\x01", code, false, false},
  };
  for (const auto& c : cases) {
    PasteRow r = row();
    r.Title = c.title;
    r.Content = c.content;
    r.Language = "go";
    r.ExpiresAt = c.expiresAt;
    MarkupCache cache(1 << 20);
    // The pieces made, then kept with the frame around them; later views differ in their count
    // and ages only, which the kept frame takes.
    for (int round = 0; round < 3; ++round) {
      r.ViewCount = round * 999;
      const int64_t now = kNow + round * 4000;
      // The page as the template makes it whole.
      const std::string want = render(pastePageData(r, *cache.markup(r), c.justCreated, now));
      http::ResponseWriter plain;
      renderPaste(plain, *ui_, cache, r, c.justCreated, now);
      EXPECT_EQ(plain.sentHeaders().value("Content-Encoding"), "") << c.what;
      EXPECT_FALSE(plain.codingKept()) << c.what;
      EXPECT_EQ(plain.body(), want) << c.what;
      // Whichever way the page was made, it runs under the set's policy.
      EXPECT_EQ(plain.sentHeaders().value("Content-Security-Policy"), ui_->contentSecurityPolicy())
          << c.what;
      http::ResponseWriter gz;
      renderPaste(gz, *ui_, cache, r, c.justCreated, now, true);
      EXPECT_EQ(gz.status(), 200) << c.what;
      EXPECT_EQ(gz.codingKept(), c.spliced) << c.what;
      EXPECT_EQ(gz.sentHeaders().value("Content-Security-Policy"), ui_->contentSecurityPolicy())
          << c.what;
      if (c.spliced) {
        EXPECT_EQ(gz.sentHeaders().value("Content-Encoding"), "gzip") << c.what;
        EXPECT_EQ(gunzip(gz.body()), plain.body()) << c.what;
        EXPECT_LT(gz.body().size(), plain.body().size()) << c.what;
        EXPECT_EQ(gz.sentHeaders().has("ETag"), !c.justCreated) << c.what;
        EXPECT_EQ(gz.sentHeaders().value("Cache-Control"), c.justCreated ? "private, no-store" : "")
            << c.what;
        if (!c.justCreated) {
          // The identity tag with the coding's suffix.
          EXPECT_EQ(gz.sentHeaders().value("ETag"),
                    http::tagWithSuffix(plain.sentHeaders().value("ETag"), "-gz"))
              << c.what;
        }
      } else {
        // Left to the encoding middleware, as any other answer.
        EXPECT_EQ(gz.body(), plain.body()) << c.what;
        EXPECT_FALSE(gz.sentHeaders().has("Content-Encoding")) << c.what;
      }
    }
    EXPECT_EQ(cache.entries(), 1u) << c.what;
    auto kept = cache.pieces(r, nullptr, nullptr);
    ASSERT_TRUE(kept) << c.what;
    MutexLock lock(kept->frameSlot->mu);
    EXPECT_EQ(kept->frameSlot->frame != nullptr, c.spliced) << c.what;
  }
  // Another view count is another page, and another tag; the same page keeps its tag.
  PasteRow r = row();
  r.Content = code;
  MarkupCache cache(1 << 20);
  auto tagOf = [&](const PasteRow& x) {
    http::ResponseWriter w;
    renderPaste(w, *ui_, cache, x, false, kNow, true);
    return std::string(w.sentHeaders().value("ETag"));
  };
  const std::string first = tagOf(r);
  EXPECT_EQ(tagOf(r), first);
  r.ViewCount += 1;
  EXPECT_NE(tagOf(r), first);
}

TEST_F(PastePageRender, RowReadWithoutItsContentReadsItOnlyToMakeTheParts) {
  PasteRow full = row();
  full.Language = "go";
  for (int i = 0; i < 200; ++i) full.Content += "var x" + std::to_string(i) + " = 1\n";
  PasteRow head = full;
  head.Content.clear();
  // This flag, not the empty content, is what makes renderPaste ask the reader. Size is not set
  // here, so the size on the page has to come from the cached parts.
  head.ContentLeftOut = true;
  MarkupCache cache(1 << 20);
  // This puts the markup into the same cache but not the gutter or the attribute text, so the
  // first view below still has to read the content.
  const std::string want = render(pastePageData(full, *cache.markup(full), false, kNow));
  int reads = 0;
  ContentReader read = [&](const PasteRow& h) -> std::expected<std::optional<std::string>, Error> {
    ++reads;
    EXPECT_EQ(h.ID, full.ID);
    return full.Content;
  };
  for (int round = 0; round < 3; ++round) {
    http::ResponseWriter w;
    // The row is passed by value, so content or sizes filled in during one view do not carry over
    // to the next.
    renderPaste(w, *ui_, cache, head, false, kNow, false, read);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), want);
  }
  // The first view reads the content to make the parts; the other two find them in the cache.
  EXPECT_EQ(reads, 1);
  // Content that is gone since the row was read, and a storage failure, each with a fresh cache.
  struct Case {
    // The reader has three outcomes: an empty optional for a paste that is gone, a database error,
    // and an unavailable store. The last is answered with 503 and its own text, not with the 500
    // and "db error" that renderPaste passes along.
    std::expected<std::optional<std::string>, Error> got;
    int status;
    std::string_view body;
  } cases[] = {
      {std::optional<std::string>(), 404, "404 page not found"},
      {std::unexpected(Error::database("malformed")), 500, "db error"},
      {std::unexpected(Error::unavailable("disk I/O error")), 503, "storage unavailable"},
  };
  for (const auto& c : cases) {
    MarkupCache fresh(1 << 20);
    http::ResponseWriter w;
    // Gzip is asked for, but the failure comes before any coding is set, so the message can be
    // searched for in the body as it is.
    renderPaste(w, *ui_, fresh, head, false, kNow, true, [&](const PasteRow&) { return c.got; });
    EXPECT_EQ(w.status(), c.status);
    EXPECT_NE(w.body().find(c.body), std::string::npos) << w.body();
    // A failed read leaves no entry behind, so a later view would ask the reader again.
    EXPECT_EQ(fresh.entries(), 0u);
  }
}

TEST_F(PastePageRender, ALargePasteShowsItsFirstLinesAndSaysSo) {
  PasteRow full = row();
  full.Language = "go";
  full.Content.clear();
  for (int i = 1; i <= 500; ++i) full.Content += "var x" + std::to_string(i) + " = 1\n";
  PasteRow head = full;
  head.Content.clear();
  head.ContentLeftOut = true;
  head.Size = static_cast<int64_t>(full.Content.size());
  // Over the line bound only, then over the byte bound only; and a paste within both.
  struct Case {
    PageCut cut;
    bool cut_;
    std::string_view notice;
  } cases[] = {
      {{1 << 20, 200}, true, "first 50 of 501 lines"},
      {{4000, 20000}, true, "first 84 of 501 lines"},
      {{1 << 20, 501}, false, ""},
  };
  for (const auto& c : cases) {
    MarkupCache cache(1 << 20, c.cut);
    // The whole template's page, made from the whole row, is what the splice of the cut parts
    // gives from a row read without its content.
    const std::string want =
        render(pastePageData(full, *cache.markup(full), false, kNow, cache.cut()));
    int reads = 0;
    ContentReader read = [&](const PasteRow&) -> std::expected<std::optional<std::string>, Error> {
      ++reads;
      return full.Content;
    };
    for (int round = 0; round < 2; ++round) {
      http::ResponseWriter w;
      renderPaste(w, *ui_, cache, head, false, kNow, false, read);
      EXPECT_EQ(w.body(), want);
    }
    EXPECT_EQ(reads, 1);
    const bool shown = want.find("var x500 = 1") != std::string::npos;
    EXPECT_EQ(shown, !c.cut_) << c.notice;
    if (!c.cut_) {
      EXPECT_EQ(want.find("id=\"cut-notice\""), std::string::npos);
      continue;
    }
    EXPECT_NE(want.find(c.notice), std::string::npos) << c.notice;
    EXPECT_NE(want.find("href=\"/raw/abc123?download=1\""), std::string::npos);
    // Neither the code, nor the numbers, nor the text that copy takes go past the part shown.
    const std::string last = c.cut.maxLines == 200 ? "var x50 = 1" : "var x84 = 1";
    const std::string next = c.cut.maxLines == 200 ? "var x51 = 1" : "var x85 = 1";
    EXPECT_NE(want.find(last), std::string::npos);
    EXPECT_EQ(want.find(next), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlane
