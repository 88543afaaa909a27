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
  // The id of a row deleted and gone, taken again: another creation time or token digest (random
  // per paste; the content itself is not read to find an entry) gives other markup.
  PasteRow later = row("aaaaaa", "func f() {}", 2);
  EXPECT_NE(cache.markup(later).get(), first.get());
  PasteRow tokened = row("aaaaaa", "var x = 1", 1);
  tokened.DeletionToken = "sha256:1";
  EXPECT_EQ(*cache.markup(tokened), highlightCode(tokened.Content, "go"));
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

// The content source of a row that carries its content.
MarkupCache::ContentSource own(const PasteRow& r) {
  return [&r] { return &r.Content; };
}

TEST(MarkupCache, KeepsPiecesBesideTheMarkupWithinTheBound) {
  MarkupCache cache(1 << 20);
  PasteRow a = row("aaaaaa", "func f() {}");
  int made = 0;
  auto make = [&](const std::shared_ptr<const std::string>& markup, std::string_view) {
    ++made;
    std::optional<MarkupCache::Pieces> p(std::in_place);
    p->parts.push_back(markup);
    p->pieces.push_back(*http::deflatePiece(*markup, 9));
    p->hash = "h";
    return p;
  };
  auto first = cache.pieces(a, own(a), make);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.pieces(a, own(a), make).get(), first.get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(cache.entries(), 1u);
  // The markup is a part too, and counted once.
  EXPECT_EQ(cache.bytes(), first->bytes());
  // A maker that fails keeps no pieces.
  PasteRow b = row("bbbbbb", "var y = 2");
  EXPECT_FALSE(
      cache.pieces(b, own(b), [](const std::shared_ptr<const std::string>&, std::string_view) {
        return std::optional<MarkupCache::Pieces>();
      }));
  // Nor does a lookup whose content cannot be had.
  PasteRow gone = row("cccccc", "");
  gone.ContentLeftOut = true;
  EXPECT_FALSE(cache.pieces(
      gone, [] { return nullptr; }, make));
  // Markup too large to keep: its pieces are made, not kept, and shared while held.
  MarkupCache small(1000);
  PasteRow big = row("big", std::string(200, 'y'));
  auto held = small.pieces(big, own(big), make);
  ASSERT_TRUE(held);
  EXPECT_EQ(small.pieces(big, own(big), make).get(), held.get());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(small.entries(), 0u);
  EXPECT_EQ(small.bytes(), 0u);
  held.reset();
  EXPECT_TRUE(small.pieces(big, own(big), make));
  EXPECT_EQ(made, 3);
  // Pieces count in the bound.
  MarkupCache bounded(4096);
  for (int i = 0; i < 100; ++i) {
    PasteRow r = row("id" + std::to_string(i), std::string(100, 'x'));
    bounded.pieces(r, own(r), make);
  }
  EXPECT_LE(bounded.bytes(), 4096u);
}

TEST(MarkupCache, ConcurrentLookupsOfOnePasteMakeItOnceAndReadItOnce) {
  // Too large to keep, so only the sharing between lookups in flight can make it once. The
  // lookups come with rows read without the content, as page views do: only the one that makes
  // the entry reads it.
  MarkupCache cache(1000);
  const std::string content(5000, 'z');
  PasteRow head = row("big", "");
  head.ContentLeftOut = true;
  std::atomic<int> made{0}, reads{0};
  auto make = [&](const std::shared_ptr<const std::string>& markup, std::string_view text) {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<MarkupCache::Pieces> p(std::in_place);
    p->parts.push_back(markup);
    p->contentBytes = static_cast<int64_t>(text.size());
    return p;
  };
  auto read = [&] {
    ++reads;
    return &content;
  };
  std::vector<std::shared_ptr<const MarkupCache::Pieces>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = cache.pieces(head, read, make); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(cache.misses(), 1u);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(*got[0]->parts[0], highlightCode(content, "go"));
  EXPECT_EQ(got[0]->contentBytes, 5000);
  // A row read with its content finds the same entry.
  PasteRow full = row("big", content);
  EXPECT_EQ(cache.pieces(full, own(full), make).get(), got[0].get());
}

// "xx" lines joined by line feeds: 3n - 1 bytes.
std::string linesOf(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? "\nxx" : "xx";
  return s;
}

TEST(ShownPart, WholeWithinBothBoundsElseTheWholeLinesWithinAQuarterOfThem) {
  struct Case {
    std::string content;
    PageCut cut;
    std::string shown;
  } cases[] = {
      {linesOf(16), {}, linesOf(16)},
      {linesOf(16), {47, 16}, linesOf(16)},       // exactly at both bounds
      {linesOf(17), {0, 16}, linesOf(4)},         // one line over
      {linesOf(16) + "\n", {0, 16}, linesOf(4)},  // the empty last line counts
      {linesOf(16), {46, 0}, linesOf(4)},         // one byte over: 11 bytes shown at most
      {linesOf(16), {40, 0}, linesOf(3)},         // 10 bytes: a fourth line would not fit whole
      {linesOf(16), {40, 8}, linesOf(2)},         // the tighter bound decides
      {linesOf(3), {0, 2}, linesOf(1)},           // never less than a line
      {"abcdefgh\ng", {8, 0}, "ab"},              // a first line over the bound
      {"a\xC3\xA9xxxxxx", {8, 0}, "a"},           // never inside a UTF-8 sequence
      {"ab\xE2\x82\xACxxxxxxxx", {12, 0}, "ab"},
      {"", {1, 1}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownPart(c.content, c.cut), c.shown) << c.content << " " << c.cut.maxBytes;
  }
}

TEST(ShownPart, TheCacheHighlightsOnlyThePartShown) {
  MarkupCache cache(1 << 20, PageCut{0, 8});
  std::string code;
  for (int i = 0; i < 9; ++i) code += "func f" + std::to_string(i) + "() {}\n";
  PasteRow r = row("aaaaaa", code);
  EXPECT_EQ(*cache.markup(r), highlightCode("func f0() {}\nfunc f1() {}", "go"));
}

}  // namespace
}  // namespace vorlane
