#include "language/classifier.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>

// Generated token statistics: namespace vorlane::classifier_model.
#include "language/classifier_model.inc"

namespace vorlane {
namespace {

namespace model = classifier_model;

constexpr size_t kModelLanguages = std::size(model::kLanguages);
static_assert(kModelLanguages <= 32, "a row entry keeps the language in five bits");
static_assert(std::size(model::kBase) == kModelLanguages &&
              std::size(model::kBias) == kModelLanguages &&
              std::size(model::kPairBias) == kModelLanguages * kModelLanguages);
constexpr size_t kMaxIdent = 32;
constexpr size_t kMaxPunct = 4;

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr uint64_t fnvStep(uint64_t h, unsigned char b) { return (h ^ b) * kFnvPrime; }

uint64_t fnvUpdate(uint64_t h, std::string_view bytes) {
  for (char c : bytes) h = fnvStep(h, static_cast<unsigned char>(c));
  return h;
}

enum class Cls : unsigned char { kSep, kLetter, kDigit, kPunct, kNewline };

constexpr std::array<Cls, 256> kCls = [] {
  std::array<Cls, 256> t{};
  for (int b = 0; b < 256; ++b) {
    Cls c = Cls::kSep;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_') {
      c = Cls::kLetter;
    } else if (b >= '0' && b <= '9') {
      c = Cls::kDigit;
    } else if (b == '\n') {
      c = Cls::kNewline;
    } else if (b >= 0x21 && b <= 0x7e) {
      c = Cls::kPunct;
    }
    t[b] = c;
  }
  return t;
}();

inline Cls cls(char c) { return kCls[static_cast<unsigned char>(c)]; }

// One pass over the bytes; emit(token, atLineStart, form) is called per token and endLine() after
// the last token of each line that has any. The rules, which the training script mirrors byte for
// byte (the model stores feature hashes, so any drift silently degrades ranking; the probe test
// catches it):
//   - a line feed starts a new line; every other byte outside ASCII 0x21..0x7e separates tokens
//     (white space, control bytes, everything >= 0x7f, so UTF-8 prose splits and is dropped);
//   - an identifier is [A-Za-z_][A-Za-z0-9_]*; one longer than kMaxIdent bytes (hashes, base64)
//     is dropped: emitted empty, so that it still counts in its line's shape;
//   - a number is a digit followed by letters, digits and dots; all numbers are the token "0";
//   - punctuation runs are cut into pieces of at most kMaxPunct bytes;
//   - a token whose first byte is the first byte of a line is flagged;
//   - every token carries whether the line before its own has no tokens (or there is none);
//   - a token's general form is "w" for an identifier, "0" for a number, itself for punctuation.
template <class Emit, class EndLine>
void scanTokens(std::string_view s, Emit&& emit, EndLine&& endLine) {
  const size_t n = s.size();
  size_t i = 0;
  bool col0 = true;
  bool lineHasTokens = false;
  bool afterBlank = true;
  while (i < n) {
    const Cls c = cls(s[i]);
    if (c == Cls::kNewline) {
      if (lineHasTokens) endLine();
      afterBlank = !lineHasTokens;
      lineHasTokens = false;
      col0 = true;
      ++i;
      continue;
    }
    if (c == Cls::kSep) {
      col0 = false;
      ++i;
      continue;
    }
    const size_t start = i;
    std::string_view tok;
    std::string_view form;
    if (c == Cls::kLetter) {
      ++i;
      while (i < n && (cls(s[i]) == Cls::kLetter || cls(s[i]) == Cls::kDigit)) ++i;
      if (i - start <= kMaxIdent) tok = s.substr(start, i - start);
      form = "w";
    } else if (c == Cls::kDigit) {
      ++i;
      while (i < n && (cls(s[i]) == Cls::kLetter || cls(s[i]) == Cls::kDigit || s[i] == '.')) ++i;
      tok = form = "0";
    } else {
      while (i < n && cls(s[i]) == Cls::kPunct && i - start < kMaxPunct) ++i;
      tok = form = s.substr(start, i - start);
    }
    emit(tok, col0, form, afterBlank);
    lineHasTokens = true;
    col0 = false;
  }
  if (lineHasTokens) endLine();
}

// A feature under construction, as its FNV-1a hash (what ranking needs) ...
struct HashFeature {
  uint64_t h = kFnvOffset;
  HashFeature then(std::string_view bytes) const { return {fnvUpdate(h, bytes)}; }
};

// ... or as its bytes (what tests and the training script compare).
struct StringFeature {
  std::string s;
  StringFeature then(std::string_view bytes) const { return {s + std::string(bytes)}; }
};

constexpr size_t kShapeTokens = 3;

// Decides, token by token, whether a line reads `key = value` from its first column with a value
// that TOML cannot start with: a bare word other than true or false, or punctuation other than a
// quote, a bracket, a brace or a sign. INI takes such values and TOML rejects them, so the line
// tells the two apart where their shapes agree (`name = x` against `name = true`).
struct BareValue {
  bool yes = false;
  bool pending = false;  // key and `=` seen, the value's first token is next

