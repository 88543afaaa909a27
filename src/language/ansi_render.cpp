#include "language/ansi_render.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text/escape.h"

namespace vorlane {
namespace {

constexpr char kEsc = '\x1b';

void appendEscaped(std::string& out, std::string_view s) {
  text::appendEscaped<text::kHtmlEscapes>(out, s);
}

bool isSgrParam(char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; }

// What the bytes from an ESC make: a sequence of `len` bytes that is dropped, of which the
// parameters of an SGR one (the bytes between "ESC [" and "m") are `sgr`.
struct Sequence {
  size_t len = 1;
  bool isSgr = false;
  std::string_view sgr;
};

Sequence drop(size_t len) { return Sequence{len, false, {}}; }

// The sequence starting with the ESC at s[i]. Never longer than its bound, never across a "\n".
Sequence sequenceAt(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i + 1 >= n) return {};
  const unsigned char kind = static_cast<unsigned char>(s[i + 1]);
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  if (kind == '[') {
    // CSI: parameter bytes, intermediate bytes, one final byte.
    size_t k = i + 2;
    const size_t bound = std::min(n, i + kMaxAnsiSequence);
    while (k < bound && in(static_cast<unsigned char>(s[k]), 0x30, 0x3F)) ++k;
    const size_t paramsEnd = k;
    while (k < bound && in(static_cast<unsigned char>(s[k]), 0x20, 0x2F)) ++k;
    if (k < bound && in(static_cast<unsigned char>(s[k]), 0x40, 0x7E)) {
      Sequence seq = drop(k + 1 - i);
      std::string_view params = s.substr(i + 2, paramsEnd - i - 2);
      if (s[k] == 'm' && paramsEnd == k && std::all_of(params.begin(), params.end(), isSgrParam)) {
        seq.isSgr = true;
        seq.sgr = params;
      }
      return seq;
    }
    return drop(k - i);  // broken or over-long: what was read of it goes
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string (OSC, DCS, SOS, PM, APC) up to BEL or ESC \.
    const size_t bound = std::min(n, i + kMaxAnsiString);
    for (size_t k = i + 2; k < bound; ++k) {
      if (s[k] == '\x07') return drop(k + 1 - i);
      if (s[k] == kEsc) {
        if (k + 1 < n && s[k + 1] == '\\') return drop(k + 2 - i);
        return drop(k - i);  // another sequence begins: this one ends unfinished
      }
      if (s[k] == '\n') return drop(k - i);
    }
    return drop(bound - i);
  }
  if (in(kind, 0x20, 0x2F)) {
    // Intermediate bytes and a final byte (charset selections and the like).
    size_t k = i + 1;
    const size_t bound = std::min(n, i + kMaxAnsiSequence);
    while (k < bound && in(static_cast<unsigned char>(s[k]), 0x20, 0x2F)) ++k;
    if (k < bound && in(static_cast<unsigned char>(s[k]), 0x30, 0x7E)) return drop(k + 1 - i);
    return drop(k - i);
  }
  if (in(kind, 0x30, 0x7E)) return drop(2);  // ESC and one byte: ESC 7, ESC M, ESC c, ...
  return {};                                 // a lone ESC
}

// The look of the text: colours as palette indexes, kDefault for none.
constexpr int kDefault = -1;
struct Look {
  int fg = kDefault;
  int bg = kDefault;
  bool bold = false, faint = false, italic = false, underline = false, inverse = false,
       strike = false;
  bool operator==(const Look&) const = default;
};

// Splits the next ";" parameter off `rest`: its text, which may hold ":" sub-parameters.
std::string_view nextParam(std::string_view& rest) {
  size_t at = rest.find(';');
  std::string_view p = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return p;
}

int toInt(std::string_view p) {
  int v = 0;
  for (char c : p) {
    if (c >= '0' && c <= '9' && v < 100000) v = v * 10 + (c - '0');
  }
  return v;
}

// The numbers of a parameter's ":" sub-parameters, at most four after the first.
struct Subs {
  std::array<int, 6> v{};
  int count = 0;
  bool empty[6] = {};
};
Subs splitSubs(std::string_view p) {
  Subs s;
  while (s.count < 6) {
    size_t at = p.find(':');
    std::string_view part = p.substr(0, at);
    s.empty[s.count] = part.empty();
    s.v[s.count++] = toInt(part);
    if (at == std::string_view::npos) break;
    p.remove_prefix(at + 1);
  }
  return s;
}

int clampByte(int v) { return v > 255 ? 255 : v; }

// An extended colour after 38 or 48: "5;N" or "2;R;G;B" as following parameters, or the same as
// ":" sub-parameters of the one parameter (with "2" optionally followed by an empty colour-space
// slot, as in 38:2::R:G:B). kDefault when it does not read.
int extendedColour(const Subs& subs, std::string_view& rest) {
  if (subs.count > 1) {
    if (subs.v[1] == 5 && subs.count >= 3) return clampByte(subs.v[2]);
    if (subs.v[1] == 2) {
      int first = subs.count >= 6 ? 3 : 2;  // skip the colour-space slot when present
      if (subs.count >= first + 3) {
        return nearestAnsiColour(clampByte(subs.v[first]), clampByte(subs.v[first + 1]),
                                 clampByte(subs.v[first + 2]));
      }
    }
    return kDefault;
  }
  const int mode = toInt(nextParam(rest));
  if (mode == 5) return clampByte(toInt(nextParam(rest)));
  if (mode == 2) {
    int r = clampByte(toInt(nextParam(rest)));
    int g = clampByte(toInt(nextParam(rest)));
    int b = clampByte(toInt(nextParam(rest)));
    return nearestAnsiColour(r, g, b);
  }
  return kDefault;
}

void applySgr(Look& look, std::string_view params) {
  if (params.empty()) {
    look = Look{};
    return;
  }
  std::string_view rest = params;
  while (true) {
    const bool last = rest.find(';') == std::string_view::npos;
    Subs subs = splitSubs(nextParam(rest));
    const int code = subs.v[0];
    switch (code) {
      case 0:
        look = Look{};
        break;
      case 1:
        look.bold = true;
        break;
      case 2:
        look.faint = true;
        break;
      case 3:
        look.italic = true;
        break;
      case 4:
        // 4:0 turns underline off; the other styles (double, curly) show as underline.
        look.underline = !(subs.count > 1 && subs.v[1] == 0);
        break;
      case 7:
        look.inverse = true;
        break;
      case 9:
        look.strike = true;
        break;
      case 21:
      case 22:
        look.bold = look.faint = false;
        break;
      case 23:
        look.italic = false;
        break;
      case 24:
        look.underline = false;
        break;
      case 27:
        look.inverse = false;
        break;
      case 29:
        look.strike = false;
        break;
      case 38:
        look.fg = extendedColour(subs, rest);
        break;
      case 39:
        look.fg = kDefault;
        break;
      case 48:
        look.bg = extendedColour(subs, rest);
        break;
      case 49:
        look.bg = kDefault;
        break;
      default:
        if (code >= 30 && code <= 37) look.fg = code - 30;
        if (code >= 40 && code <= 47) look.bg = code - 40;
        if (code >= 90 && code <= 97) look.fg = code - 90 + 8;
        if (code >= 100 && code <= 107) look.bg = code - 100 + 8;
        break;
    }
    if (last || rest.empty()) break;
  }
}

// The class attribute's value of `look`, empty for the default look.
std::string classesOf(const Look& look) {
  std::string c;
  auto add = [&](std::string_view name) {
    if (!c.empty()) c += ' ';
    c += name;
  };
  int fg = look.fg, bg = look.bg;
  if (look.inverse) {
    if (bg == kDefault) {
      add("a-fi");
    } else {
      add("a-f" + std::to_string(bg));
    }
    if (fg == kDefault) {
      add("a-bi");
    } else {
      add("a-b" + std::to_string(fg));
    }
  } else {
    if (fg != kDefault) add("a-f" + std::to_string(fg));
    if (bg != kDefault) add("a-b" + std::to_string(bg));
  }
  if (look.bold) add("a-bold");
  if (look.faint) add("a-faint");
  if (look.italic) add("a-it");
  if (look.underline) add("a-ul");
  if (look.strike) add("a-st");
  return c;
}

// Writes text in the look of the sequences before it, a span per run of one look within a line.
class ColourWriter {
 public:
  explicit ColourWriter(std::string& out) : out_(out) {}
  void text(std::string_view s) {
    while (!s.empty()) {
      size_t nl = s.find('\n');
      std::string_view line = s.substr(0, nl);
      if (!line.empty()) {
        if (!spanOpen_ || open_ != look_) {
          close();
          std::string cls = classesOf(look_);
          if (!cls.empty()) {
            out_.append("<span class=\"").append(cls).append("\">");
            spanOpen_ = true;
            open_ = look_;
          }
        }
        appendEscaped(out_, line);
      }
      if (nl == std::string_view::npos) break;
      close();
      out_ += '\n';
      s.remove_prefix(nl + 1);
    }
  }
  void sgr(std::string_view params) { applySgr(look_, params); }
  void close() {
    if (spanOpen_) out_ += "</span>";
    spanOpen_ = false;
  }

