// Accuracy of language guessing on the classifier's held-out corpus: files of projects that the
// training never saw, and windows of 5 to 60 lines cut from them (what users paste is short).
//
// Reads the list that `scripts/train-classifier.py --list-heldout FILE` writes (one line per file:
// "copy<TAB>language<TAB>project<TAB>origin", the copy relative to the list's folder) and prints,
// for windows and for whole files, per language:
//   - texts: how many were read;
//   - ranked / proj / rank: the texts whose hint-rule candidates (the guesser's own candidate stage
//   on the
//     trimmed text) number two or more and include the right language, and how often the ranking
//     (rankLanguages, or the first candidate when it scores none) picks the right one: the one
//     decision that the classifier's model makes; proj counts the projects they come from, and a
//     language with fewer than 100 ranked texts or 3 projects is marked as too few to judge;
//   - guess: how often the whole pipeline (guessLang) returns the language's key, and how often
//     it could at best (the right language is among the candidates, or detection names it);
// then the commonest wrong rankings, "right -> picked", over all languages; and last the time
// that ranking takes on the first 4 KiB of each held-out file, among every language's candidates
// (a rough figure for a shared machine: benchmarks measure it properly).
// Windows are cut at positions and lengths (log-uniform, median about 17 lines) fixed by a seeded
// generator, a few per file by its length, so every run reads the same texts. A Markdown window
// whose every non-blank line lies inside a code fence is left out: it holds the fence's language.
//
// Usage: guess_accuracy LIST [--misses LANGUAGE]
//   --misses prints, for that language (its name or key), each window or file that the ranking
//   gets wrong, with its origin, the candidates and the pick.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"
#include "text/space.h"

namespace {

using namespace vorlane;

constexpr size_t kWindowMin = 5;
constexpr size_t kWindowMax = 60;
constexpr size_t kWindowsPerFileMax = 6;
// A language's rank share is judged when it has this many ranked texts from this many projects.
constexpr long kEnough = 100;
constexpr size_t kEnoughProjects = 3;

struct Entry {
  std::string path, lang, project, origin;
};

struct Ratio {
  long ok = 0;
  long n = 0;
  void add(bool hit) {
    ok += hit ? 1 : 0;
    ++n;
  }
  void add(const Ratio& r) {
    ok += r.ok;
    n += r.n;
  }
  double share() const { return n == 0 ? 0.0 : static_cast<double>(ok) / static_cast<double>(n); }
  std::string pct() const {
    return n == 0 ? std::string("-") : fmt::format("{:.1f}%", 100 * share());
  }
};

struct Stats {
  long texts = 0;
  Ratio rank, guess, best;
  std::set<std::string> rankedProjects;
  void add(const Stats& s) {
    rankedProjects.insert(s.rankedProjects.begin(), s.rankedProjects.end());
    texts += s.texts;
    rank.add(s.rank);
    guess.add(s.guess);
    best.add(s.best);
  }
};

struct Report {
  std::map<std::string, Stats> byLang;
  std::map<std::pair<std::string, std::string>, long> confusion;  // (right, picked) -> count
};

// splitmix64: a fixed sequence, so that every run takes the same windows.
struct Rng {
  uint64_t state = 1;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Per line of data: whether it lies inside a fenced code block (between two lines that start
// with ``` or ~~~), the fences themselves not included; blank lines count as inside, since they
// belong to no language.
std::vector<bool> fenceInteriorOrBlank(std::string_view data) {
  std::vector<bool> out;
  bool inside = false;
  for (size_t at = 0; at <= data.size();) {
    size_t end = data.find('\n', at);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(at, end - at);
    const bool fence = line.starts_with("```") || line.starts_with("~~~");
    out.push_back((inside && !fence) || text::trimSpace(line).empty());
    if (fence) inside = !inside;
    at = end + 1;
  }
  return out;
}

// Windows of data. A window of a Markdown file whose every non-blank line lies inside a code
// fence is dropped: it holds only the fence's language, which is what a user would paste it as,
// and not one line of Markdown. The generator draws the same numbers either way, so the other
// windows do not move. The training script drops the same windows.
std::vector<std::string> windows(std::string_view data, std::string_view lang, Rng& rng) {
  std::vector<size_t> starts{0};  // offsets of line starts
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') starts.push_back(i + 1);
  }
  const size_t lines = starts.size();
  if (lines <= kWindowMin) return {std::string(data)};
  std::vector<bool> skippable;
  if (lang == "Markdown") skippable = fenceInteriorOrBlank(data);
  const size_t count = std::min(kWindowsPerFileMax, 1 + (lines - 1) / 40);
  std::vector<std::string> out;
  for (size_t k = 0; k < count; ++k) {
    const double lo = std::log(static_cast<double>(kWindowMin));
    const double hi = std::log(static_cast<double>(kWindowMax + 1));
    size_t n = static_cast<size_t>(std::exp(lo + rng.unit() * (hi - lo)));
    n = std::clamp(n, kWindowMin, lines);
    const size_t first = rng.next() % (lines - n + 1);
    if (!skippable.empty() && std::all_of(skippable.begin() + static_cast<ptrdiff_t>(first),
                                          skippable.begin() + static_cast<ptrdiff_t>(first + n),
                                          [](bool b) { return b; })) {
      continue;
    }
    const size_t begin = starts[first];
    const size_t end = first + n < lines ? starts[first + n] - 1 : data.size();
    out.emplace_back(data.substr(begin, end - begin));
  }
  return out;
}

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

std::vector<Entry> readList(const std::filesystem::path& list, bool& ok) {
  std::vector<Entry> entries;
  std::ifstream in(list);
  ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() < 2) continue;
    f.resize(4);
    entries.push_back({f[0], f[1], f[2], f[3]});
  }
  return entries;
}

