// The paste endpoints in-process, over a real store and a fake clock: creation and its refusals,
// the rate limit as time moves, expiry, passwords, raw answers, deletion, and every answer a
// failing database gives.
#include "api/paste_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json/decoder.h"
#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using testing::Answer;
using testing::Call;
using testing::HandlerBench;
using namespace std::chrono_literals;

class PasteHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  Answer create(std::string body, std::string remote = "127.0.0.1:5000") {
    Call c;
    c.method = "POST";
    c.body = std::move(body);
    c.remote = std::move(remote);
    return HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleCreatePaste(w, r); },
                                std::move(c));
  }
  // The id of a paste made through the endpoint; its deletion token in `token`.
  std::string made(const std::string& body, std::string* token = nullptr) {
    bench_.clock.advance(1s);  // a token for every creation
    Answer a = create(body);
    EXPECT_EQ(a.status, 201) << a.body;
    std::string id, tok;
    EXPECT_TRUE(json::decodeObject(a.body, {{"id", &id}, {"deletion_token", &tok}}));
    if (token) *token = tok;
    return id;
  }
  template <typename Method>
  Answer call(Method method, std::string id, std::string query = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call c;
    c.params = {{"id", std::move(id)}};
    c.query = std::move(query);
    c.headers = std::move(headers);
    return HandlerBench::answer([&](auto& w, auto& r) { (pastes_.*method)(w, r); }, std::move(c));
  }

  HandlerBench bench_;
  PasteHandlers pastes_{bench_.services(64, 1024)};
};

TEST_F(PasteHandlersTest, CreatedPasteAnswer) {
  Answer a = create(R"({"content":"hi","expires_in":"90s"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.value("X-RateLimit-Limit"), "1");
  EXPECT_EQ(a.headers.value("X-RateLimit-Burst"), "5");
  std::string id, token;
  ASSERT_TRUE(json::decodeObject(a.body, {{"id", &id}, {"deletion_token", &token}}));
  EXPECT_EQ(a.body, R"({"api_url":"/api/pastes/)" + id + R"(","created_at":1700000000,)" +
                        R"("deletion_token":")" + token + R"(","expires_at":1700000090,"id":")" +
                        id + R"(","rate_limit":{"burst":5,"create_per_sec":1},"raw_url":"/raw/)" +
                        id + R"(","url":"/)" + id + "\"}\n");
  // No Host and no base URL: the link stays relative; the JSON fields never change.
  EXPECT_EQ(a.headers.value("Location"), "/" + id);
}

TEST_F(PasteHandlersTest, CreationRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "invalid json body"},
      {R"({"content":7})", 400, "invalid json body"},
      {R"({"content":" \n\t"})", 400, "content is required"},
      {R"({"content":")" + std::string(65, 'x') + "\"}", 413, "content exceeds max 64 bytes"},
      {R"({"content":"x","visibility":"secret"})", 400, "visibility must be public or unlisted"},
      {R"({"content":"x","custom_slug":"api"})", 400, "that slug is reserved"},
  };
  for (const Case& c : cases) {
    bench_.clock.advance(1s);
    Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, R"({"error":")" + c.error + "\"}\n") << c.body;
  }
  Call tooLarge;
  tooLarge.method = "POST";
  tooLarge.bodyTooLarge = true;
  Answer a = HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleCreatePaste(w, r); },
                                  std::move(tooLarge));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "{\"error\":\"content exceeds max 64 bytes\"}\n");
}

TEST_F(PasteHandlersTest, CreationIsRateLimitedPerClientUntilTheClockMoves) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(create(R"({"content":"x"})").status, 201) << i;
  Answer a = create(R"({"content":"x"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.headers.value("Retry-After"), "1");
  EXPECT_EQ(a.headers.value("X-RateLimit-Limit"), "1");
  EXPECT_EQ(a.body, "{\"error\":\"rate limit exceeded\"}\n");
  // Even a refused body costs a token, and is refused for the rate first.
  EXPECT_EQ(create("{").status, 429);
  EXPECT_EQ(create(R"({"content":"x"})", "127.0.0.2:1").status, 201);  // another client
  bench_.clock.advance(999ms);
  EXPECT_EQ(create(R"({"content":"x"})").status, 429);
  bench_.clock.advance(1ms);
  EXPECT_EQ(create(R"({"content":"x"})").status, 201);
  EXPECT_EQ(create(R"({"content":"x"})").status, 429);
}

