// The content cache and the reads that answer from it: answers of one paste share one copy of its
// content, the cache stays within its bound, and a shared answer reads, once decoded, byte for
// byte as the copying path's, through the encoding middleware, for every coding.
#include "api/shared_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/paste_handlers.h"
#include "http/compression.h"
#include "http/decode_for_tests.h"
#include "json/decoder.h"
#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using Kind = ContentCache::Kind;
using Form = ContentCache::Form;
using namespace std::chrono_literals;

PasteRow rowOf(std::string id, int64_t created, std::string content) {
  PasteRow r;
  r.ID = std::move(id);
  r.CreatedAt = created;
  r.DeletionToken = "digest-" + r.ID;
  r.Content = std::move(content);
  return r;
}

ContentCache::Maker formOf(std::string bytes, std::atomic<int>* made = nullptr) {
  return [bytes = std::move(bytes), made] {
    if (made) made->fetch_add(1);
    Form f;
    f.bytes = bytes;
    return f;
  };
}

TEST(ContentCacheTest, LookupsOfOneFormShareOneCopy) {
  ContentCache cache(1 << 20);
  std::atomic<int> made{0};
  const PasteRow a = rowOf("abc", 1, "");
  auto first = cache.form(a, Kind::kContent, formOf("one", &made));
  auto second = cache.form(a, Kind::kContent, formOf("two", &made));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->bytes, "one");
  EXPECT_EQ(made.load(), 1);
  // Another form, another creation time or another digest is another entry.
  PasteRow again = rowOf("abc", 2, "");
  PasteRow token = rowOf("abc", 1, "");
  token.DeletionToken = "other";
  EXPECT_EQ(cache.form(a, Kind::kGzip, formOf("gz"))->bytes, "gz");
  EXPECT_EQ(cache.form(again, Kind::kContent, formOf("new"))->bytes, "new");
  EXPECT_EQ(cache.form(token, Kind::kContent, formOf("tok"))->bytes, "tok");
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 4u);
}

TEST(ContentCacheTest, ForgetDropsEveryKeptFormOfAPaste) {
  ContentCache cache(1 << 20);
  const PasteRow a = rowOf("abc", 1, "");
  const PasteRow b = rowOf("def", 1, "");
  auto held = cache.form(a, Kind::kContent, formOf("content"));
  cache.form(a, Kind::kGzip, formOf("gz"));
  cache.form(b, Kind::kContent, formOf("other"));
  ASSERT_EQ(cache.entries(), 3u);
  cache.forget(a);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(held->bytes, "content");  // an answer holding it still sends it
  EXPECT_EQ(cache.find(a, Kind::kContent), nullptr);
  EXPECT_NE(cache.find(b, Kind::kContent), nullptr);
}