std::string joined(const std::vector<std::string_view>& v) {
  std::string s;
  for (std::string_view x : v) s += fmt::format("{}{}", s.empty() ? "" : ",", x);
  return s;
}

// Scores one text of language lang into report; returns the ranking's wrong pick or "".
std::string score(std::string_view data, const Entry& e, Report& report,
                  std::vector<std::string_view>* candsOut) {
  const std::string& lang = e.lang;
  Stats& s = report.byLang[lang];
  ++s.texts;
  const std::string key = normalizeLang(lang);
  s.guess.add(guessLang(data) == key);
  const std::string_view text = text::trimSpace(data);
  const std::vector<std::string_view> cands = guess_internal::candidates(text);
  const bool among = std::ranges::find(cands, lang) != cands.end();
  const std::string detected = detectLanguage("", text);
  s.best.add(detected.empty() ? among : detected == lang);
  if (candsOut != nullptr) *candsOut = cands;
  if (cands.size() < 2 || !among) return "";
  std::string picked = rankLanguages(text, cands);
  if (picked.empty()) picked = std::string(cands.front());
  s.rank.add(picked == lang);
  s.rankedProjects.insert(e.project);
  if (picked == lang) return "";
  ++report.confusion[{lang, picked}];
  return picked;
}

void printReport(std::string_view title, const Report& r, const std::vector<std::string>& order) {
  fmt::print("\n{}\n", title);
  fmt::print("{:<11} {:>6} {:>6} {:>5} {:>7} {:>7} {:>7}\n", "language", "texts", "ranked", "proj",
             "rank", "guess", "best");
  Stats total;
  double worst = 1.0;
  std::string worstLang;
  for (const std::string& lang : order) {
    const auto it = r.byLang.find(lang);
    if (it == r.byLang.end()) continue;
    const Stats& s = it->second;
    const bool enough = s.rank.n >= kEnough && s.rankedProjects.size() >= kEnoughProjects;
    fmt::print("{:<11} {:>6} {:>6} {:>5} {:>7} {:>7} {:>7}{}\n", lang, s.texts, s.rank.n,
               s.rankedProjects.size(), s.rank.pct(), s.guess.pct(), s.best.pct(),
               enough ? "" : "  (few ranked)");
    if (enough && s.rank.share() < worst) {
      worst = s.rank.share();
      worstLang = lang;
    }
    total.add(s);
  }
  fmt::print("{:<11} {:>6} {:>6} {:>5} {:>7} {:>7} {:>7}\n", "total", total.texts, total.rank.n,
             total.rankedProjects.size(), total.rank.pct(), total.guess.pct(), total.best.pct());
  if (!worstLang.empty()) {
    fmt::print("lowest rank share with {} or more ranked from {} or more projects: {} {:.1f}%\n",
               kEnough, kEnoughProjects, worstLang, 100 * worst);
  }
  std::vector<std::pair<long, std::pair<std::string, std::string>>> conf;
  for (const auto& [pair, n] : r.confusion) conf.emplace_back(-n, pair);
  std::ranges::sort(conf);
  std::string line = "wrong rankings (right -> picked):";
  for (size_t i = 0; i < conf.size() && i < 16; ++i) {
    line += fmt::format("{} {} -> {} {}", i ? "," : "", conf[i].second.first, conf[i].second.second,
                        -conf[i].first);
  }
  fmt::print("{}\n", conf.empty() ? "no wrong rankings" : line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listArg, misses;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--misses" && i + 1 < argc) {
      misses = argv[++i];
    } else if (listArg.empty() && !a.starts_with("--")) {
      listArg = a;
    } else {
      listArg.clear();
      break;
    }
  }
  if (listArg.empty()) {
    std::fprintf(stderr, "usage: %s LIST [--misses LANGUAGE]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path list(listArg);
  bool ok = false;
  const std::vector<Entry> entries = readList(list, ok);
  if (!ok || entries.empty()) {
    std::fprintf(stderr, "%s: no entries (make it with train-classifier.py --list-heldout)\n",
                 listArg.c_str());
    return 1;
  }
  loadGuesser();

  std::vector<std::string> order;  // languages in the list's order
  std::map<std::string, long> projects;
  Report win, file;
  Rng rng;
  std::string data;
  std::vector<std::string_view> cands;
  for (const Entry& e : entries) {
    if (!readFile(list.parent_path() / e.path, data)) {
      std::fprintf(stderr, "cannot read %s\n", e.path.c_str());
      return 1;
    }
    if (!win.byLang.contains(e.lang)) order.push_back(e.lang);
    ++projects[e.lang + '\t' + e.project];
    const bool show = !misses.empty() && (misses == e.lang || misses == normalizeLang(e.lang));
    const std::string origin = e.origin.empty() ? e.path : e.origin;
    if (std::string p = score(data, e, file, &cands); show && !p.empty()) {
      fmt::print(stderr, "file {}  picked={} cands={}\n", origin, p, joined(cands));
    }
    for (const std::string& w : windows(data, e.lang, rng)) {
      if (std::string p = score(w, e, win, &cands); show && !p.empty()) {
        fmt::print(stderr, "window of {}  picked={} cands={}\n---\n{}\n---\n", origin, p,
                   joined(cands), w);
      }
    }
  }
  std::map<std::string, long> perLang;
  for (const auto& [key, n] : projects) ++perLang[key.substr(0, key.find('\t'))];
  fmt::print("held-out corpus: {} files from {} projects never trained on\n", entries.size(),
             projects.size());
  printReport(fmt::format("Windows of {} to {} lines", kWindowMin, kWindowMax), win, order);
  printReport("Whole files", file, order);

  // Ranking time: the first 4 KiB of each file among all the model's languages, the worst case
  // for the scoring loop (the guesser passes only the matching rules' languages).
  std::vector<std::string> heads;
  for (const Entry& e : entries) {
    if (readFile(list.parent_path() / e.path, data)) heads.push_back(data.substr(0, 4096));
  }
  const std::vector<std::string_view> all(kClassifierLanguages.begin(), kClassifierLanguages.end());
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& h : heads) sink += rankLanguages(h, all).size();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  fmt::print("\nranking the first 4 KiB of {} files among {} languages: {:.1f} us a text{}\n",
             heads.size(), all.size(), took.count() / static_cast<double>(heads.size()),
             sink == 0 ? " (nothing ranked)" : "");
  return 0;
}
