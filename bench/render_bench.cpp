// The rendered views against the highlighter, measured in one run on the same inputs: 1 MiB of
// Markdown rendered and highlighted as Markdown, and 1 MiB of a coloured log rendered in colour and
// highlighted as plain text (what the page shows of it without the colour view). Each figure is
// the best of several rounds and is printed as a ratio to the highlighter's; the hostile Markdown
// inputs (padded tables, deep nesting, long emphasis runs) are timed at the largest size the
// renderer accepts, as the worst a page view can cost it, and a 10 MB text is shown to be refused
// at once. Run by `make bench` (bench.py's micro part) or on its own: render_bench [ROUNDS].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "language/ansi_render.h"
#include "language/highlight.h"
#include "language/markdown_render.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string fill(std::string_view unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  s.resize(bytes);  // exactly: the renderer's bound is a size in bytes
  return s;
}

// The best time of `rounds` runs of `f`, in milliseconds; `sink` keeps the output alive.
double bestMs(int rounds, const std::function<size_t()>& f) {
  double best = 1e18;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sink += f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (sink == 0) std::puts("");  // never: every output is non-empty
  return best;
}

void ratio(const char* what, double ms, const char* base, double baseMs) {
  std::printf("%-44s %9.2f ms   %s %9.2f ms   ratio %.2f\n", what, ms, base, baseMs,
              baseMs > 0 ? ms / baseMs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string markdown = fill(
      "## Section\n\nSome *emphasis*, **strong** text, `code` and a [link](https://e.org/x).\n"
      "See www.example.com for ~~old~~ news.\n\n- item one\n- item two\n\n"
      "| a | b |\n|---|--:|\n| 1 | 2 |\n\n```go\nfunc main() { return }\n```\n\n> quoted "
      "<b>html</b>\n\n",
      kMiB);
  const std::string log = fill(
      "\x1b[32m2027-01-04 15:00:00\x1b[0m \x1b[1;31mERROR\x1b[0m worker=\x1b[38;5;208m3\x1b[0m "
      "request <GET /x> failed after \x1b[38;2;200;120;40m12 ms\x1b[0m\n",
      kMiB);

  std::printf("render_bench: best of %d rounds\n", rounds);
  const double mdHl =
      bestMs(rounds, [&] { return vorlane::highlightCode(markdown, "markdown").size(); });
  const double md = bestMs(rounds, [&] { return vorlane::renderMarkdown(markdown)->size(); });
  ratio("markdown rendered, 1 MiB", md, "highlighted", mdHl);
  const double logHl = bestMs(rounds, [&] { return vorlane::highlightCode(log, "").size(); });
  const double ansi = bestMs(rounds, [&] { return vorlane::renderAnsi(log).size(); });
  ratio("ansi colour rendered, 1 MiB", ansi, "escaped", logHl);
  const double plain = bestMs(rounds, [&] { return vorlane::ansiPlainHtml(log).size(); });
  ratio("ansi plain text, 1 MiB", plain, "escaped", logHl);

  // The worst cases at the renderer's input bound.
  const size_t bound = vorlane::MarkdownLimits{}.maxInputBytes;
  struct Hostile {
    const char* name;
    std::string text;
  } hostile[] = {
      {"padded table (refused)",
       "|" + fill("a|", 1000) + "\n|" + fill("-|", 1000) + "\n" + fill("x\n", bound - 4100)},
      {"one word of @ (refused)", fill("a@", bound)},
      {"words of 10,000 @", fill(fill("a@", 20000) + " ", bound)},
      {"quotes nested deep", fill(">", bound)},
      {"strike-through runs", fill("a~", bound)},
      {"emphasis runs", fill("a*", bound)},
      {"ordered list markers", fill("1. ", bound)},
      {"link openers", fill("[](", bound)},
      {"e-mail addresses in prose", fill("write to someone@example.org today\n", bound)},
      {"ordinary text", fill(std::string_view(markdown).substr(0, 4096), bound)},
  };
  for (const Hostile& h : hostile) {
    auto size = h.text.size();
    const double ms = bestMs(std::min(rounds, 2), [&] {
      auto r = vorlane::renderMarkdown(h.text);
      return r ? r->size() : 1;
    });
    std::printf("markdown %-40s %5.1f MiB %9.2f ms\n", h.name, static_cast<double>(size) / kMiB,
                ms);
  }
  const std::string tenMb = fill(std::string_view(markdown).substr(0, 4096), 10 * 1000 * 1000);
  const double refused =
      bestMs(rounds, [&] { return vorlane::renderMarkdown(tenMb).has_value() ? 0 : 1; });
  std::printf("markdown 10 MB refused in %.3f ms (shown as source with a note)\n", refused);
  return 0;
}
