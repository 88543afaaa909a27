#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>

#include "json/bytes.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace vorlane::json {

Value Value::object() {
  Value v;
  v.v_ = Object{};
  return v;
}

Value Value::record() {
  Value v;
  v.v_ = Record{};
  return v;
}

Value Value::array() {
  Value v;
  v.v_ = Array{};
  return v;
}

Value Value::nullable(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value Value::nullable(std::optional<std::string>&& s) { return s ? Value(std::move(*s)) : Value(); }

Value Value::nullable(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

Value& Value::set(std::string key, Value v) & {
  auto* obj = std::get_if<Object>(&v_);
  assert(obj && "set() on a value that is not a map object");
  auto& m = obj->members;
  // std::string compares as unsigned bytes, which is the order keys are written in.
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, const std::string& k) { return a.first < k; });
  if (it != m.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    m.emplace(it, std::move(key), std::move(v));
  }
  return *this;
}

Value& Value::add(std::string key, Value v) & {
  auto* rec = std::get_if<Record>(&v_);
  assert(rec && "add() on a value that is not a record");
  rec->members.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) & {
  auto* arr = std::get_if<Array>(&v_);
  assert(arr && "push() on a value that is not an array");
  arr->push_back(std::move(v));
  return *this;
}

Value::Kind Value::kind() const {
  static constexpr Kind kByIndex[] = {Kind::kNull,   Kind::kBool,  Kind::kInt,    Kind::kUint,
                                      Kind::kString, Kind::kArray, Kind::kObject, Kind::kRecord};
  return kByIndex[v_.index()];
}

namespace {

struct Escape {
  char text[7];
  unsigned char len;  // 0: the byte is written as itself
};

constexpr std::array<Escape, 128> makeEscapes() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = {{'\\', 'u', '0', '0', text::kHexLower[c >> 4], text::kHexLower[c & 15], 0}, 6};
  }
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['<'] = {{'\\', 'u', '0', '0', '3', 'c'}, 6};
  t['>'] = {{'\\', 'u', '0', '0', '3', 'e'}, 6};
  t['&'] = {{'\\', 'u', '0', '0', '2', '6'}, 6};
  return t;
}

constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// True for bytes that are copied as they are without a further look.
constexpr std::array<bool, 256> makePlain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = kEscapes[c].len == 0;
  return t;
}

constexpr std::array<bool, 256> kPlain = makePlain();

// Lanes set where the 16 bytes at `p` hold a byte that plain copying would get wrong.
inline auto lookMask(const unsigned char* p) {
  const detail::Block b = detail::loadBlock(p);
  return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
}

void appendInt(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

// The escaping loop. Contents of several MiB pass through here, and almost all of their bytes
// need no escape, so the loop copies runs: `run` marks the first byte not yet copied, and bytes
// are only looked at, never copied, until one needs different output; then the run before it is
// appended in one go, followed by the replacement text. A block test finds the next byte worth a
// look (a byte to escape, or any byte >= 0x80) sixteen bytes at a time and jumps straight to it;
// only the last few bytes go through the table one by one. Well-formed multi-byte UTF-8 stays
// part of the run, so text in other scripts is copied in runs too; only U+2028, U+2029 and bytes
// outside well-formed sequences break it.
void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) { out.append(s.data() + run, upto - run); };
  while (i < n) {
    if (i + detail::kBlockSize <= n) {
      const auto mask = lookMask(p + i);
      if (!detail::anyLane(mask)) {
        i += detail::kBlockSize;
        continue;
      }
      i += detail::firstLane(mask);
    }
    const unsigned char c = p[i];
    if (kPlain[c]) {  // only in the tail shorter than a block
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      out.append(kEscapes[c].text, kEscapes[c].len);
      run = ++i;
      continue;
    }
    // Text in other scripts is mostly multi-byte sequences back to back: walk them here rather
    // than paying a block test per character.
    do {
      const std::size_t len = text::utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        flush(i);
        out.append(text::kReplacementUtf8);
        run = ++i;
      } else if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush(i);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        run = i;
      } else {
        i += len;
      }
    } while (i < n && p[i] >= 0x80);
  }
  flush(n);
  out.push_back('"');
}

void encodeTo(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(int64_t n) const { appendInt(out, n); }
    void operator()(uint64_t n) const { appendInt(out, n); }
    void operator()(const std::string& s) const { appendQuoted(out, s); }
    void operator()(const Value::Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        encodeTo(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const Value::Object& o) const { members(o.members); }
    void operator()(const Value::Record& r) const { members(r.members); }
    void members(const std::vector<Value::Member>& m) const {
      out.push_back('{');
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out.push_back(',');
        appendQuoted(out, m[i].first);
        out.push_back(':');
        encodeTo(out, m[i].second);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v.v_);
}

std::string encode(const Value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

}  // namespace vorlane::json
