#include "json/decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "json/bytes.h"
#include "text/case.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace vorlane::json {
namespace {

bool isWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of the four hex digits at p (at least 4 readable bytes), or -1.
int32_t hex4(const unsigned char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = text::hexDigitValue(p[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Whether `key` equals the ASCII `name` under simple case folding. The only non-ASCII characters
// whose folding orbit holds an ASCII letter are U+212A KELVIN SIGN (k) and U+017F LONG S (s).
bool foldEquals(std::string_view key, std::string_view name) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t kn = key.size();
  std::size_t i = 0;
  for (const char nc : name) {
    const char want = text::asciiLower(nc);
    if (i >= kn) return false;
    if (k[i] < 0x80) {
      if (text::asciiLower(static_cast<char>(k[i])) != want) return false;
      ++i;
    } else if (want == 'k' && kn - i >= 3 && k[i] == 0xE2 && k[i + 1] == 0x84 && k[i + 2] == 0xAA) {
      i += 3;
    } else if (want == 's' && kn - i >= 2 && k[i] == 0xC5 && k[i + 1] == 0xBF) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == kn;
}

const Field* matchField(std::string_view key, std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.name() == key) return &f;
  }
  for (const Field& f : fields) {
    if (foldEquals(key, f.name())) return &f;
  }
  return nullptr;
}

// A single forward pass over the input. Every method that reads returns false on failure after
// recording what went wrong and where; the caller then stops.
class Reader {
 public:
  explicit Reader(std::string_view in, std::size_t maxDepth = kMaxDepth)
      : begin_(reinterpret_cast<const unsigned char*>(in.data())),
        p_(begin_),
        end_(begin_ + in.size()),
        maxDepth_(maxDepth) {}

  void skipWhite() {
    while (p_ < end_ && isWhite(*p_)) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  // The next byte; callers check atEnd() first.
  unsigned char peek() const { return *p_; }

  Error error() const {
    return Error::invalid(fmt::format("json: {} at offset {}", what_, where_ - begin_));
  }

  bool fail(const char* what) { return failAt(what, p_); }
  bool failAt(const char* what, const unsigned char* where) {
    what_ = what;
    where_ = where;
    return false;
  }
  bool failUnexpected() {
    return atEnd() ? fail("unexpected end of input") : fail("unexpected character");
  }

  // The object at the cursor (which is at '{'), its members stored into `fields`.
  bool readObject(std::span<const Field> fields) {
    if (!enter()) return false;
    ++p_;
    skipWhite();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (atEnd() || *p_ != '"') return failUnexpected();
      key_.clear();
      if (!readString(&key_)) return false;
      skipWhite();
      if (atEnd() || *p_ != ':') return failUnexpected();
      ++p_;
      skipWhite();
      const Field* f = matchField(key_, fields);
      if (!(f ? readField(*f) : skipValue())) return false;
      skipWhite();
      if (atEnd()) return failUnexpected();
      if (*p_ == ',') {
        ++p_;
        skipWhite();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return failUnexpected();
    }
  }

  // An array at the cursor (which is at '['), calling `element()` with the cursor on each
  // element; `element` must consume exactly that element.
  template <class Element>
  bool readArray(Element&& element) {
    if (!enter()) return false;
    ++p_;
    skipWhite();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (atEnd()) return failUnexpected();
      if (!element()) return false;
      skipWhite();
      if (atEnd()) return failUnexpected();
      if (*p_ == ',') {
        ++p_;
        skipWhite();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return failUnexpected();
    }
  }

  bool readLiteral(std::string_view lit) {
    if (static_cast<std::size_t>(end_ - p_) < lit.size()) {
      // A prefix of the literal up to the end is truncated input, anything else a bad character.
      const std::size_t have = end_ - p_;
      if (std::memcmp(p_, lit.data(), have) == 0) return failAt("unexpected end of input", end_);
      return fail("invalid literal");
    }
    if (std::memcmp(p_, lit.data(), lit.size()) != 0) return fail("invalid literal");
    p_ += lit.size();
    return true;
  }

  // Skips one value of any kind, checking its syntax. Iterative: `stack_` holds the kinds of the
  // containers open inside this value ('{' or '['), so nesting costs heap, never native stack.
  bool skipValue() {
    const std::size_t base = stack_.size();
    for (;;) {
      // A value starts at the cursor.
      if (atEnd()) return failUnexpected();
      switch (*p_) {
        case '{':
        case '[': {
          if (depth_ + (stack_.size() - base) >= maxDepth_) return fail("nesting too deep");
          const unsigned char open = *p_;
          const unsigned char close = open == '{' ? '}' : ']';
          stack_.push_back(static_cast<char>(open));
          ++p_;
          skipWhite();
          if (p_ < end_ && *p_ == close) {
            ++p_;
            stack_.pop_back();
            break;
          }
          if (open == '{' && !skipKeyAndColon()) return false;
          continue;  // to the first element or member value
        }
        case '"':
          if (!readString(nullptr)) return false;
          break;
        case 't':
          if (!readLiteral("true")) return false;
          break;
        case 'f':
          if (!readLiteral("false")) return false;
          break;
        case 'n':
          if (!readLiteral("null")) return false;
          break;
        default:
          if (!readNumber(nullptr)) return false;
      }
      // A value has ended: close the containers that end here, or move on to the next value.
      for (;;) {
        if (stack_.size() == base) return true;
        skipWhite();
        if (atEnd()) return failUnexpected();
        const bool inObject = stack_.back() == '{';
        if (*p_ == ',') {
          ++p_;
          skipWhite();
          if (inObject && !skipKeyAndColon()) return false;
          break;
        }
        if (*p_ == (inObject ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          continue;
        }
        return failUnexpected();
      }
    }
  }

  // A number at the cursor, checked against the JSON grammar; its text goes to `text` if given.
  bool readNumber(std::string_view* text) {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (atEnd()) return failUnexpected();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return p_ == start ? fail("unexpected character") : failUnexpected();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (atEnd() || !isDigit(*p_)) return failUnexpected();
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (atEnd() || !isDigit(*p_)) return failUnexpected();
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (text) *text = std::string_view(reinterpret_cast<const char*>(start), p_ - start);
    return true;
  }

  // The string at the cursor (which is at '"'). With `out`, its decoded text is appended there;
  // without, it is only checked, and bytes that are not UTF-8 pass unexamined.
  bool readString(std::string* out) { return out ? decodeString(*out) : skipString(); }

 private:
  bool enter() {
    if (depth_ >= maxDepth_) return fail("nesting too deep");
    ++depth_;
    return true;
  }

  bool skipKeyAndColon() {
    if (atEnd() || *p_ != '"') return failUnexpected();
    if (!skipString()) return false;
    skipWhite();
    if (atEnd() || *p_ != ':') return failUnexpected();
    ++p_;
    skipWhite();
    return true;
  }

  bool skipString() {
    ++p_;
    for (;;) {
      while (end_ - p_ >= static_cast<std::ptrdiff_t>(detail::kBlockSize)) {
        const detail::Block b = detail::loadBlock(p_);
        const auto mask = (b == '"') | (b == '\\') | (b < 0x20);
        if (!detail::anyLane(mask)) {
          p_ += detail::kBlockSize;
          continue;
        }
        p_ += detail::firstLane(mask);
        break;
      }
      if (atEnd()) return fail("unexpected end of input");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!skipEscape()) return false;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else {
        ++p_;
      }
    }
  }

  bool skipEscape() {
    if (end_ - p_ < 2) return failAt("unexpected end of input", end_);
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        return unicodeEscape(nullptr);
      default:
        return failAt("invalid escape", p_ + 1);
    }
  }

  // The \uXXXX escape at the cursor. With `out`, appends its character, pairing a high
  // surrogate with an immediately following low-surrogate escape and putting U+FFFD in place of
  // a surrogate that does not pair; only the escapes used are consumed.
  bool unicodeEscape(std::string* out) {
    for (std::ptrdiff_t k = 2; k < 6; ++k) {
      if (end_ - p_ <= k) return failAt("unexpected end of input", end_);
      if (text::hexDigitValue(p_[k]) < 0) return failAt("invalid hex digit in escape", p_ + k);
    }
    const uint32_t u = static_cast<uint32_t>(hex4(p_ + 2));
    p_ += 6;
    if (!out) return true;
    if (u < 0xD800 || u > 0xDFFF) {
      text::appendUtf8(*out, u);
      return true;
    }
    if (u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const int32_t lo = hex4(p_ + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        text::appendUtf8(*out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        p_ += 6;
        return true;
      }
    }
    out->append(text::kReplacementUtf8);
    return true;
  }

  // The decoding loop, the hot path for contents of several MiB. Like the writer's escaper it
  // copies runs: `run` is the first byte not yet appended; block tests skip sixteen ordinary
  // bytes at a time and stop at a quote, a backslash, a control byte or any byte >= 0x80.
  // Well-formed UTF-8 stays inside the run; only escapes and ill-formed bytes end it. A string
  // without escapes is therefore appended in a single copy.
  bool decodeString(std::string& out) {
    ++p_;
    const unsigned char* run = p_;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p_ - run); };
    for (;;) {
      while (end_ - p_ >= static_cast<std::ptrdiff_t>(detail::kBlockSize)) {
        const detail::Block b = detail::loadBlock(p_);
        const auto mask = (b == '"') | (b == '\\') | (b < 0x20) | (b >= 0x80);
        if (!detail::anyLane(mask)) {
          p_ += detail::kBlockSize;
          continue;
        }
        p_ += detail::firstLane(mask);
        break;
      }
      if (atEnd()) return fail("unexpected end of input");
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        if (!decodeEscape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else if (c < 0x80) {
        ++p_;  // in the tail shorter than a block
      } else {
        do {
          const std::size_t len = text::utf8SequenceLength(p_, end_ - p_);
          if (len == 0) {
            flush();
            out.append(text::kReplacementUtf8);
            run = ++p_;
          } else {
            p_ += len;
          }
        } while (p_ < end_ && *p_ >= 0x80);
      }
    }
  }

  bool decodeEscape(std::string& out) {
    if (end_ - p_ < 2) return failAt("unexpected end of input", end_);
    char c;
    switch (p_[1]) {
      case '"':
        c = '"';
        break;
      case '\\':
        c = '\\';
        break;
      case '/':
        c = '/';
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u':
        return unicodeEscape(&out);
      default:
        return failAt("invalid escape", p_ + 1);
    }
    out.push_back(c);
    p_ += 2;
    return true;
  }

  bool readField(const Field& f) {
    if (atEnd()) return failUnexpected();
    const unsigned char c = *p_;
    if (c == 'n') {
      if (!readLiteral("null")) return false;
      if (auto* s = std::get_if<std::optional<std::string>*>(&f.target())) (*s)->reset();
      if (auto* n = std::get_if<std::optional<int64_t>*>(&f.target())) (*n)->reset();
      return true;
    }
    struct Store {
      Reader& r;
      unsigned char c;
      bool operator()(std::string* s) const {
        if (c != '"') return r.typeError();
        s->clear();
        return r.readString(s);
      }
      bool operator()(std::optional<std::string>* s) const {
        if (c != '"') return r.typeError();
        s->emplace();
        return r.readString(&**s);
      }
      bool operator()(bool* b) const {
        if (c == 't') {
          if (!r.readLiteral("true")) return false;
          *b = true;
          return true;
        }
        if (c == 'f') {
          if (!r.readLiteral("false")) return false;
          *b = false;
          return true;
        }
        return r.typeError();
      }
      bool operator()(int64_t* n) const { return r.readInt(*n); }
      bool operator()(std::optional<int64_t>* n) const {
        int64_t v = 0;
        if (!r.readInt(v)) return false;
        *n = v;
        return true;
      }
    };
    return std::visit(Store{*this, c}, f.target());
  }

  bool readInt(int64_t& out) {
    if (atEnd() || !(*p_ == '-' || isDigit(*p_))) return typeError();
    const unsigned char* start = p_;
    std::string_view text;
    if (!readNumber(&text)) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return failAt("number is not an integer within int64", start);
    }
    return true;
  }

  bool typeError() { return fail("value of the wrong type for its field"); }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t maxDepth_;   // containers that may be open at once
  std::size_t depth_ = 0;  // containers open through readObject and readArray
  std::string stack_;      // containers open inside skipValue
  std::string key_;        // the member key being matched, reused across members
  const char* what_ = "";
  const unsigned char* where_ = nullptr;
};

}  // namespace

