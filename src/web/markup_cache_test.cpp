#include "web/markup_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "language/highlight.h"

namespace vorlane {
namespace {

PasteRow row(std::string id, std::string content, int64_t created = 1) {
  PasteRow r;
  r.ID = std::move(id);
  r.Content = std::move(content);
  r.Language = "go";
  r.CreatedAt = created;
  return r;
}

TEST(MarkupCache, ServesTheSameMarkupAndNeverAnotherPastes) {
  MarkupCache cache(1 << 20);
  PasteRow a = row("aaaaaa", "func f() {}");
  auto first = cache.markup(a);
  EXPECT_EQ(*first, highlightCode(a.Content, "go"));
  EXPECT_EQ(cache.markup(a).get(), first.get());  // a hit
  // Same id, other content or creation time (a purged row's id drawn again): other markup.
  PasteRow reused = row("aaaaaa", "var x = 1", 1);
  EXPECT_EQ(*cache.markup(reused), highlightCode(reused.Content, "go"));
  PasteRow later = row("aaaaaa", "func f() {}", 2);
  EXPECT_NE(cache.markup(later).get(), first.get());
  PasteRow plain = a;
  plain.Language.reset();
  EXPECT_EQ(*cache.markup(plain), highlightCode(a.Content, ""));
}

TEST(MarkupCache, StaysWithinItsBound) {
  MarkupCache cache(4096);
  for (int i = 0; i < 200; ++i) cache.markup(row("id" + std::to_string(i), std::string(100, 'x')));
  EXPECT_LE(cache.bytes(), 4096u);
  EXPECT_GT(cache.entries(), 0u);
  // Markup over a tenth of the bound is made but not kept.
  MarkupCache small(1000);
  small.markup(row("big", std::string(200, 'y')));
  EXPECT_EQ(small.entries(), 0u);
}

TEST(MarkupCache, KeepsPiecesBesideTheMarkupWithinTheBound) {
  MarkupCache cache(1 << 20);
  PasteRow a = row("aaaaaa", "func f() {}");
  int made = 0;
  auto make = [&](const std::shared_ptr<const std::string>& markup) {
    ++made;
    std::optional<MarkupCache::Pieces> p(std::in_place);
    p->parts.push_back(markup);
    p->pieces.push_back(*http::deflatePiece(*markup, 9));
    p->hash = "h";
    return p;
  };
  auto first = cache.pieces(a, make);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.pieces(a, make).get(), first.get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(cache.entries(), 1u);
  // The markup is a part too, and counted once.
  EXPECT_EQ(cache.bytes(), first->bytes());
  // A maker that fails keeps no pieces.
  PasteRow b = row("bbbbbb", "var y = 2");
  EXPECT_FALSE(cache.pieces(b, [](const std::shared_ptr<const std::string>&) {
    return std::optional<MarkupCache::Pieces>();
  }));
  // Markup too large to keep: its pieces are made, not kept, and shared while held.
  MarkupCache small(1000);
  PasteRow big = row("big", std::string(200, 'y'));
  auto held = small.pieces(big, make);
  ASSERT_TRUE(held);
  EXPECT_EQ(small.pieces(big, make).get(), held.get());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(small.entries(), 0u);
  EXPECT_EQ(small.bytes(), 0u);
  held.reset();
  EXPECT_TRUE(small.pieces(big, make));
  EXPECT_EQ(made, 3);
  // Pieces count in the bound.
  MarkupCache bounded(4096);
  for (int i = 0; i < 100; ++i)
    bounded.pieces(row("id" + std::to_string(i), std::string(100, 'x')), make);
  EXPECT_LE(bounded.bytes(), 4096u);
}

TEST(MarkupCache, ConcurrentLookupsOfOnePasteMakeItOnce) {
  // Too large to keep, so only the sharing between lookups in flight can make it once.
  MarkupCache cache(1000);
  PasteRow big = row("big", std::string(5000, 'z'));
  std::atomic<int> made{0};
  auto make = [&](const std::shared_ptr<const std::string>& markup) {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<MarkupCache::Pieces> p(std::in_place);
    p->parts.push_back(markup);
    return p;
  };
  std::vector<std::shared_ptr<const MarkupCache::Pieces>> got(8);
  // Each lookup's own copy of the content, which all but the one that makes give up.
  std::vector<std::string> copies(8, big.Content);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = cache.pieces(big, make, &copies[i]); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(std::count(copies.begin(), copies.end(), std::string()), 7);
  EXPECT_EQ(cache.misses(), 1u);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(*got[0]->parts[0], highlightCode(big.Content, "go"));
}

}  // namespace
}  // namespace vorlane