  void add(size_t index, std::string_view tok, bool col0, std::string_view form) {
    if (index == 0) {
      pending = col0 && form == "w";
    } else if (index == 1 && pending) {
      pending = form.starts_with('=') && !form.starts_with("==");
      if (pending && form.size() > 1) {
        yes = startsBare(form[1]);
        pending = false;
      }
    } else if (index == 2 && pending) {
      if (form == "w") {
        yes = tok != "true" && tok != "false";
      } else {
        yes = form != "0" && startsBare(form[0]);
      }
      pending = false;
    } else {
      pending = false;
    }
  }

  static bool startsBare(char c) {
    return std::string_view("\"'[{-+").find(c) == std::string_view::npos;
  }
};

// Whether a line has a byte that the tokenizer reads as part of a token.
bool hasTokenByte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
  });
}

// Whether s starts inside a code fence: its first fence line (``` or ~~~ at a line start) is
// bare, right after a line with tokens and right before one without (or the end). That is how a
// fence closes (code, the fence, then a blank line before the prose), while one that opens has a
// blank line or prose above it and its code below. A pasted tail of a Markdown code block is then
// read as fenced code, and the prose after it as Markdown's; a line with tokens must follow, or
// nothing but the fence line says Markdown. An example in a documentation comment closes the same
// way but is followed by a tag or the comment's end: when the next line with tokens starts with
// "@" or "*/", the text is code (marking those too cost TypeScript 12 of its 223 validation
// windows).
bool opensInFence(std::string_view s) {
  std::string_view prev;
  bool first = true;
  while (true) {
    const size_t eol = s.find('\n');
    const std::string_view line = s.substr(0, eol);
    const std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      if (first || !hasTokenByte(prev)) return false;
      if (hasTokenByte(line.substr(std::min(line.find_first_not_of("`~"), line.size())))) {
        return false;
      }
      if (eol == std::string_view::npos) return false;
      // The line after it must be blank; the next line with tokens decides.
      bool next = true;
      for (std::string_view t = rest;;) {
        const size_t end = t.find('\n');
        std::string_view after = t.substr(0, end);
        if (hasTokenByte(after)) {
          if (next) return false;
          while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
            after.remove_prefix(1);
          }
          return !after.starts_with('@') && !after.starts_with("*/");
        }
        if (end == std::string_view::npos) return false;
        next = false;
        t = t.substr(end + 1);
      }
    }
    if (eol == std::string_view::npos) return false;
    prev = line;
    first = false;
    s = rest;
  }
}