TEST_F(PasteHandlersTest, ExpiryIsJudgedByTheClockOnEveryRead) {
  const std::string id = made(R"({"content":"soon gone","expires_in":"1h"})");
  bench_.clock.advance(3600s);  // now equals the expiry: still served
  EXPECT_EQ(call(&PasteHandlers::handleGetPaste, id).status, 200);
  Answer raw = call(&PasteHandlers::handleRaw, id);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "soon gone");
  bench_.clock.advance(1s);
  Answer a = call(&PasteHandlers::handleGetPaste, id);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"paste expired\"}\n");
  raw = call(&PasteHandlers::handleRaw, id);
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, "paste expired\n");
  EXPECT_EQ(raw.headers.value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PasteHandlersTest, ReadsOfAProtectedPaste) {
  const std::string id = made(R"({"content":"secret","password":"pw","language":"go"})");
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"", {}, 401},
      {"password=no", {}, 401},
      {"password=", {}, 401},
      {"password=pw", {}, 200},
      {"", {{"X-Paste-Password", "pw"}}, 200},
      {"password=pw", {{"X-Paste-Password", "no"}}, 401},  // the header wins
  };
  for (const Case& c : cases) {
    Answer a = call(&PasteHandlers::handleGetPaste, id, c.query, c.headers);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "{\"error\":\"password required\"}\n");
    }
  }
  Answer a = call(&PasteHandlers::handleGetPaste, id, "password=pw");
  EXPECT_EQ(a.body, R"({"content":"secret","content_type":"text/plain","created_at":1700000001,)"
                    R"("id":")" +
                        id +
                        R"(","language":"go","title":null,"view_count":0,"visibility":"public"})"
                        "\n");
  // The raw view never takes a password.
  Answer raw = call(&PasteHandlers::handleRaw, id, "password=pw");
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(raw.body, "password required\n");
}

TEST_F(PasteHandlersTest, RawAnswerIsSandboxedAndCounted) {
  const std::string id = made(R"({"content":"<script>1</script>","content_type":"text/html"})");
  Answer a = call(&PasteHandlers::handleRaw, id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<script>1</script>");
  EXPECT_EQ(a.headers.values("Content-Type"),
            std::vector<std::string_view>{"text/html; charset=utf-8"});
  EXPECT_EQ(a.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(bench_.store->GetPaste(id).value()->ViewCount, 1);
  EXPECT_EQ(call(&PasteHandlers::handleRaw, "nosuch").body, "not found\n");
}

TEST_F(PasteHandlersTest, BurnAfterReadGoesWithTheFirstJsonRead) {
  const std::string id = made(R"({"content":"once","burn_after_read":true})");
  EXPECT_EQ(call(&PasteHandlers::handleGetPaste, id).status, 200);
  Answer a = call(&PasteHandlers::handleGetPaste, id);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"paste not found\"}\n");
}

TEST_F(PasteHandlersTest, DeletionChecksThenDeletes) {
  std::string token;
  const std::string id = made(R"({"content":"x"})", &token);
  struct Case {
    std::string id, query;
    int status;
    std::string body;
  } refusals[] = {
      {id, "", 400, R"({"error":"token required"})"},
      {"nosuch", "token=" + token, 404, R"({"error":"paste not found"})"},
      {id, "token=wrong", 403, R"({"error":"invalid token"})"},
  };
  for (auto method : {&PasteHandlers::handleDeletePaste, &PasteHandlers::handleRedeemDeletion}) {
    for (const Case& c : refusals) {
      Answer a = call(method, c.id, c.query);
      EXPECT_EQ(a.status, c.status) << c.query;
      EXPECT_EQ(a.body, c.body + "\n") << c.query;
    }
  }
  Answer a = call(&PasteHandlers::handleDeletePaste, id, "token=" + token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"soft-deleted\"}\n");
  EXPECT_FALSE(bench_.store->GetPaste(id).value());

  const std::string other = made(R"({"content":"y"})", &token);
  a = call(&PasteHandlers::handleRedeemDeletion, other, "token=" + token);
  EXPECT_EQ(a.body, "{\"status\":\"deleted\"}\n");
}

// The answers of every endpoint when the database under the store fails: statements that
// cannot be prepared once a table is gone, and writes refused by a trigger or a full file.
// On the I/O thread the listing serves only a kept answer, and asks for a worker to make one.
TEST_F(PasteHandlersTest, TheListingMakesItsAnswerOnAWorkerAndServesItFromTheIoThread) {
  made(R"({"content":"listed"})");
  auto list = [&](bool onIoThread) {
    Call c;
    c.onIoThread = onIoThread;
    return HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleListPublic(w, r); }, c);
  };
  Answer a = list(true);
  EXPECT_TRUE(a.handedOff);
  EXPECT_EQ(a.body, "");
  const Answer built = list(false);
  EXPECT_FALSE(built.handedOff);
  EXPECT_EQ(built.status, 200);
  a = list(true);
  EXPECT_FALSE(a.handedOff);
  EXPECT_EQ(a.body, built.body);
  // Within the second, an unlisted paste leaves the kept answer and a public one with an expiry
  // ends it.
  EXPECT_EQ(create(R"({"content":"hidden","visibility":"unlisted"})", "127.0.0.2:5000").status,
            201);
  EXPECT_FALSE(list(true).handedOff);
  EXPECT_EQ(create(R"({"content":"shown","expires_in":"1h"})", "127.0.0.3:5000").status, 201);
  EXPECT_TRUE(list(true).handedOff);
  EXPECT_NE(list(false).body, built.body);
}