TEST(ContentCacheTest, ConcurrentLookupsMakeTheFormOnce) {
  ContentCache cache(1 << 20);
  std::atomic<int> made{0};
  const PasteRow a = rowOf("abc", 1, "");
  std::vector<std::shared_ptr<const Form>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = cache.form(a, Kind::kContent, [&] {
        made.fetch_add(1);
        std::this_thread::sleep_for(20ms);
        Form f;
        f.bytes = "x";
        return f;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

// find, for the I/O threads, never makes a form nor waits for one being made, and leaves the
// entry free for the lookups that do.
TEST(ContentCacheTest, FindTakesOnlyAFormAlreadyMade) {
  ContentCache cache(1 << 20);
  const PasteRow a = rowOf("abc", 1, "");
  EXPECT_EQ(cache.find(a, Kind::kContent), nullptr);
  std::promise<void> started;
  std::promise<void> release;
  auto making = std::async(std::launch::async, [&] {
    return cache.form(a, Kind::kContent, [&] {
      started.set_value();
      release.get_future().wait();
      Form f;
      f.bytes = "made";
      return f;
    });
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // Being made: not waited for (were it, the making is let go of after the bound all the same).
  auto found = std::async(std::launch::async, [&] { return cache.find(a, Kind::kContent); });
  const bool prompt = found.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(found.get(), nullptr);
  ASSERT_EQ(making.wait_for(10s), std::future_status::ready);
  auto made = making.get();
  EXPECT_EQ(cache.find(a, Kind::kContent).get(), made.get());
  // The entry's lock is free again: a lookup finds the form without making it.
  EXPECT_EQ(cache.form(a, Kind::kContent, formOf("again")).get(), made.get());
  EXPECT_EQ(cache.misses(), 1u);
}

TEST(ContentCacheTest, BoundedAndLargeFormsLiveOnlyWhileHeld) {
  ContentCache cache(100'000);
  for (int i = 0; i < 100; ++i) {
    cache.form(rowOf("p" + std::to_string(i), 1, ""), Kind::kContent,
               formOf(std::string(5'000, 'a')));
    EXPECT_LE(cache.bytes(), 100'000u);
  }
  EXPECT_GT(cache.entries(), 0u);
  EXPECT_LT(cache.entries(), 20u);

  // Over a tenth of the bound: never kept, yet shared while an answer holds it.
  std::atomic<int> made{0};
  const PasteRow big = rowOf("big", 1, "");
  auto held = cache.form(big, Kind::kContent, formOf(std::string(20'000, 'b'), &made));
  EXPECT_EQ(cache.form(big, Kind::kContent, formOf("", &made)).get(), held.get());
  EXPECT_EQ(made.load(), 1);
  EXPECT_LE(cache.bytes(), 100'000u);
  held.reset();
  EXPECT_EQ(cache.form(big, Kind::kContent, formOf("again", &made))->bytes, "again");
  EXPECT_EQ(made.load(), 2);
}

using http::testing::gunzip;
using http::testing::unbrotli;

std::string decoded(const http::ResponseWriter& w) {
  auto coding = w.sentHeaders().get("Content-Encoding");
  if (coding == "gzip") return gunzip(w.body());
  if (coding == "br") return unbrotli(w.body());
  return w.body();
}

// The reads of one handler group over one store, with and without the cache.
class SharedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  std::string made(const std::string& content, std::string extra = "") {
    bench_.clock.advance(1s);
    testing::Call c;
    c.method = "POST";
    c.body = R"({"content":")" + content + "\"" + extra + "}";
    auto a = testing::HandlerBench::answer(
        [&](auto& w, auto& r) { shared_.handleCreatePaste(w, r); }, std::move(c));
    EXPECT_EQ(a.status, 201) << a.body;
    std::string id;
    EXPECT_TRUE(json::decodeObject(a.body, {{"id", &id}}));
    return id;
  }
  // `method` of `handlers` on `id`, through the encoding middleware as routes put it, into `w`.
  void read(PasteHandlers& handlers,
            void (PasteHandlers::*method)(http::ResponseWriter&, http::Request&),
            const std::string& id, std::vector<std::pair<std::string, std::string>> headers,
            http::ResponseWriter& w, std::string httpMethod = "GET", bool onIoThread = false) {
    testing::Call c;
    c.onIoThread = onIoThread;
    c.method = std::move(httpMethod);
    c.params = {{"id", id}};
    c.headers = std::move(headers);
    static const http::Middleware encoding = http::answerEncoding();
    testing::HandlerBench::serve(
        [&](http::ResponseWriter& w2, http::Request& r) {
          encoding(w2, r, [&](http::ResponseWriter& w3, http::Request& r3) {
            (handlers.*method)(w3, r3);
          });
        },
        std::move(c), w);
  }

  testing::HandlerBench bench_;
  PasteHandlers shared_{bench_.services()};
  // The copying path: the same store and limits, no cache.
  PasteHandlers copying_{[this] {
    Services s = bench_.services();
    s.contents = nullptr;
    return s;
  }()};
};

// A large text: lines of words, quotes and a tag or two, so the JSON escaping has work to do.
std::string largeText() {
  std::string s;
  for (int i = 0; s.size() < 300'000; ++i) {
    s += "line " + std::to_string(i) + ": <b>say</b> \\\"hi\\\" & tab\\there\\n";
  }
  return s;
}

TEST_F(SharedReadsTest, TwoAnswersOfOnePasteShareOneCopy) {
  const std::string id = made(largeText());
  for (auto method : {&PasteHandlers::handleRaw, &PasteHandlers::handleGetPaste}) {
    http::ResponseWriter one, two;
    read(shared_, method, id, {}, one);
    read(shared_, method, id, {}, two);
    ASSERT_EQ(one.status(), 200);
    ASSERT_TRUE(one.bodyShared());
    // The largest run of each answer is the one shared copy.
    auto largest = [](const http::ResponseWriter& w) {
      std::string_view best;
      for (auto run : w.bodyRuns()) {
        if (run.size() > best.size()) best = run;
      }
      return best;
    };
    EXPECT_GT(largest(one).size(), 250'000u);
    EXPECT_EQ(largest(one).data(), largest(two).data());
    EXPECT_LT(one.holding().owned, 1'000u);
  }
}

TEST_F(SharedReadsTest, SharedAnswersReadAsTheCopyingPathInEveryCoding) {
  const std::string id = made(largeText(), R"(,"language":"text","title":"T")");
  struct Case {
    const char* what;
    void (PasteHandlers::*method)(http::ResponseWriter&, http::Request&);
    std::vector<std::pair<std::string, std::string>> headers;
    const char* coding;  // what the answer is coded with
    std::string verb = "GET";
  };
  const Case cases[] = {
      {"raw identity", &PasteHandlers::handleRaw, {}, ""},
      {"raw gzip", &PasteHandlers::handleRaw, {{"Accept-Encoding", "gzip"}}, "gzip"},
      {"raw br", &PasteHandlers::handleRaw, {{"Accept-Encoding", "gzip, br"}}, "br"},
      {"raw head", &PasteHandlers::handleRaw, {{"Accept-Encoding", "gzip"}}, "", "HEAD"},
      {"json identity", &PasteHandlers::handleGetPaste, {}, ""},
      {"json gzip", &PasteHandlers::handleGetPaste, {{"Accept-Encoding", "gzip"}}, "gzip"},
      {"json br on a tie", &PasteHandlers::handleGetPaste, {{"Accept-Encoding", "br, gzip"}}, "br"},
      {"json head", &PasteHandlers::handleGetPaste, {{"Accept-Encoding", "gzip"}}, "", "HEAD"},
  };
  for (const Case& c : cases) {
    // JSON reads count no view, so both readings of the JSON answer hold the same count.
    http::ResponseWriter copied, shared;
    read(copying_, c.method, id, c.headers, copied, c.verb);
    read(shared_, c.method, id, c.headers, shared, c.verb);
    ASSERT_EQ(shared.status(), 200) << c.what;
    EXPECT_EQ(shared.sentHeaders().value("Content-Encoding"), c.coding) << c.what;
    EXPECT_EQ(copied.sentHeaders().value("Content-Encoding"), c.coding) << c.what;
    for (const char* h : {"Content-Type", "Content-Length", "ETag", "Vary", "Cache-Control",
                          "X-Content-Type-Options", "Content-Security-Policy"}) {
      EXPECT_EQ(shared.sentHeaders().get(h), copied.sentHeaders().get(h)) << c.what << " " << h;
    }
    EXPECT_TRUE(decoded(shared) == decoded(copied)) << c.what;
  }
  // The per-read field follows the reads: eight raw reads above, each counted but the two HEADs.
  http::ResponseWriter json;
  read(shared_, &PasteHandlers::handleGetPaste, id, {}, json);
  int64_t views = -1;
  std::string content;
  ASSERT_TRUE(json::decodeObject(json.body(), {{"view_count", &views}, {"content", &content}}));
  EXPECT_EQ(views, 6);
  EXPECT_GT(content.size(), 250'000u);
}

TEST_F(SharedReadsTest, ConditionalReadsAnswer304AsBefore) {
  const std::string id = made(largeText());
  for (const char* coding : {"identity", "gzip", "br"}) {
    http::ResponseWriter first;
    read(shared_, &PasteHandlers::handleRaw, id, {{"Accept-Encoding", coding}}, first);
    const std::string tag(first.sentHeaders().value("ETag"));
    ASSERT_FALSE(tag.empty());
    http::ResponseWriter again;
    read(shared_, &PasteHandlers::handleRaw, id,
         {{"Accept-Encoding", coding}, {"If-None-Match", tag}}, again);
    EXPECT_EQ(again.status(), 304) << coding;
    EXPECT_EQ(again.sentHeaders().value("ETag"), tag) << coding;
    EXPECT_EQ(again.bodySize(), 0u) << coding;
  }
}

// On an I/O thread a large read is answered only from forms already made, and handed to a worker
// otherwise, before it counts a view; a JSON answer in br (coded whole) always goes to a worker.
TEST_F(SharedReadsTest, IoThreadAnswersOnlyFromMadeForms) {
  const std::string id = made(largeText());
  struct Case {
    void (PasteHandlers::*method)(http::ResponseWriter&, http::Request&);
    const char* accept;
    bool servedOnceMade;
  };
  const auto raw = &PasteHandlers::handleRaw;
  const auto json = &PasteHandlers::handleGetPaste;
  const Case cases[] = {
      {raw, "identity", true},  {raw, "gzip", true},  {raw, "br", true},
      {json, "identity", true}, {json, "gzip", true}, {json, "br", false},
  };
  for (const Case& c : cases) {
    const std::string what = (c.method == raw ? "raw " : "json ") + std::string(c.accept);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Accept-Encoding", c.accept}};
    const uint64_t misses = bench_.contents.misses();
    http::ResponseWriter cold, worker, hot;
    read(shared_, c.method, id, headers, cold, "GET", true);
    EXPECT_TRUE(cold.handedOff()) << what;
    EXPECT_EQ(bench_.contents.misses(), misses) << what;  // nothing made on the I/O thread
    read(shared_, c.method, id, headers, worker);
    ASSERT_EQ(worker.status(), 200);
    read(shared_, c.method, id, headers, hot, "GET", true);
    EXPECT_EQ(hot.handedOff(), !c.servedOnceMade) << what;
    if (!c.servedOnceMade) continue;
    EXPECT_EQ(hot.sentHeaders().get("Content-Encoding"),
              worker.sentHeaders().get("Content-Encoding"))
        << what;
    EXPECT_TRUE(decoded(hot) == decoded(worker)) << what;
  }
  // Forms still held by an answer never outlive their paste for a new read.
  http::ResponseWriter holding, after;
  read(shared_, &PasteHandlers::handleRaw, id, {}, holding, "GET", true);
  ASSERT_EQ(holding.status(), 200);
  ASSERT_TRUE(bench_.store->SoftDelete(id));
  read(shared_, &PasteHandlers::handleRaw, id, {}, after, "GET", true);
  EXPECT_EQ(after.status(), 404);
}

TEST_F(SharedReadsTest, BurnAfterReadIsNotShared) {
  const std::string id = made(largeText(), R"(,"burn_after_read":true)");
  http::ResponseWriter w;
  read(shared_, &PasteHandlers::handleGetPaste, id, {}, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.bodyShared());
  EXPECT_EQ(bench_.contents.misses(), 0u);
  http::ResponseWriter gone;
  read(shared_, &PasteHandlers::handleGetPaste, id, {}, gone);
  EXPECT_EQ(gone.status(), 404);
}

}  // namespace
}  // namespace vorlane