// Visits the model's features of s, in this order. Per token: the token itself; its "^" form
// when it starts a line (diff, heading, section and list markers live there); the pair
// "previous\x01token" with the token before it on the line (a dropped identifier breaks the
// chain); and the pair of their general forms, "\x04" + form + " " + form (a dropped identifier
// counts here, as "w"), which catches punctuation habits such as "` w" (inline code), "w (" or
// ": w". Per line, after its tokens: its shape, "\x02", then "^" for a line whose first token
// starts it or ">" for an indented one, then " " + the general form of each of its first
// kShapeTokens tokens, then " $" when it has no more, so that `key = value`, `key: value`,
// `  key: value`, `[section]`, `+line`, `@@ -1` and `## Title` each get a feature of their own
// whatever the names in them; its last token's general form, "\x03" + form (a line ending
// in `{`, `;`, `:` or `]`); and "\x06" when it reads `key = value` with a value that TOML could
// not start with (BareValue). Last, "\x05" before each token of a line inside a code fence (a line
// starting with ``` or ~~~ opens or closes one; the fence lines get none) whose opening line
// follows a blank line or starts the text: once per token, so that the mark weighs as much as the
// fenced code itself, which would otherwise make a README with a Rust example read as Rust. A
// fence right after a non-blank line is left unmarked, since that is how documentation comments
// hold examples (`@example`, then a fence); marking those too cost TypeScript a quarter of its
// validation windows. A text that opens inside a fence (opensInFence) is marked from its start to
// that fence's closing line.
template <class Feature, class Visit>
void forEachFeature(std::string_view s, Visit&& visit) {
  Feature prev;
  bool havePrev = false;
  Feature shape;
  size_t count = 0;
  std::string_view last;
  bool inFence = opensInFence(s);
  bool fenceLine = false;
  // The open fence followed a blank line (Markdown's, not a doc comment's), or the text opened
  // inside it.
  bool markFence = inFence;
  BareValue bare;
  scanTokens(
      s,
      [&](std::string_view tok, bool col0, std::string_view form, bool afterBlank) {
        if (count == 0) {
          shape = Feature{}.then(col0 ? "\x02^" : "\x02>");
          fenceLine = col0 && (tok.starts_with("```") || tok.starts_with("~~~"));
          if (fenceLine && !inFence) markFence = afterBlank;
        }
        if (inFence && markFence && !fenceLine) visit(Feature{}.then("\x05"));
        bare.add(count, tok, col0, form);
        if (count < kShapeTokens) shape = shape.then(" ").then(form);
        if (tok.empty()) {
          havePrev = false;
        } else {
          Feature t = Feature{}.then(tok);
          visit(t);
          if (col0) visit(Feature{}.then("^").then(tok));
          if (havePrev) visit(prev.then("\x01").then(tok));
          prev = std::move(t);
          havePrev = true;
        }
        if (count > 0) visit(Feature{}.then("\x04").then(last).then(" ").then(form));
        ++count;
        last = form;
      },
      [&] {
        if (count <= kShapeTokens) shape = shape.then(" $");
        visit(shape);
        visit(Feature{}.then("\x03").then(last));
        if (bare.yes) visit(Feature{}.then("\x06"));
        if (fenceLine) inFence = !inFence;
        count = 0;
        havePrev = false;
        bare = {};
      });
}

// Hashes of the features of s, in forEachFeature's order.
template <class Visit>
void forEachFeatureHash(std::string_view s, Visit&& visit) {
  forEachFeature<HashFeature>(s, [&](const HashFeature& f) { visit(f.h); });
}

// The linear model: a weight per vocabulary feature and language, a bias per language and a bias
// per pair of languages; a candidate's score is its bias, plus its pair bias with each other
// candidate (so each candidate set has its own prior), plus the weights of the text's feature
// occurrences. The training
// script starts the weights from naive Bayes log-probabilities and tunes them on short windows
// ranked among the candidate sets that the hint rules really produce, so the scores are no longer
// probabilities, only comparable among candidates. Rows are contiguous per token so that scoring
// one feature touches one cache line or two. Features are found by their hash in an open-addressing
// table.
class Model {
 public:
  Model() {
    const size_t vocab = std::size(model::kTokenHashes);
    for (size_t l = 0; l < kModelLanguages; ++l) bias_[l] = model::kBias[l];
    weights_.resize(vocab * kModelLanguages);
    size_t pos = 0;
    for (size_t t = 0; t < vocab; ++t) {
      float* row = &weights_[t * kModelLanguages];
      std::copy(std::begin(model::kBase), std::end(model::kBase), row);
      const int nnz = model::kRows[pos++];
      for (int k = 0; k < nnz; ++k, ++pos) {
        const int v = model::kRows[pos];
        // Low five bits: the language; the rest: the quantised weight (an arithmetic shift).
        row[v & 31] += static_cast<float>(v >> 5) / model::kQuant;
      }
    }
    const unsigned bits = std::bit_width(vocab * 2);
    shift_ = 64 - bits;
    keys_.assign(size_t{1} << bits, 0);
    slots_.assign(size_t{1} << bits, 0);
    const size_t mask = (size_t{1} << bits) - 1;
    for (size_t t = 0; t < vocab; ++t) {
      size_t i = slotOf(model::kTokenHashes[t]);
      while (slots_[i] != 0) i = (i + 1) & mask;
      keys_[i] = model::kTokenHashes[t];
      slots_[i] = static_cast<uint32_t>(t + 1);
    }
  }

  int languageIndex(std::string_view name) const {
    for (size_t l = 0; l < kModelLanguages; ++l) {
      if (name == model::kLanguages[l]) return static_cast<int>(l);
    }
    return -1;
  }

  float bias(int language) const { return bias_[language]; }

  // Added to language's score when other is a candidate as well: each candidate set's prior.
  float pairBias(int language, int other) const {
    return model::kPairBias[static_cast<size_t>(language) * kModelLanguages +
                            static_cast<size_t>(other)];
  }

