#include "api/can_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/multipart.h"
#include "json/decoder.h"
#include "service/handler_test_support.h"

namespace vorlane {
namespace {

TEST(ItemMeta, FixedKeyOrderAndNullTitle) {
  PasteRow row;
  row.ID = "abc234";
  row.ContentType = "image/png";
  row.Size = 12;
  row.Content = "ignored";
  EXPECT_EQ(json::encode(itemMeta::of(PasteRow(row)).toJSON()),
            R"({"id":"abc234","title":null,"content_type":"image/png","size":12,)"
            R"("url":"/api/pastes/abc234"})");
  EXPECT_EQ(json::encode(itemMeta::of(PasteRow(row), "https://p.example").toJSON()),
            R"({"id":"abc234","title":null,"content_type":"image/png","size":12,)"
            R"("url":"/api/pastes/abc234","link":"https://p.example/api/pastes/abc234"})");
  row.Title = "";
  EXPECT_EQ(json::encode(itemMeta::of(std::move(row)).toJSON()),
            R"({"id":"abc234","title":"","content_type":"image/png","size":12,)"
            R"("url":"/api/pastes/abc234"})");
}

// The can endpoints in-process, over a real store and a fake clock.
class CanHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  struct Part {
    std::string name, fileName, content;
  };
  // Calls handleCreateCan directly, so admitCreateCan never runs and no token of the can bucket is
  // spent. A part with an empty fileName becomes a plain field, any other a file. Names and
  // contents are written unescaped, so a quote in a name or the delimiter in a content would break
  // the framing.
  testing::Answer createCan(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
      body += "--B\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"";
      body += "\r\n\r\n" + p.content + "\r\n";
    }
    body += "--B--\r\n";
    testing::Call c;
    c.method = "POST";
    c.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
    c.body = std::move(body);
    return testing::HandlerBench::answer([&](auto& w, auto& r) { cans_.handleCreateCan(w, r); },
                                         std::move(c));
  }
  // The id of a can made through the endpoint.
  std::string made(const std::vector<Part>& parts) {
    testing::Answer a = createCan(parts);
    // ASSERT macros return void and cannot be used in a function that returns a string, so after a
    // refused creation the test continues with whatever id was decoded.
    EXPECT_EQ(a.status, 201) << a.body;
    std::string id;
    EXPECT_TRUE(json::decodeObject(a.body, {{"id", &id}}));
    return id;
  }
  testing::Answer getCan(std::string id, std::string query = "") {
    testing::Call c;
    c.params = {{"id", std::move(id)}};
    c.query = std::move(query);
    return testing::HandlerBench::answer([&](auto& w, auto& r) { cans_.handleGetCan(w, r); },
                                         std::move(c));
  }
  testing::Answer getItem(std::string item, std::string query = "") {
    testing::Call c;
    // The item reads below succeed with a can id that matches nothing, so an item is found by its
    // own id alone.
    c.params = {{"id", "ignored"}, {"item", std::move(item)}};
    c.query = std::move(query);
    return testing::HandlerBench::answer([&](auto& w, auto& r) { cans_.handleCanItem(w, r); },
                                         std::move(c));
  }
  // Call this while the database is still intact: value() throws when the listing failed, and
  // at(0) when the can has no items.
  std::string firstItem(const std::string& can) {
    return bench_.store->ListCanItems(can).value().at(0).ID;
  }

  // Must stay above cans_: members are built in declaration order and destroyed in reverse, and
  // the handlers hold a reference to the bench's store.
  testing::HandlerBench bench_;
  CanHandlers cans_{bench_.services(64, 16)};
};

// The first two rows carry two faults each and expect only one message, which fixes the order:
// visibility, then expires_in, then json_items. The item and the file are 17 bytes long, one over
// the fixture's limit of 16.
TEST_F(CanHandlersTest, CreationRefusalsInTheOrderOfTheChecks) {
  std::string tooMany = "[";
  // The bound is inclusive, so the array gets one element more than the limit: 1001 for a maximum
  // of 1000.
  for (int i = 0; i <= http::kMaxFormParts; ++i) tooMany += i ? ",{}" : "{}";
  tooMany += "]";
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string error;
  } cases[] = {
      {{{"visibility", "", "secret"}, {"expires_in", "", "soon"}},
       400,
       "visibility must be public or unlisted"},
      {{{"expires_in", "", "soon"}, {"json_items", "", "nope"}}, 400, "invalid expires_in"},
      {{{"json_items", "", "nope"}}, 400, "invalid json_items"},
      {{{"json_items", "", tooMany}}, 413, "can exceeds max 1000 items"},
      {{{"json_items", "", R"([{"title":"t","content":"seventeen bytes!!"}])"}},
       413,
       "item \"t\" exceeds max"},
      {{{"f", "big.bin", std::string(17, 'x')}}, 413, "file \"big.bin\" exceeds max 16 bytes"},
      {{{"title", "", "empty"}}, 400, "can needs at least one item (files or json_items)"},
  };
  for (const Case& c : cases) {
    testing::Answer a = createCan(c.parts);
    EXPECT_EQ(a.status, c.status) << c.error;
    // Encoding the expected message escapes the quotes around names such as "big.bin"; the handler
    // ends its JSON with a newline.
    EXPECT_EQ(a.body, json::encode(json::Value::object().set("error", c.error)) + "\n");
  }
}

