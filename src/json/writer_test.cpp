/*
 * Checks the encoder byte for byte, first the string escaping and then whole values. The escaping
 * tests call appendQuoted through a small wrapper, with tables of fixed cases, then thousands of
 * random strings compared against a slow second encoder, then one string of 3 MiB. The value tests
 * build scalars, arrays, map objects and records and compare encode's text, including key order
 * and the overloads a literal or pointer selects. Static assertions check at compile time which
 * constructions are rejected and that chaining on a temporary yields an rvalue.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace vorlane::json {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapingRules) {
  using namespace std::string_literals;
  // Inputs are std::string rather than char pointers so that the NUL case, built with the s
  // suffix, keeps its one byte instead of ending up empty.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text, 123 ~!", R"("plain text, 123 ~!")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"/", R"("/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x01\x1f"s, R"("\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      // U+2028 and U+2029 are escaped; their neighbour U+2027 and U+202A are not.
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
}

// Replacement goes by byte, not by broken sequence: E2 82 followed by "y" gives two U+FFFD and
// then the "y", which must not be swallowed as the missing third byte.
TEST(AppendQuoted, InvalidUtf8BecomesOneReplacementPerBadByte) {
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"bad lead bytes", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong 3-byte", "\xE0\x80\xAF", r + r + r},
      {"utf-8 surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + r + r},
      {"truncated 3-byte before ascii", "\xE2\x82y", r + r + "y"},
      {"truncated 4-byte then valid", "\xF0\x9F\x98\xC3\xA9", r + r + r + "\u00e9"},
      {"valid around", "\u00e9\xFF\u00e9", "\u00e9" + r + "\u00e9"},
      {"bad byte next to escape", "<\xFF>", "\\u003c" + r + "\\u003e"},
  };
  // The wanted texts in the table leave out the surrounding quotes, which are added here.
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), "\"" + c.want + "\"") << c.name;
}

// An obvious byte-at-a-time encoder; the fast one must agree with it on every input.
std::string referenceQuoted(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = p[i];
    // The longest text written here is a backslash, "u" and four hex digits, so six characters and
    // the terminating NUL fit.
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Decode one code point and check it is the shortest form of a scalar value.
      std::size_t len = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // Keeps only the payload bits of the lead byte: three for a 4-byte sequence, four for 3
      // bytes, five for 2. With len 0 the value is meaningless, but ok is then false.
      uint32_t cp = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
      // The length test comes before the loop reads any continuation byte, so a sequence cut off
      // by the end of the input fails without reading past it.
      bool ok = len > 0 && i + len <= s.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        ok = (p[i + k] & 0xC0) == 0x80;
        cp = cp << 6 | (p[i + k] & 0x3F);
      }
      // Smallest code point that needs each length, indexed by len. E0 80 AF decodes to 0x2F,
      // below the 0x800 of a 3-byte form, and is rejected as overlong.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      if (!ok) {
        out += "\uFFFD";
        // Steps over the lead byte alone, so the bytes after it are judged afresh: each stray
        // continuation byte earns its own replacement, and a valid character that follows is still
        // recognised.
        ++i;
        continue;
      }
      if (cp == 0x2028 || cp == 0x2029) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

TEST(AppendQuoted, AgreesWithReferenceOnRandomInput) {
  // The fixed seed makes every run test the same strings, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  // Alphabets biased towards the bytes that matter, so long runs and every break occur.
  const std::string alphabets[] = {
      std::string("abcdefghijklmnopqrstuvwxyz <>&\"\\\n\t"),
      std::string("\xE2\x80\xA8\xA9\x82\xC3\xA9\xED\xA0\xF0\x9F\x98\x80\xFFz", 15),
  };
  for (int iter = 0; iter < 4000; ++iter) {
    std::string s;
    const std::size_t len = rng() % 64;
    for (std::size_t k = 0; k < len; ++k) {
      // About one byte in three is uniformly random; the others come from one of the two
      // alphabets, chosen anew for each byte, so ASCII and fragments of UTF-8 sequences mix within
      // a string.
      switch (rng() % 3) {
        case 0:
          s += static_cast<char>(rng() % 256);
          break;
        default: {
          const auto& a = alphabets[rng() % 2];
          s += a[rng() % a.size()];
        }
      }
    }
    ASSERT_EQ(jsonQuoted(s), referenceQuoted(s)) << testing::PrintToString(s);
  }
}

TEST(AppendQuoted, LargeStringKeepsRunsIntact) {
  std::string big(3 << 20, 'x');
  big[1000] = '<';
  big[big.size() - 1] = '\n';
  const std::string out = jsonQuoted(big);
  // Two quotes are added, "<" grows from one byte to six (+5) and the line feed from one to two
  // (+1).
  EXPECT_EQ(out.size(), big.size() + 2 + 5 + 1);
  // The opening quote shifts everything by one, so output index 1000 is input byte 999, the "x"
  // just before the "<".
  EXPECT_EQ(out.substr(1000, 8), "x\\u003cx");
  EXPECT_EQ(out.substr(out.size() - 3), "\\n\"");
}

TEST(Encode, Scalars) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-17), "-17"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::size_t{3}), "3"},
      {Value("x"), R"("x")"},
      {Value(std::string_view("sv")), R"("sv")"},
      {Value(std::string("s")), R"("s")"},
      {Value::nullable(std::optional<std::string>()), "null"},
      {Value::nullable(std::optional<std::string>("")), R"("")"},
      {Value::nullable(std::optional<int64_t>()), "null"},
      {Value::nullable(std::optional<int64_t>(1700000000)), "1700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.want);
}

TEST(Encode, LiteralsAreStringsNotBooleans) {
  EXPECT_EQ(Value("true").kind(), Value::Kind::kString);
  // A non-const array decays to char*, which must reach the const char* constructor; the deleted
  // pointer template would be the better match if its constraint did not exclude char.
  char buf[] = "mutable";
  EXPECT_EQ(encode(Value(buf)), R"("mutable")");
  static_assert(!std::is_constructible_v<Value, int*>);
  static_assert(!std::is_constructible_v<Value, char>);
}

TEST(Encode, MapKeysSortedRecordsInOrder) {
  Value obj = Value::object().set("url", "/x").set("id", "x").set("api_url", "/api/x");
  EXPECT_EQ(encode(obj), R"({"api_url":"/api/x","id":"x","url":"/x"})");

  // Byte order: upper case before lower case, bytes >= 0x80 last, a prefix before its extensions.
  Value bytes = Value::object().set("\xC3\xA9", 1).set("b", 2).set("B", 3).set("ba", 4).set("", 5);
  EXPECT_EQ(encode(bytes), "{\"\":5,\"B\":3,\"b\":2,\"ba\":4,\"\xC3\xA9\":1}");

  // Setting "a" again overwrites its value and leaves a single member.
  Value replaced = Value::object().set("a", 1).set("b", 2).set("a", 3);
  EXPECT_EQ(encode(replaced), R"({"a":3,"b":2})");

  Value rec = Value::record().add("url", "/x").add("id", "x").add("api_url", "/api/x");
  EXPECT_EQ(encode(rec), R"({"url":"/x","id":"x","api_url":"/api/x"})");

  EXPECT_EQ(encode(Value::object()), "{}");
  EXPECT_EQ(encode(Value::record()), "{}");
  EXPECT_EQ(encode(Value::array()), "[]");
}

TEST(Encode, NestedValuesAndEscapedKeys) {
  Value items = Value::array();
  // The chain runs on a named value, so each push changes items in place; it is moved into the
  // object afterwards.
  items.push(Value::record().add("id", "a").add("n", 1)).push(Value()).push(false);
  Value top = Value::object()
                  .set("rate_limit", Value::object().set("create_per_sec", 1).set("burst", 5))
                  .set("items", std::move(items))
                  .set("<k>", "v");
  // Sorting applies at each map level: "<" (0x3C) precedes the letters, and "burst" comes before
  // "create_per_sec" although it was set later. The record inside the array keeps "id" before "n".
  EXPECT_EQ(encode(top), R"({"\u003ck\u003e":"v","items":[{"id":"a","n":1},null,false],)"
                         R"("rate_limit":{"burst":5,"create_per_sec":1}})");
}

TEST(Encode, AppendsToExistingOutput) {
  std::string out = "prefix ";
  encodeTo(out, Value::object().set("error", "not found"));
  EXPECT_EQ(out, R"(prefix {"error":"not found"})");
}

// Chaining on a temporary must yield an rvalue, or `Value v = Value::record().add(...)` would copy
// every string in the chain.
static_assert(std::is_same_v<decltype(Value::record().add("k", 1)), Value&&>);
static_assert(std::is_same_v<decltype(Value::object().set("k", 1)), Value&&>);
static_assert(std::is_same_v<decltype(Value::array().push(1)), Value&&>);

}  // namespace
}  // namespace vorlane::json