// A kept first page takes in the public pastes created after it, exactly where a fresh read
// of the database puts them: pastes of one second without expiry first and in creation order,
// then those that expire; a full page drops its last row, a short one grows, the total follows.
TEST_F(PasteHandlersTest, KeptFirstPagesTakeInNewPastesAsAFreshReadWould) {
  auto list = [&](int64_t limit, bool onIoThread) {
    Call c;
    c.query = "limit=" + std::to_string(limit);
    c.onIoThread = onIoThread;
    return HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleListPublic(w, r); }, c);
  };
  auto fresh = [&](int64_t limit) {
    auto page = bench_.store->ListPublic(limit, 0);
    EXPECT_TRUE(page);
    return ListingCache::render({std::move(page->rows), limit, 0, page->total});
  };
  // Each create from its own address, clear of the creation limit.
  int address = 1;
  auto add = [&](const std::string& body) {
    ++address;
    ASSERT_EQ(create(body, "127.0.1." + std::to_string(address) + ":5000").status, 201) << body;
  };
  const int64_t limits[] = {1, 2, 3, 25};
  for (int64_t limit : limits) list(limit, false);  // an empty listing, kept
  const struct {
    std::string body;
    bool takenIn;  // the kept pages take it in, rather than being made again
  } creates[] = {
      {R"({"content":"first"})", true},
      {R"({"content":"two words","title":"t","language":"go"})", true},
      {R"({"content":"expires","expires_in":"1h"})", false},
      {R"({"content":"three\nlines\nhere","custom_slug":"slugged"})", true},
      {R"({"content":"unlisted","visibility":"unlisted"})", true},
      {R"({"content":"é","language":"python"})", true},
      {R"({"content":"also expires","expires_in":"2h"})", false},
      {R"({"content":"last"})", true},
  };
  for (const auto& c : creates) {
    add(c.body);
    for (int64_t limit : limits) {
      Answer a = list(limit, true);
      EXPECT_EQ(a.handedOff, !c.takenIn) << c.body << " limit " << limit;
      if (a.handedOff) a = list(limit, false);
      EXPECT_EQ(a.body, fresh(limit)) << c.body << " limit " << limit;
    }
  }
  // The next second ends them all.
  bench_.clock.advance(1s);
  EXPECT_TRUE(list(25, true).handedOff);
}