TEST_F(CanHandlersTest, ExpiryAndPasswordOfTheCanAndItsItems) {
  const std::string id = made({{"expires_in", "", "1m"},
                               {"password", "", "pw"},
                               {"json_items", "", R"([{"title":"a","content":"<b>x</b>"}])"}});
  const std::string item = firstItem(id);
  EXPECT_EQ(getCan(id).status, 401);
  EXPECT_EQ(getCan(id, "password=no").body, "{\"error\":\"password required\"}\n");
  // The password was set on the can alone, yet it guards each item read directly as well.
  EXPECT_EQ(getItem(item).status, 401);
  testing::Answer a = getItem(item, "password=pw");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<b>x</b>");
  // The markup comes back byte for byte, but these headers make a browser show it as text instead
  // of rendering it.
  EXPECT_EQ(a.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.value("Content-Security-Policy"), "sandbox");

  bench_.clock.advance(std::chrono::seconds(60));  // the expiry itself: still served
  a = getCan(id, "password=pw");
  EXPECT_EQ(a.status, 200);
  // The can's own keys are in alphabetical order, while the item keeps the order of
  // itemMeta::toJSON. A can created without a title reads as "", and size 8 is the byte length of
  // <b>x</b>.
  EXPECT_EQ(a.body,
            R"({"created_at":1700000000,"id":")" + id + R"(","items":[{"id":")" + item +
                R"(","title":"a","content_type":"text/plain","size":8,"url":"/api/pastes/)" + item +
                R"("}],"title":"","visibility":"public"})" + "\n");
  // Created at 1700000000 with 1m, the can expires at 1700000060. That second was still served;
  // 1700000061 is the first one refused, even with the right password.
  bench_.clock.advance(std::chrono::seconds(1));
  a = getCan(id, "password=pw");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"can expired\"}\n");
  a = getItem(item, "password=pw");  // an item ends with its can
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"can expired\"}\n");
}

// The answers when the database under the store fails.
TEST_F(CanHandlersTest, FailingDatabaseAnswers) {
  const std::string kDbError = "{\"error\":\"db error\"}\n";
  // Made before anything is broken, since the trigger below blocks every later can.
  const std::string id = made({{"f", "a.txt", "x"}});
  const std::string item = firstItem(id);

  ASSERT_TRUE(
      bench_.exec("CREATE TRIGGER no_can BEFORE INSERT ON paste_cans BEGIN "
                  "SELECT RAISE(ABORT, 'no cans'); END"));
  testing::Answer a = createCan({{"f", "b.txt", "y"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);

  ASSERT_TRUE(bench_.exec("ALTER TABLE pastes RENAME TO gone"));
  a = getCan(id);  // the can is found, its items cannot be listed
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
  // The same missing table that gave the can a 500 reads as an absent item here.
  a = getItem(item);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"item not found\"}\n");

  // The item's lookup reads its can's password and expiry with it: when the can's row cannot be
  // read, neither can the item, which reads as none.
  ASSERT_TRUE(
      bench_.exec("ALTER TABLE gone RENAME TO pastes; "
                  "ALTER TABLE paste_cans DROP COLUMN expires_at"));
  a = getItem(item);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"item not found\"}\n");
  a = getCan(id);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
}

// Reads of a large item share one copy of its bytes, and answer them as the small one's path
// would: the file's name, the untrusted-content headers, the bytes themselves.
TEST_F(CanHandlersTest, LargeItemReadsShareOneCopy) {
  std::string big;
  while (big.size() < 100'000) big += "a line of an uploaded log\n";
  CanHandlers large{bench_.services()};
  testing::Call create;
  create.method = "POST";
  create.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
  create.body = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.log\"\r\n\r\n" +
                big + "\r\n--B--\r\n";
  testing::Answer made = testing::HandlerBench::answer(
      [&](auto& w, auto& r) { large.handleCreateCan(w, r); }, std::move(create));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string can;
  ASSERT_TRUE(json::decodeObject(made.body, {{"id", &can}}));
  const std::string item = firstItem(can);
  auto serve = [&](http::ResponseWriter& w) {
    testing::Call c;
    c.params = {{"id", "ignored"}, {"item", item}};
    testing::HandlerBench::serve([&](auto& w2, auto& r) { large.handleCanItem(w2, r); },
                                 std::move(c), w);
  };
  http::ResponseWriter one, two;
  serve(one);
  serve(two);
  ASSERT_EQ(one.status(), 200);
  ASSERT_EQ(one.bodyRuns().size(), 1u);
  EXPECT_EQ(one.bodyRuns()[0].data(), two.bodyRuns()[0].data());
  EXPECT_EQ(one.holding().owned, 0u);
  testing::Call c;
  c.params = {{"id", "ignored"}, {"item", item}};
  const testing::Answer flat = testing::HandlerBench::answer(
      [&](auto& w, auto& r) { large.handleCanItem(w, r); }, std::move(c));
  EXPECT_EQ(flat.body, big);
  EXPECT_EQ(flat.headers.value("Content-Disposition"),
            "inline; filename=\"big.log\"; filename*=UTF-8''big.log");
  EXPECT_EQ(flat.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(flat.headers.value("Content-Security-Policy"), "sandbox");
}

// A full database file is no fault of the request: 503 with Retry-After, not "db error".
TEST_F(CanHandlersTest, FullDatabaseAnswers503) {
  ASSERT_TRUE(bench_.store->write([](db::Connection& c) -> std::expected<void, Error> {
    return c.exec("PRAGMA max_page_count = 1");
  }));
  testing::Answer a;
  // Free space in the existing pages still takes some cans, so creation repeats until one is
  // refused. If all 200 fit, the status stays 201 and the check after the loop fails.
  for (int i = 0; i < 200 && a.status != 503; ++i) {
    a = createCan({{"f", "a.txt", std::string(16, 'x')}});
    ASSERT_TRUE(a.status == 201 || a.status == 503) << a.body;
  }
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.value("Retry-After"), "5");
  EXPECT_EQ(a.body, "{\"error\":\"storage unavailable\"}\n");
}

}  // namespace
}  // namespace vorlane