  // The row of weights of a token hash, or nullptr when it is not in the vocabulary.
  const float* row(uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(h);; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return nullptr;
      if (keys_[i] == h) return &weights_[(s - 1) * kModelLanguages];
    }
  }

 private:
  size_t slotOf(uint64_t h) const { return (h * 0x9e3779b97f4a7c15ULL) >> shift_; }

  std::array<float, kModelLanguages> bias_{};
  std::vector<float> weights_;
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> slots_;  // vocabulary index + 1; 0 marks an empty slot
  unsigned shift_ = 0;
};

// TOML against INI. Both hint rules match `[section]` and `key = value`, and a window of either is
// often mostly comment prose, whose words say nothing about which of the two it is and outweigh
// the few lines that do. So when both are candidates and the token model picks one of them, a
// logistic decision over the lines' structure alone chooses between the two: its weights per kind
// of evidence (TomlIniEvidence) are trained by the same script. The scan mirrors
// toml_ini_evidence() in the training script byte for byte.
constexpr size_t kTomlIniKinds = classifier_internal::kTomlIniKinds;
static_assert(std::size(model::kTomlIniWeights) == kTomlIniKinds);

enum Evidence : size_t {
  kString,         // key = "v" or 'v'
  kArray,          // key = [ or {
  kBool,           // key = true or false
  kNumber,         // key = 12, 1.5e3, 1979-05-27
  kArrayItem,      // a line "x", inside a multi-line array, or its closing ] or }
  kArrayOfTables,  // [[name]]
  kQuotedKey,      // "key" = ...
  kCommentedToml,  // # key = "v" (a default left commented out)
  kBare,           // key = word, or anything else TOML cannot start a value with
  kEmpty,          // key =
  kColon,          // key: value
  kSpacedKey,      // some key = value
  kSemicolon,      // ; comment
  kCommentedBare,  // # key = word, ;key =
};

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::string_view stripBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct Assignment {
  Evidence kind;
  bool quotedKey;
};

// Classifies a line (blanks stripped) as an assignment: `key = value` by its value's kind,
// `key: value` and `some key = value` by their own, anything else as none.
std::optional<Assignment> assignment(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  bool quoted = false;
  if (n > 0 && (s[0] == '"' || s[0] == '\'')) {
    const size_t end = s.find(s[0], 1);
    if (end == std::string_view::npos) return std::nullopt;
    i = end + 1;
    quoted = true;
  } else {
    while (i < n && isKeyChar(s[i])) ++i;
    if (i == 0) return std::nullopt;
  }
  size_t j = i;
  while (j < n && isBlank(s[j])) ++j;
  if (j < n && isKeyChar(s[j]) && j > i && !quoted) {
    while (j < n && (isKeyChar(s[j]) || isBlank(s[j]))) ++j;
    if (j < n && s[j] == '=') return Assignment{kSpacedKey, false};
    return std::nullopt;
  }
  if (j >= n) return std::nullopt;
  if (s[j] == ':') {
    if (j + 1 >= n || isBlank(s[j + 1])) return Assignment{kColon, quoted};
    return std::nullopt;
  }
  if (s[j] != '=' || (j + 1 < n && s[j + 1] == '=')) return std::nullopt;
  const std::string_view v = stripBlanks(s.substr(j + 1));
  if (v.empty()) return Assignment{kEmpty, quoted};
  if (v[0] == '"' || v[0] == '\'') return Assignment{kString, quoted};
  if (v[0] == '[' || v[0] == '{') return Assignment{kArray, quoted};
  size_t k = 0;
  while (k < v.size() && !isBlank(v[k]) && v[k] != ',') ++k;
  const std::string_view word = v.substr(0, k);
  if (word == "true" || word == "false") return Assignment{kBool, quoted};
  const std::string_view digits =
      !word.empty() && (word[0] == '+' || word[0] == '-') ? word.substr(1) : word;
  if (!digits.empty() && digits[0] >= '0' && digits[0] <= '9' &&
      digits.find_first_not_of("0123456789_.:+-eE") == std::string_view::npos) {
    return Assignment{kNumber, quoted};
  }
  return Assignment{kBare, quoted};
}

// "TOML", "INI", or "" when content shows no evidence either way.
std::string_view decideTomlIni(std::string_view content) {
  const std::array<unsigned, kTomlIniKinds> counts = classifier_internal::tomlIniEvidence(content);
  double z = model::kTomlIniBias;
  bool any = false;
  for (size_t k = 0; k < kTomlIniKinds; ++k) {
    any = any || counts[k] != 0;
    z += model::kTomlIniWeights[k] * std::log1p(static_cast<double>(counts[k]));
  }
  if (!any) return "";
  return z > 0 ? "TOML" : "INI";
}

const Model& theModel() {
  static const Model kModel;
  return kModel;
}

}  // namespace