TEST_F(PasteHandlersTest, FailingDatabaseAnswers) {
  std::string token;
  const std::string id = made(R"({"content":"x"})", &token);
  const std::string burning = made(R"({"content":"secret","burn_after_read":true})");
  const std::string kDbError = "{\"error\":\"db error\"}\n";

  ASSERT_TRUE(
      bench_.exec("CREATE TRIGGER no_update BEFORE UPDATE ON pastes BEGIN "
                  "SELECT RAISE(ABORT, 'no updates'); END; "
                  "CREATE TRIGGER no_delete BEFORE DELETE ON pastes BEGIN "
                  "SELECT RAISE(ABORT, 'no deletes'); END; "
                  "CREATE TRIGGER no_insert BEFORE INSERT ON pastes BEGIN "
                  "SELECT RAISE(ABORT, 'no inserts'); END"));
  Answer a = call(&PasteHandlers::handleDeletePaste, id, "token=" + token);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
  a = call(&PasteHandlers::handleRedeemDeletion, id, "token=" + token);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
  // Creation shows the engine's own words, with status 400.
  bench_.clock.advance(1s);
  a = create(R"({"content":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"constraint failed: no inserts (1811)\"}\n");
  // The view count fails silently; the raw answer stands.
  EXPECT_EQ(call(&PasteHandlers::handleRaw, id).status, 200);
  // A burn that does not take shows nothing: the content would stay readable.
  a = call(&PasteHandlers::handleGetPaste, burning);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);

  ASSERT_TRUE(bench_.exec("ALTER TABLE pastes RENAME TO gone"));
  a = call(&PasteHandlers::handleGetPaste, id);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
  a = HandlerBench::answer([&](auto& w, auto& r) { pastes_.handleListPublic(w, r); }, Call{});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, kDbError);
  // A lookup that fails reads as no paste on the raw and deletion paths.
  EXPECT_EQ(call(&PasteHandlers::handleRaw, id).status, 404);
  EXPECT_EQ(call(&PasteHandlers::handleDeletePaste, id, "token=" + token).status, 404);
}

// An engine that cannot serve is no fault of the request: every write path answers 503 with
// Retry-After and a short message in place of the engine's words. A constraint the request itself
// runs into keeps its 400 with the engine's text.
TEST_F(PasteHandlersTest, UnavailableEngineAnswers503WhileAConstraintStays400) {
  std::string token;
  const std::string id = made(R"({"content":"x"})", &token);
  const std::string kUnavailable = "{\"error\":\"storage unavailable\"}\n";
  auto writer = [&](const char* sql) {
    ASSERT_TRUE(bench_.store->write(
        [&](db::Connection& c) -> std::expected<void, Error> { return c.exec(sql); }));
  };

  // Another request takes the slug after the check; the engine's uniqueness refuses this one.
  ASSERT_TRUE(
      bench_.exec("CREATE TRIGGER race BEFORE INSERT ON pastes WHEN NEW.custom_slug = 'race' "
                  "AND NEW.id <> 'zzzzzz' BEGIN INSERT INTO pastes (id, custom_slug, content, "
                  "created_at) VALUES ('zzzzzz', 'race', 'x', 1); END"));
  bench_.clock.advance(1s);
  Answer a = create(R"({"content":"x","custom_slug":"race"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "{\"error\":\"constraint failed: UNIQUE constraint failed: pastes.custom_slug "
            "(2067)\"}\n");
  EXPECT_EQ(a.headers.value("Retry-After"), "");

  // A database that may not be written: creation and both deletions.
  writer("PRAGMA query_only = 1");
  bench_.clock.advance(1s);
  for (const Answer& ro :
       {create(R"({"content":"x"})"), call(&PasteHandlers::handleDeletePaste, id, "token=" + token),
        call(&PasteHandlers::handleRedeemDeletion, id, "token=" + token)}) {
    EXPECT_EQ(ro.status, 503);
    EXPECT_EQ(ro.headers.value("Retry-After"), "5");
    EXPECT_EQ(ro.body, kUnavailable);
  }
  writer("PRAGMA query_only = 0");

  // A full file: the writer's connection may not grow it, so the next insert needing a page
  // fails.
  writer("PRAGMA max_page_count = 1");
  for (int i = 0; i < 200 && a.status != 503; ++i) {
    bench_.clock.advance(1s);
    a = create(R"({"content":")" + std::string(60, 'x') + "\"}");
    ASSERT_TRUE(a.status == 201 || a.status == 503) << a.body;
  }
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.value("Retry-After"), "5");
  EXPECT_EQ(a.headers.value("X-RateLimit-Limit"), "1");
  EXPECT_EQ(a.body, kUnavailable);
  // Reads are not writes: the paste is still served.
  EXPECT_EQ(call(&PasteHandlers::handleGetPaste, id).status, 200);
}

}  // namespace
}  // namespace vorlane