std::expected<void, Error> decodeObject(std::string_view body, std::span<const Field> fields) {
  Reader r(body);
  r.skipWhite();
  if (r.atEnd()) {
    r.fail("empty input");
    return std::unexpected(r.error());
  }
  bool ok;
  switch (r.peek()) {
    case '{':
      ok = r.readObject(fields);
      break;
    case 'n':
      ok = r.readLiteral("null");
      break;
    default:
      ok = r.fail("top-level value is not an object");
  }
  if (!ok) return std::unexpected(r.error());
  return {};
}

std::expected<void, Error> decodeObject(std::string_view body,
                                        std::initializer_list<Field> fields) {
  return decodeObject(body, std::span<const Field>(fields.begin(), fields.size()));
}

std::expected<std::vector<TextItem>, Error> decodeTextItems(std::string_view text,
                                                            std::size_t maxItems) {
  std::vector<TextItem> items;
  bool tooMany = false;
  Reader r(text);
  r.skipWhite();
  bool ok;
  if (r.atEnd()) {
    ok = r.fail("empty input");
  } else if (r.peek() == 'n') {
    ok = r.readLiteral("null");
  } else if (r.peek() == '[') {
    ok = r.readArray([&] {
      if (items.size() == maxItems && (r.peek() == '{' || r.peek() == 'n')) {
        tooMany = true;
        return false;
      }
      TextItem& item = items.emplace_back();
      if (r.peek() == 'n') return r.readLiteral("null");
      if (r.peek() != '{') return r.fail("array element is not an object");
      const Field fields[] = {
          {"content", &item.content}, {"title", &item.title}, {"language", &item.language}};
      return r.readObject(fields);
    });
  } else {
    ok = r.fail("value is not an array");
  }
  if (ok) {
    r.skipWhite();
    if (!r.atEnd()) ok = r.fail("bytes after the value");
  }
  if (tooMany) return std::unexpected(Error::tooLarge(std::string(kTooManyTextItems)));
  if (!ok) return std::unexpected(r.error());
  return items;
}

bool isValid(std::string_view text, std::size_t maxDepth) {
  Reader r(text, maxDepth);
  r.skipWhite();
  if (!r.skipValue()) return false;
  r.skipWhite();
  return r.atEnd();
}

}  // namespace vorlane::json