namespace classifier_internal {

std::vector<std::string> tokenize(std::string_view content) {
  std::vector<std::string> out;
  scanTokens(
      content,
      [&](std::string_view tok, bool col0, std::string_view, bool) {
        if (tok.empty()) return;
        out.emplace_back(tok);
        if (col0) out.emplace_back(1, '^').append(tok);
      },
      [] {});
  return out;
}

std::array<unsigned, kTomlIniKinds> tomlIniEvidence(std::string_view content) {
  std::array<unsigned, kTomlIniKinds> counts{};
  while (!content.empty()) {
    const size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view s = stripBlanks(line);
    if (s.empty()) continue;
    if (s[0] == '#' || s[0] == ';') {
      if (s[0] == ';') ++counts[kSemicolon];
      const std::string_view body =
          stripBlanks(s.substr(std::min(s.find_first_not_of("#;"), s.size())));
      if (const auto a = assignment(body)) {
        if (a->kind <= kNumber) ++counts[kCommentedToml];
        if (a->kind == kBare || a->kind == kEmpty) ++counts[kCommentedBare];
      }
      continue;
    }
    if (s.starts_with("[[")) {
      ++counts[kArrayOfTables];
      continue;
    }
    if ((s[0] == '"' || s[0] == '\'') && (s.back() == ',' || (s.size() > 1 && s.back() == s[0]))) {
      ++counts[kArrayItem];
      continue;
    }
    if (s == "]" || s == "]," || s == "}" || s == "},") {
      ++counts[kArrayItem];
      continue;
    }
    if (const auto a = assignment(s)) {
      ++counts[a->kind];
      if (a->quotedKey) ++counts[kQuotedKey];
    }
  }
  return counts;
}

std::vector<std::string> features(std::string_view content) {
  std::vector<std::string> out;
  forEachFeature<StringFeature>(content, [&](const StringFeature& f) { out.push_back(f.s); });
  return out;
}

uint64_t fnv1a(std::string_view bytes) { return fnvUpdate(kFnvOffset, bytes); }

std::string_view modelProbe() { return {model::kProbe, sizeof(model::kProbe) - 1}; }
uint64_t modelProbeDigest() { return model::kProbeDigest; }
unsigned modelProbeTokens() { return model::kProbeTokens; }
std::span<const unsigned> modelProbeTomlIniEvidence() { return model::kProbeTomlIniEvidence; }
std::span<const char* const> modelLanguages() { return model::kLanguages; }

uint64_t tokenDigest(std::string_view content, unsigned* count) {
  uint64_t d = kFnvOffset;
  unsigned n = 0;
  forEachFeatureHash(content, [&](uint64_t h) {
    for (int b = 0; b < 8; ++b) d = fnvStep(d, static_cast<unsigned char>(h >> (8 * b)));
    ++n;
  });
  if (count != nullptr) *count = n;
  return d;
}

}  // namespace classifier_internal

void loadClassifier() {
  theModel();
  classifier_internal::loadDetection();
}

std::string rankLanguages(std::string_view content, std::span<const std::string_view> candidates) {
  const Model& m = theModel();
  // Candidates as model language indexes; unknown ones stay out of the scoring.
  std::vector<int> index;
  std::vector<size_t> position;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const int l = m.languageIndex(candidates[k]);
    if (l >= 0) {
      index.push_back(l);
      position.push_back(k);
    }
  }
  if (index.empty()) return "";
  std::vector<double> score(index.size());
  for (size_t k = 0; k < index.size(); ++k) {
    score[k] = m.bias(index[k]);
    for (int other : index) {
      if (other != index[k]) score[k] += m.pairBias(index[k], other);
    }
  }
  bool scored = false;
  forEachFeatureHash(content, [&](uint64_t h) {
    const float* row = m.row(h);
    if (row == nullptr) return;
    scored = true;
    for (size_t k = 0; k < index.size(); ++k) score[k] += row[index[k]];
  });
  if (!scored) return "";
  size_t best = 0;
  for (size_t k = 1; k < score.size(); ++k) {
    if (score[k] > score[best]) best = k;
  }
  const std::string_view picked = candidates[position[best]];
  if (picked == "TOML" || picked == "INI") {
    const auto isCandidate = [&](std::string_view name) {
      return std::find(candidates.begin(), candidates.end(), name) != candidates.end();
    };
    if (isCandidate("TOML") && isCandidate("INI")) {
      if (const std::string_view decided = decideTomlIni(content); !decided.empty()) {
        return std::string(decided);
      }
    }
  }
  return std::string(picked);
}

}  // namespace vorlane
