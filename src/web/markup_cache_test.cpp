#include "web/markup_cache.h"

#include <gtest/gtest.h>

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
  auto make = [&](const std::string& markup) {
    ++made;
    std::optional<MarkupCache::Pieces> p(std::in_place);
    p->pieces.push_back(*http::deflatePiece(markup, 9));
    p->hash = "h";
    return p;
  };
  auto first = cache.pieces(a, make);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.pieces(a, make).get(), first.get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.bytes(), cache.markup(a)->size() + first->bytes());
  // A maker that fails keeps nothing; markup too large to keep gets no pieces.
  PasteRow b = row("bbbbbb", "var y = 2");
  EXPECT_FALSE(
      cache.pieces(b, [](const std::string&) { return std::optional<MarkupCache::Pieces>(); }));
  MarkupCache small(1000);
  EXPECT_FALSE(small.pieces(row("big", std::string(200, 'y')), make));
  EXPECT_EQ(made, 1);
  // Pieces count in the bound.
  MarkupCache bounded(4096);
  for (int i = 0; i < 100; ++i)
    bounded.pieces(row("id" + std::to_string(i), std::string(100, 'x')), make);
  EXPECT_LE(bounded.bytes(), 4096u);
}

}  // namespace
}  // namespace vorlane
