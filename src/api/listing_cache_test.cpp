#include "api/listing_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vorlane {
namespace {

using Stamp = ListingCache::Stamp;

// Keeps `body` for the page under `stamp`, as a request that missed would.
void keepPage(ListingCache& cache, int64_t limit, int64_t offset, const Stamp& stamp,
              std::shared_ptr<const std::string> body) {
  auto found = cache.find(limit, offset, stamp);
  ASSERT_FALSE(found.body);
  found.build.keep(std::move(body));
}

TEST(ListingCache, AnAnswerHoldsOnlyWhileNothingChangedInItsSecond) {
  ListingCache cache;
  const Stamp made{100, 7, 30};
  auto body = std::make_shared<const std::string>("{}\n");
  keepPage(cache, 25, 0, made, body);
  EXPECT_EQ(cache.find(25, 0, made).body, body);
  EXPECT_EQ(cache.kept(25, 0, made), body);
  // An answer made later than a request began serves it too.
  EXPECT_EQ(cache.find(25, 0, {99, 6, 30}).body, body);
  struct Case {
    const char* what;
    int64_t limit, offset;
    Stamp now;
  } misses[] = {
      {"the next second", 25, 0, {101, 7, 30}}, {"a listed write", 25, 0, {100, 8, 30}},
      {"a view counted", 25, 0, {100, 7, 31}},  {"another limit", 10, 0, made},
      {"another offset", 25, 25, made},
  };
  for (const auto& c : misses) {
    ListingCache fresh;
    keepPage(fresh, 25, 0, made, body);
    EXPECT_FALSE(fresh.kept(c.limit, c.offset, c.now)) << c.what;
    EXPECT_FALSE(fresh.find(c.limit, c.offset, c.now).body) << c.what;
  }
  // Bounded: past kPages pages everything is dropped, and the new page kept.
  for (int64_t i = 1; i < static_cast<int64_t>(ListingCache::kPages); ++i) {
    keepPage(cache, 25, i * 25, made, body);
  }
  keepPage(cache, 25, ListingCache::kPages * 25, made, body);
  EXPECT_FALSE(cache.find(25, 0, made).body);
  EXPECT_EQ(cache.find(25, ListingCache::kPages * 25, made).body, body);
}

// Until `n` requests wait for a build.
void untilWaiting(ListingCache& cache, size_t n) {
  while (cache.waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ListingCache, RequestsThatMissTogetherWaitForOneBuild) {
  ListingCache cache;
  const Stamp now{100, 7, 30};
  auto first = cache.find(25, 0, now);
  ASSERT_FALSE(first.body);
  EXPECT_FALSE(cache.kept(25, 0, now));  // under way: not kept yet
  auto waiter = std::async(std::launch::async, [&] { return cache.find(25, 0, now).body; });
  untilWaiting(cache, 1);
  // A request under a newer stamp does not wait for the older build: it builds its own, and
  // the page keeps the newer answer.
  auto newer = cache.find(25, 0, {100, 8, 30});
  ASSERT_FALSE(newer.body);
  auto newBody = std::make_shared<const std::string>("new\n");
  newer.build.keep(newBody);
  // The waiter still has the build it waited for, which answers it though taken over.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  auto oldBody = std::make_shared<const std::string>("old\n");
  first.build.keep(oldBody);
  EXPECT_EQ(waiter.get(), oldBody);
  EXPECT_EQ(cache.find(25, 0, now).body, newBody);
}

TEST(ListingCache, AFailedBuildLetsTheWaitersBuildTheirOwn) {
  ListingCache cache;
  const Stamp now{100, 7, 30};
  auto failing = std::make_unique<ListingCache::Found>(cache.find(25, 0, now));
  ASSERT_FALSE(failing->body);
  auto waiter = std::async(std::launch::async, [&] {
    auto found = cache.find(25, 0, now);
    if (found.body) return false;
    found.build.keep(std::make_shared<const std::string>("mine\n"));
    return true;
  });
  untilWaiting(cache, 1);
  failing.reset();  // dropped without keep: the read failed
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(*cache.find(25, 0, now).body, "mine\n");
}

// The writer takes pastes into a kept first page while I/O threads serve it: each reader sees
// a whole answer of some generation, and the page ends with every paste counted.
TEST(ListingCache, PastesAreTakenInWhileTheKeptPageIsServed) {
  ListingCache cache;
  {
    auto found = cache.find(2, 0, {100, 0, 0});
    auto page = std::make_shared<const ListingCache::Page>(ListingCache::Page{{}, 2, 0, 0});
    found.build.keep(std::make_shared<const std::string>(ListingCache::render(*page)), page);
  }
  // Another page read while a commit landed has no rows to take them into: it just ends.
  keepPage(cache, 2, 2, {100, 0, 0}, std::make_shared<const std::string>("{}\n"));
  constexpr uint64_t kCommits = 300;
  std::atomic<bool> done{false};
  auto reader = [&] {
    size_t seen = 0;
    while (!done.load()) {
      if (auto body = cache.kept(2, 0, {100, 0, 0})) seen += body->back() == '\n';
    }
    return seen;
  };
  auto a = std::async(std::launch::async, reader);
  auto b = std::async(std::launch::async, reader);
  for (uint64_t i = 0; i < kCommits; ++i) {
    ListedPaste p;
    p.ID = "id" + std::to_string(i);
    p.CreatedAt = 100;
    p.Size = 1;
    p.RowID = static_cast<int64_t>(i) + 1;
    auto landing = cache.pastesListing({&p, 1}, 2 * i, 2 * i + 2);
    ASSERT_TRUE(landing);
    landing->landed();
  }
  done = true;
  EXPECT_GT(a.get() + b.get(), 0u);
  // Pastes of one second keep their creation order: the first two stay on the first page.
  EXPECT_EQ(*cache.kept(2, 0, {100, 2 * kCommits, 0}),
            R"({"items":[{"created_at":100,"custom_slug":null,"id":"id0","language":null,)"
            R"("size":1,"title":null,"view_count":0},{"created_at":100,"custom_slug":null,)"
            R"("id":"id1","language":null,"size":1,"title":null,"view_count":0}],"limit":2,)"
            R"("offset":0,"total":300})"
            "\n");
  EXPECT_FALSE(cache.kept(2, 2, {100, 2, 0}));
}

}  // namespace
}  // namespace vorlane
