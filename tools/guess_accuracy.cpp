// Accuracy of language guessing on the classifier's held-out corpus files.
//
// Reads the list that `scripts/train-classifier.py --list-heldout FILE` writes (one line per file:
// "copy<TAB>language<TAB>origin", the copy relative to the list's folder) and prints, per
// language:
//   - guess file / guess snip: how often guessLang returns the language's key (normalizeLang of
//     its name) for the whole file and for 15-line snippets of it (three per file at positions
//     fixed by a seeded generator; a file of 15 lines or fewer is its own snippet);
//   - in cands: how often the language is among the hint-rule candidates of the whole file;
//   - rank file / rank snip: over the texts with two or more candidates, the right one among
//     them, how often the ranking (rankLanguages, or the first candidate when it scores none)
//     picks it; the count of such texts stands before the share;
//   - wrong guesses: the commonest wrong answers of guessLang on whole files.
// The totals pool every file (or snippet) of every language.
//
// Usage: guess_accuracy LIST [--misses LANGUAGE]
//   --misses prints, for that language (its name or key), each whole file that guessLang gets
//   wrong or that the ranking gets wrong, with the candidates and both answers.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"
#include "text/space.h"

namespace {

using namespace vorlane;

constexpr size_t kSnippetLines = 15;
constexpr int kSnippetsPerFile = 3;

struct Entry {
  std::string path;
  std::string lang;
  std::string origin;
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
  std::string pct() const {
    return n == 0 ? std::string("-") : fmt::format("{:.1f}%", 100.0 * static_cast<double>(ok) / n);
  }
  std::string countPct() const { return fmt::format("{:>5} {:>6}", n, pct()); }
};

struct Stats {
  long files = 0;
  Ratio guessFile, guessSnip, inCands, rankFile, rankSnip;
  std::map<std::string, long> wrong;  // wrong whole-file answers of guessLang
  void add(const Stats& s) {
    files += s.files;
    guessFile.add(s.guessFile);
    guessSnip.add(s.guessSnip);
    inCands.add(s.inCands);
    rankFile.add(s.rankFile);
    rankSnip.add(s.rankSnip);
  }
};

// splitmix64: a fixed sequence, so that every run takes the same snippets.
struct Rng {
  uint64_t state = 1;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

std::vector<std::string> snippets(std::string_view data, Rng& rng) {
  std::vector<size_t> starts{0};  // offsets of line starts
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') starts.push_back(i + 1);
  }
  const size_t lines = starts.size();
  if (lines <= kSnippetLines) return {std::string(data)};
  std::vector<std::string> out;
  for (int k = 0; k < kSnippetsPerFile; ++k) {
    const size_t first = rng.next() % (lines - kSnippetLines);
    const size_t begin = starts[first];
    const size_t end = starts[first + kSnippetLines] - 1;  // without the last line feed
    out.emplace_back(data.substr(begin, end - begin));
  }
  return out;
}

struct RankResult {
  bool counted = false;  // two or more candidates, the right one among them
  bool ok = false;
  std::string picked;
  std::vector<std::string_view> cands;
};

RankResult rankAmongCandidates(std::string_view data, std::string_view lang) {
  RankResult r;
  const std::string_view text = text::trimSpace(data);
  r.cands = guess_internal::candidates(text);
  if (r.cands.size() < 2 || std::ranges::find(r.cands, lang) == r.cands.end()) return r;
  r.counted = true;
  r.picked = rankLanguages(text, r.cands);
  if (r.picked.empty()) r.picked = std::string(r.cands.front());
  r.ok = r.picked == lang;
  return r;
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
    if (line.empty()) continue;
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    Entry e;
    e.path = line.substr(0, t1);
    e.lang = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    if (t2 != std::string::npos) e.origin = line.substr(t2 + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string joined(const std::vector<std::string_view>& v) {
  std::string s;
  for (std::string_view x : v) {
    if (!s.empty()) s += ',';
    s += x;
  }
  return s;
}

std::string topWrong(const std::map<std::string, long>& wrong) {
  std::vector<std::pair<long, std::string>> v;
  for (const auto& [key, n] : wrong) v.emplace_back(-n, key.empty() ? "\"\"" : key);
  std::ranges::sort(v);
  std::string s;
  for (size_t i = 0; i < v.size() && i < 4; ++i) {
    s += fmt::format("{}{} {}", i ? ", " : "", v[i].second, -v[i].first);
  }
  return s;
}

void printRow(std::string_view name, const Stats& s, std::string_view wrong) {
  fmt::print("{:<11} {:>5} {:>7} {:>7} {:>7} {} {}  {}\n", name, s.files, s.guessFile.pct(),
             s.guessSnip.pct(), s.inCands.pct(), s.rankFile.countPct(), s.rankSnip.countPct(),
             wrong);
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
  std::map<std::string, Stats> byLang;
  Rng rng;
  std::string data;
  for (const Entry& e : entries) {
    if (!readFile(list.parent_path() / e.path, data)) {
      std::fprintf(stderr, "cannot read %s\n", e.path.c_str());
      return 1;
    }
    if (!byLang.contains(e.lang)) order.push_back(e.lang);
    Stats& s = byLang[e.lang];
    const std::string key = normalizeLang(e.lang);
    ++s.files;

    const std::string guessed = guessLang(data);
    s.guessFile.add(guessed == key);
    if (guessed != key) ++s.wrong[guessed];
    const RankResult rank = rankAmongCandidates(data, e.lang);
    s.inCands.add(std::ranges::find(rank.cands, e.lang) != rank.cands.end());
    if (rank.counted) s.rankFile.add(rank.ok);
    if (!misses.empty() && (misses == e.lang || misses == key) &&
        (guessed != key || (rank.counted && !rank.ok))) {
      fmt::print(stderr, "{}  guess={} rank={} cands={}\n", e.origin.empty() ? e.path : e.origin,
                 guessed, rank.counted ? rank.picked : "-", joined(rank.cands));
    }

    for (const std::string& snip : snippets(data, rng)) {
      s.guessSnip.add(guessLang(snip) == key);
      const RankResult r = rankAmongCandidates(snip, e.lang);
      if (r.counted) s.rankSnip.add(r.ok);
    }
  }

  fmt::print("{:<11} {:>5} {:>7} {:>7} {:>7} {:>12} {:>12}  {}\n", "", "", "guess", "guess", "in",
             "rank", "rank", "");
  fmt::print("{:<11} {:>5} {:>7} {:>7} {:>7} {:>12} {:>12}  {}\n", "language", "files", "file",
             "snip", "cands", "file", "snip", "wrong guesses (file)");
  Stats total;
  for (const std::string& lang : order) {
    const Stats& s = byLang[lang];
    printRow(lang, s, topWrong(s.wrong));
    total.add(s);
  }
  printRow("total", total, "");
  return 0;
}