 private:
  std::string& out_;
  Look look_;
  Look open_;
  bool spanOpen_ = false;
};

// Walks `s`: the text between sequences to `onText`, each SGR's parameters to `onSgr`.
template <typename OnText, typename OnSgr>
void scan(std::string_view s, OnText onText, OnSgr onSgr) {
  size_t i = 0;
  while (i < s.size()) {
    const void* esc = std::memchr(s.data() + i, kEsc, s.size() - i);
    const size_t at = esc ? static_cast<const char*>(esc) - s.data() : s.size();
    if (at > i) onText(s.substr(i, at - i));
    if (at == s.size()) break;
    Sequence seq = sequenceAt(s, at);
    if (seq.isSgr) onSgr(seq.sgr);
    i = at + seq.len;
  }
}

}  // namespace

int nearestAnsiColour(int r, int g, int b) {
  static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int k = 1; k < 6; ++k) {
      if (std::abs(kLevels[k] - v) < std::abs(kLevels[best] - v)) best = k;
    }
    return best;
  };
  auto dist = [&](int r2, int g2, int b2) {
    return (r - r2) * (r - r2) + (g - g2) * (g - g2) + (b - b2) * (b - b2);
  };
  const int ri = nearestLevel(r), gi = nearestLevel(g), bi = nearestLevel(b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cubeDist = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  // The greys run 8, 18, ... 238.
  const int avg = (r + g + b) / 3;
  int grey = avg < 8 ? 0 : avg > 238 ? 23 : (avg - 8 + 5) / 10;
  if (grey > 23) grey = 23;
  const int level = 8 + 10 * grey;
  return dist(level, level, level) < cubeDist ? 232 + grey : cube;
}

bool hasAnsiColour(std::string_view text) {
  size_t i = 0;
  while ((i = text.find("\x1b[", i)) != std::string_view::npos) {
    Sequence seq = sequenceAt(text, i);
    if (seq.isSgr) return true;
    i += 2;
  }
  return false;
}

std::string renderAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  ColourWriter w(out);
  scan(
      text, [&](std::string_view t) { w.text(t); }, [&](std::string_view p) { w.sgr(p); });
  w.close();
  return out;
}

std::string ansiPlainHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 16);
  scan(
      text, [&](std::string_view t) { appendEscaped(out, t); }, [](std::string_view) {});
  return out;
}

}  // namespace vorlane
