/*
 * Tests three entry points of the JSON decoder: decodeObject, which writes the members of one
 * object through bound pointers, decodeTextItems, which returns a list, and isValid, which only
 * judges the text. Most tests walk a table of inputs, run each through one of these and compare
 * the outcome with the row. In rows that must fail, the expected value is a placeholder and is not
 * compared. The last part generates random texts from a fixed seed, damages some of them and
 * requires the same verdict, or the same decoded string, as Boost.JSON. The tests share helpers
 * and constants but no mutable state, so they can run in any order.
 */
#include "json/decoder.h"

#include <gtest/gtest.h>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <optional>
#include <random>
#include <string>

namespace vorlane::json {
namespace {

using namespace std::string_literals;

// A record with one field of each kind the decoder binds.
struct Rec {
  std::string text;
  std::string kind;
  // The optional members tell an absent value from an empty one: a JSON null resets them, while ""
  // sets an empty string.
  std::optional<std::string> title;
  bool flag = false;
  int64_t count = 0;
  std::optional<int64_t> expires;

  // Comparing all members means a case also fails when the decoder touches a field its input did
  // not name.
  friend bool operator==(const Rec&, const Rec&) = default;
};

// Binds six keys to the members of `r`, so decoding writes straight into the caller's record.
// Members whose keys do not occur in `body` keep what they held, which is why tests choose the
// starting record with care.
std::expected<void, Error> decodeRec(std::string_view body, Rec& r) {
  return decodeObject(body, {{"text", &r.text},
                             {"kind", &r.kind},
                             {"title", &r.title},
                             {"flag", &r.flag},
                             {"count", &r.count},
                             {"expires", &r.expires}});
}

// Builds the expected record for inputs that set only `text`; the other members keep their
// defaults.
Rec withText(std::string t) {
  Rec r;
  r.text = std::move(t);
  return r;
}

TEST(DecodeObject, ReadsOneValueFromTheStart) {
  struct Case {
    // A std::string rather than a C string, so that a body can hold a NUL byte. The row ending in
    // \xff\x00 relies on this through its `s` suffix.
    std::string body;
    bool ok;
    Rec want;
  } cases[] = {
      {"{}", true, {}},
      {R"({"text":"a"})", true, withText("a")},
      {" \t\r\n{\n\"text\" : \"a\" \n}", true, withText("a")},
      // Nothing after the first value is examined, not even for syntax.
      {R"({"text":"a"} trailing {garbage)", true, withText("a")},
      {R"({"text":"a"}}}])", true, withText("a")},
      {"{\"text\":\"a\"}\xff\x00"s, true, withText("a")},
      {"null", true, {}},
      {"  null  {", true, {}},
      {"nullx", true, {}},
      // Not one complete JSON value.
      {"", false, {}},
      {" \n\t ", false, {}},
      {"\f{}", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
      {"{", false, {}},
      {R"({"text")", false, {}},
      {R"({"text":)", false, {}},
      {R"({"text":"a")", false, {}},
      {R"({"text":"a)", false, {}},
      {R"({"text":"a",})", false, {}},
      {R"({"text":"a" "kind":"b"})", false, {}},
      {R"({text:"a"})", false, {}},
      {R"({'text':'a'})", false, {}},
      {"nul", false, {}},
      {"nulx", false, {}},
      // Top-level values other than objects and null.
      {"[]", false, {}},
      {R"([{"text":"a"}])", false, {}},
      {R"("text")", false, {}},
      {"5", false, {}},
      {"true", false, {}},
  };
  // Each case starts from a fresh record, so a value decoded by one row cannot satisfy the next.
  for (const auto& c : cases) {
    Rec r;
    auto res = decodeRec(c.body, r);
    // PrintToString escapes control and non-ASCII bytes, which several of these bodies contain.
    EXPECT_EQ(res.has_value(), c.ok) << testing::PrintToString(c.body);
    if (res && c.ok) {
      EXPECT_EQ(r, c.want) << c.body;
    }
    if (!res) {
      // Every failure here must be reported as malformed input, whether the text is cut short or
      // holds a complete value of the wrong type, such as [].
      EXPECT_EQ(res.error().kind, Error::Kind::kInvalid);
    }
  }
}

TEST(DecodeObject, FieldTypesAndNull) {
  struct Case {
    std::string body;
    bool ok;
    Rec want;  // decoded over a record that starts as `start` below
  };
  // Every member starts with a value other than its default. A null that wrongly cleared `count`
  // to 0, or left `title` in place, would therefore show up in the comparison.
  Rec start;
  start.text = "old";
  start.kind = "old";
  start.title = "old";
  start.flag = true;
  start.count = 7;
  start.expires = 9;
  // Returns a copy of `start` with one edit applied, so each row states only what should change.
  // For {"title":null} the expected record has no title but still has text "old", count 7 and
  // expires 9.
  auto with = [&](auto edit) {
    Rec r = start;
    edit(r);
    return r;
  };
  const Case cases[] = {
      // null leaves plain fields as they were and makes optional ones absent.
      {R"({"text":null,"flag":null,"count":null})", true, start},
      {R"({"title":null})", true, with([](Rec& r) { r.title.reset(); })},
      {R"({"expires":null})", true, with([](Rec& r) { r.expires.reset(); })},
      {R"({"title":""})", true, with([](Rec& r) { r.title = ""; })},
      {R"({"text":""})", true, with([](Rec& r) { r.text = ""; })},
      {R"({"flag":false})", true, with([](Rec& r) { r.flag = false; })},
      {R"({"count":0})", true, with([](Rec& r) { r.count = 0; })},
      {R"({"count":-0})", true, with([](Rec& r) { r.count = 0; })},
      {R"({"count":9223372036854775807})", true, with([](Rec& r) { r.count = INT64_MAX; })},
      {R"({"count":-9223372036854775808})", true, with([](Rec& r) { r.count = INT64_MIN; })},
      {R"({"expires":1700000000})", true, with([](Rec& r) { r.expires = 1700000000; })},
      // The wrong JSON type for a field.
      {R"({"text":5})", false, {}},
      {R"({"text":true})", false, {}},
      {R"({"text":{}})", false, {}},
      {R"({"text":["a"]})", false, {}},
      {R"({"title":1})", false, {}},
      {R"({"flag":"true"})", false, {}},
      {R"({"flag":1})", false, {}},
      {R"({"count":"5"})", false, {}},
      {R"({"count":true})", false, {}},
      {R"({"expires":"5"})", false, {}},
      // Integers must be whole numbers within int64.
      {R"({"count":1.5})", false, {}},
      {R"({"count":1.0})", false, {}},
      {R"({"count":1e3})", false, {}},
      {R"({"count":1E0})", false, {}},
      {R"({"count":9223372036854775808})", false, {}},
      {R"({"count":-9223372036854775809})", false, {}},
      {R"({"count":100000000000000000000})", false, {}},
      {R"({"expires":2.5})", false, {}},
      // Numbers outside the JSON grammar.
      {R"({"count":01})", false, {}},
      {R"({"count":+1})", false, {}},
      {R"({"count":-})", false, {}},
      {R"({"count":1.})", false, {}},
      {R"({"count":.5})", false, {}},
      {R"({"count":0x10})", false, {}},
      {R"({"count":1e})", false, {}},
      {R"({"flag":tru})", false, {}},
      {R"({"flag":True})", false, {}},
  };
  for (const auto& c : cases) {
    // Copies `start` anew, because decodeRec changes the record in place.
    Rec r = start;
    auto res = decodeRec(c.body, r);
    EXPECT_EQ(res.has_value(), c.ok) << c.body;
    if (res && c.ok) {
      EXPECT_EQ(r, c.want) << c.body;
    }
  }
}

TEST(DecodeObject, KeysMatchExactlyThenByCaseFolding) {
  struct Case {
    std::string body;
    Rec want;
  } cases[] = {
      {R"({"TEXT":"a"})", withText("a")},
      {R"({"Text":"a"})", withText("a")},
      {R"({"t\u0065xt":"a"})", withText("a")},
      // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; no other non-ASCII letter matches.
      {R"({"\u212Aind":"a"})",
       [] {
         Rec r;
         r.kind = "a";
         return r;
       }()},
      {"{\"\xE2\x84\xAAIND\":\"a\"}",
       [] {
         // The same KELVIN SIGN as raw UTF-8 bytes, E2 84 AA, followed by capitals. Folding must
         // work alike for escaped and unescaped keys.
         Rec r;
         r.kind = "a";
         return r;
       }()},
      {R"({"expire\u017F":5})",
       [] {
         // Here the folded letter is the last one: "expire" plus LONG S has to match "expires".
         Rec r;
         r.expires = 5;
         return r;
       }()},
      {R"({"\u0130itle":"a"})", {}},
      {R"({"t\u0131tle":"a"})", {}},
      {R"({"texts":"a"})", {}},
      {R"({"tex":"a"})", {}},
      {R"({"text ":"a"})", {}},
      // A key given twice takes its last value, whatever case each time.
      {R"({"text":"a","text":"b"})", withText("b")},
      {R"({"text":"a","TEXT":"b"})", withText("b")},
      {R"({"TEXT":"a","text":"b"})", withText("b")},
      // ... but null still leaves a plain field alone.
      {R"({"text":"a","text":null})", withText("a")},
      {R"({"title":"a","title":null})", {}},
  };
  for (const auto& c : cases) {
    Rec r;
    // Rows whose key matches nothing must succeed too. The key counts as unknown, its value is
    // skipped and the record stays at its defaults.
    ASSERT_TRUE(decodeRec(c.body, r)) << c.body;
    EXPECT_EQ(r, c.want) << c.body;
  }
}

TEST(DecodeObject, ExactMatchBeatsFoldedOne) {
  std::string lower, upper;
  // The two keys differ only in case, so each folds onto the other. Their order matters for the
  // "Name" input below, which matches neither exactly and goes to the first entry.
  const Field fields[] = {{"name", &lower}, {"NAME", &upper}};
  ASSERT_TRUE(decodeObject(R"({"NAME":"u","name":"l"})", fields));
  EXPECT_EQ(lower, "l");
  // This is the check that detects folding tried too early. If "NAME" went to the first folded
  // match, `lower` would get "u" and then "l", still ending as expected, but `upper` would stay
  // empty.
  EXPECT_EQ(upper, "u");
  // Without clearing, `upper` would still hold "u" and the last check could not show that "Name"
  // left it alone.
  lower.clear();
  upper.clear();
  // No exact match: the first field bound wins.
  ASSERT_TRUE(decodeObject(R"({"Name":"x"})", fields));
  EXPECT_EQ(lower, "x");
  EXPECT_EQ(upper, "");
}

TEST(DecodeObject, UnknownKeysAreSkippedButMustBeValid) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"x":{"y":[1,-2.5e-3,{"z":null}],"w":"\u00e9"},"text":"a"})", true},
      {R"({"x":[],"y":{},"z":[[],[{}]],"text":"a"})", true},
      {R"({"x":true,"y":false,"z":null,"n":0,"text":"a"})", true},
      {R"({"x":1e99999999999999999999,"text":"a"})", true},
      {R"({"x":"\ud800\"","text":"a"})", true},
      {"{\"x\":\"\xff\xfe\",\"text\":\"a\"}", true},
      {"{\"\xff\":1,\"text\":\"a\"}", true},
      {R"({"x":[1,],"text":"a"})", false},
      {R"({"x":[1 2],"text":"a"})", false},
      {R"({"x":{"a"},"text":"a"})", false},
      {R"({"x":{"a":1,},"text":"a"})", false},
      {R"({"x":{1:2},"text":"a"})", false},
      {R"({"x":tru,"text":"a"})", false},
      {R"({"x":01,"text":"a"})", false},
      {R"({"x":"\q","text":"a"})", false},
      {R"({"x":[},"text":"a"})", false},
      {R"({"x":{]},"text":"a"})", false},
      {"{\"x\":\"a\nb\",\"text\":\"a\"}", false},
      {R"({"x":[1,2)", false},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = decodeRec(c.body, r);
    EXPECT_EQ(res.has_value(), c.ok) << testing::PrintToString(c.body);
    if (res) {
      EXPECT_EQ(r.text, "a") << c.body;
    }
  }
}

TEST(DecodeObject, StringsAreUnescapedAndMadeUtf8) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string json;  // the string literal, quotes included
    // Counts follow the bytes, not the intended character. E2 82 is a sequence cut short and gives
    // two replacements, ED A0 80 encodes a surrogate and gives three, C0 AF is an overlong form
    // and gives two. F4 90 80 80 would be 0x110000, just past the last code point, and gives four.
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E16\u0000")", "A\u00e9\u4e16\0"s},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      // Surrogates that do not pair become U+FFFD; the escape after one is read on its own.
      {R"("\ud800")", r},
      {R"("\udc00")", r},
      {R"("\ud800x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800\udc00")", r + "\U00010000"},
      {R"("\udc00\ud800")", r + r},
      {R"("\ude00\ud83d")", r + r},
      {R"("\ud800\n")", r + "\n"},
      // Raw bytes outside well-formed UTF-8: one U+FFFD each.
      {"\"a\xff"
       "b\"",
       "a" + r + "b"},
      {"\"\xe2\x82\"", r + r},
      {"\"\xed\xa0\x80\"", r + r + r},
      {"\"\xc0\xaf\"", r + r},
      {"\"\xf4\x90\x80\x80\"", r + r + r + r},
      {"\"\xe4\xb8\x96\xff\xe7\x95\x8c\"", "\u4e16" + r + "\u754c"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    // A non-empty start shows that decoding "" really stores an empty string instead of leaving
    // the target as it was.
    std::string got = "unchanged";
    const Field f[] = {{"s", &got}};
    ASSERT_TRUE(decodeObject("{\"s\":" + c.json + "}", f)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(DecodeObject, MalformedStrings) {
  const std::string cases[] = {
      "\"a\x01\"",   "\"a\nb\"",    "\"\x1f\"",    R"("\x")", R"("\u12")",
      R"("\u12G4")", R"("\U0041")", R"("\)",       R"("\u)",  R"("\ud800\u12")",
      R"("abc)",     R"(")",        R"("\ud800\)",
  };
  for (const auto& json : cases) {
    std::string got;
    // The key "u" used in the second check matches neither of these, even by folding, so that
    // string takes the path for skipped values.
    const Field f[] = {{"s", &got}, {"x", &got}};
    EXPECT_FALSE(decodeObject("{\"s\":" + json + "}", f)) << testing::PrintToString(json);
    // Skipped strings are checked the same way.
    EXPECT_FALSE(decodeObject("{\"u\":" + json + "}", f)) << testing::PrintToString(json);
  }
}

TEST(DecodeObject, LongStringsAcrossBlockBoundaries) {
  // Escapes and non-ASCII bytes at every offset around the 16-byte blocks the scanner reads.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const std::string& piece : {"\\n"s, "\\u00e9"s, "\xc3\xa9"s, "\xff"s, "\\\""s}) {
      // Forty consecutive offsets reach every position within a 16-byte block at least twice,
      // wherever the string happens to start in the body.
      std::string text(40, 'x');
      std::string json = text.substr(0, at) + piece + text.substr(at);
      std::string got;
      const Field f[] = {{"s", &got}};
      ASSERT_TRUE(decodeObject("{\"s\":\"" + json + "\"}", f)) << json;
      // Only the raw two-byte character falls through to the last branch, since it is already
      // valid UTF-8 and must come out unchanged.
      std::string want = piece == "\\n"       ? "\n"
                         : piece == "\\u00e9" ? "\xc3\xa9"
                         : piece == "\xff"    ? "\uFFFD"
                         : piece == "\\\""    ? "\""
                                              : piece;
      EXPECT_EQ(got, text.substr(0, at) + want + text.substr(at)) << at;
    }
  }
}

TEST(DecodeObject, LargeContentDecodes) {
  std::string content;
  // Each round adds 28 bytes of JSON, about 2.8 MB in total, mixing plain runs with escapes and a
  // raw non-ASCII character. Decoding shortens each round to 25 bytes.
  for (int i = 0; i < 100000; ++i) content += "line of text \\\"quoted\\\" \u00e9\\n";
  std::string got;
  const Field f[] = {{"content", &got}};
  ASSERT_TRUE(decodeObject("{\"content\":\"" + content + "\"}", f));
  std::string want;
  for (int i = 0; i < 100000; ++i) want += "line of text \"quoted\" \u00e9\n";
  EXPECT_EQ(got, want);
}

// Wraps `inner` in `depth` arrays: nested(2, "1") gives [[1]], and nested(0) gives `inner` alone.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(DecodeObject, NestingIsBounded) {
  Rec r;
  // The top-level object is one level.
  EXPECT_TRUE(decodeRec(R"({"x":)" + nested(kMaxDepth - 1) + R"(,"text":"a"})", r));
  EXPECT_EQ(r.text, "a");
  // The text is well formed, so only its depth of kMaxDepth + 1 can be the reason for refusal.
  EXPECT_FALSE(decodeRec(R"({"x":)" + nested(kMaxDepth) + "}", r));
  std::string objects = R"({"x":)";
  // Starts at 1 because the string already holds one opening object. That makes kMaxDepth objects
  // in all, matching the closing braces added next, so the text sits exactly at the limit.
  for (std::size_t i = 1; i < kMaxDepth; ++i) objects += R"({"x":)";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(decodeRec(objects, r));
  // Two more objects around the same text take it to kMaxDepth + 2 levels.
  EXPECT_FALSE(decodeRec(R"({"x":{"y":)" + objects + "}}", r));
  // Far deeper than any stack could recurse: refused, not crashed.
  EXPECT_FALSE(decodeRec(R"({"x":)" + std::string(1 << 22, '[') + "}", r));
}

TEST(DecodeTextItems, Rules) {
  // Shortens the rows below; a member that is missing or null in the JSON is expected as an empty
  // string.
  auto item = [](std::string c, std::string t, std::string l) {
    return TextItem{std::move(c), std::move(t), std::move(l)};
  };
  struct Case {
    std::string text;
    bool ok;
    std::vector<TextItem> want;
  } cases[] = {
      {"[]", true, {}},
      {"null", true, {}},
      {" \n null \t", true, {}},
      {R"([{"content":"a","title":"t","language":"go"}])", true, {item("a", "t", "go")}},
      {R"( [ {"content":"a"} , null , {} ] )",
       true,
       {item("a", "", ""), item("", "", ""), item("", "", "")}},
      {R"([{"content":null,"title":null,"language":null}])", true, {item("", "", "")}},
      {R"([{"Content":"x","TITLE":"y","extra":[1,{"a":2}],"n":5}])", true, {item("x", "y", "")}},
      {R"([{"content":"a","content":"b"}])", true, {item("b", "", "")}},
      {"[{\"title\":\"\xff\"}]", true, {item("", "\uFFFD", "")}},
      // Exactly one value: nothing may follow it.
      {R"([{}] x)", false, {}},
      {R"([] [])", false, {}},
      {"null x", false, {}},
      {"", false, {}},
      {"  ", false, {}},
      // Elements must be objects or null, members strings or null.
      {R"([{"content":5}])", false, {}},
      {R"([{"title":true}])", false, {}},
      {R"([{"language":["go"]}])", false, {}},
      {R"([5])", false, {}},
      {R"(["x"])", false, {}},
      {R"([[]])", false, {}},
      {R"([true])", false, {}},
      {R"({})", false, {}},
      {R"({"content":"a"})", false, {}},
      {R"("x")", false, {}},
      {R"([{},])", false, {}},
      {R"([{})", false, {}},
      {R"([{"content":"a"}, {"x":[1,}])", false, {}},
  };
  for (const auto& c : cases) {
    // A null element must still yield an item, so [{"content":"a"}, null, {}] decodes to three
    // items, the last two empty.
    auto res = decodeTextItems(c.text);
    EXPECT_EQ(res.has_value(), c.ok) << c.text;
    if (res && c.ok) {
      EXPECT_EQ(*res, c.want) << c.text;
    }
  }
}

TEST(DecodeTextItems, ElementCountIsBounded) {
  struct Case {
    std::string text;
    // The largest count still accepted: three elements pass with a limit of 3 and fail with 2.
    // Null elements count, while an empty array or a top-level null passes even with 0.
    std::size_t max;
    std::optional<std::size_t> items;  // none: fails
    // Separates the two ways to fail. In "[{}, 5]" with a limit of 1, the 5 is both surplus and of
    // the wrong type, and is expected to be reported as malformed.
    bool tooMany = false;
  } cases[] = {
      {"[{}, null, {}]", 3, 3},
      {"[{}, null, {}]", 2, std::nullopt, true},
      {"[{}, null]", 0, std::nullopt, true},
      {"[]", 0, 0},
      {"null", 0, 0},
      // What is no element at all, or not an object, is malformed rather than one too many.
      {"[{}, ]", 1, std::nullopt},
      {"[{}, 5]", 1, std::nullopt},
      // Element one too many is refused before the rest is read.
      {R"([{}, {}, {"content": 5})", 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto res = decodeTextItems(c.text, c.max);
    // Must be an ASSERT: the size check below dereferences `c.items`, which holds a value only if
    // the two outcomes agree.
    ASSERT_EQ(res.has_value(), c.items.has_value()) << c.text;
    if (res) {
      EXPECT_EQ(res->size(), *c.items) << c.text;
    } else {
      // Compared in both directions, so a malformed text must carry neither the message nor the
      // kind of an oversized list.
      EXPECT_EQ(res.error().message == kTooManyTextItems, c.tooMany) << c.text;
      EXPECT_EQ(res.error().kind == Error::Kind::kTooLarge, c.tooMany) << c.text;
    }
  }
}

TEST(DecodeTextItems, NestingIsBounded) {
  // The array and each element object are levels too.
  EXPECT_TRUE(decodeTextItems(R"([{"x":)" + nested(kMaxDepth - 2) + "}]"));
  // One level for the array, one for the object and kMaxDepth - 1 inside make kMaxDepth + 1, one
  // too many.
  EXPECT_FALSE(decodeTextItems(R"([{"x":)" + nested(kMaxDepth - 1) + "}]"));
}

TEST(IsValid, WholeTextIsOneValue) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"a":1})", true},
      {" \n [1, 2.5, -3e+2, \"x\", true, false, null, {}] \t\r\n", true},
      {R"({"a":1,"a":2})", true},
      {"\"\xff\xfe\"", true},
      {"{\"\xff\":1}", true},
      {R"("\ud800")", true},
      {R"(["\udc00\ud800"])", true},
      {"1e99999999999999999999", true},
      {"0", true},
      {"-0.0E-0", true},
      {R"("")", true},
      {"[1", false},
      {R"({"a":1)", false},
      {R"({"a":1}x)", false},
      {"{} {}", false},
      {"", false},
      {"  ", false},
      {"01", false},
      {"[01]", false},
      {"-", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {"[tru]", false},
      {"\"a\x01\"", false},
      {"'a'", false},
      {"[1]\f", false},
      {"NaN", false},
      {"[Infinity]", false},
      {"/**/[]", false},
      {"{}", true},
      {" \t\n\r[ ] \n", true},
      {"-0.5e+10", true},
      {"123456789012345678901234567890", true},
      {R"("a\"b\\c\/d\b\f\n\r\t\u00e9")", true},
      {R"({"a":[1,{"b":[true,false,null]}],"c":"d"})", true},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[\"\t\"]", false},  // control characters must be escaped
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\u12)", false},
      {"[\"abc", false},
      {"[1] x", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[true", false},
      {"{\"a\":1]", false},
      {"[1}", false},
      {"\xEF\xBB\xBF[]", false},
      {"[\v1]", false},  // vertical tab is not JSON white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValid(c.text), c.want) << testing::PrintToString(c.text);
    // Removing the depth limit must not change any verdict, so the whole table runs a second time
    // without it.
    EXPECT_EQ(isValid(c.text, kUnboundedDepth), c.want) << testing::PrintToString(c.text);
  }
  // The limit is inclusive, and here no enclosing object uses up a level.
  EXPECT_TRUE(isValid(nested(kMaxDepth)));
  EXPECT_FALSE(isValid(nested(kMaxDepth + 1)));
  EXPECT_FALSE(isValid(std::string(1 << 22, '[')));
}

TEST(IsValid, UnboundedDepthNeedsNoRecursion) {
  const std::size_t depth = 200000;
  std::string text = nested(depth);
  EXPECT_TRUE(isValid(text, kUnboundedDepth));
  // The same text fails under the default limit, which shows that the success above comes from
  // lifting it.
  EXPECT_FALSE(isValid(text));
  // Leaves 200000 opening brackets and 199999 closing ones, so a validator that loses track of its
  // depth would accept it.
  text.pop_back();
  EXPECT_FALSE(isValid(text, kUnboundedDepth));
  // A limit passed by the caller is inclusive as well: three levels pass with 3, four do not.
  EXPECT_TRUE(isValid(nested(3), 3));
  EXPECT_FALSE(isValid(nested(4), 3));
}

// Boost.JSON serves as an independent reference on the inputs where the two agree by design:
// no unpaired surrogate escapes (Boost refuses them) and no exponents beyond int range.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  // Produces one text and damages it zero, one or two times, so about a third of the texts stay
  // valid JSON as generated. Damage may also leave a text valid, so callers must take the verdict
  // from Boost.
  std::string next() {
    std::string s;
    value(s, 0);
    // Mutate some outputs so that invalid texts are tried as well.
    const int mutations = static_cast<int>(rng_() % 3);
    // Erasing can empty a one-character text such as "5"; the check then stops before the modulo
    // by size, which would divide by zero.
    for (int m = 0; m < mutations && !s.empty(); ++m) {
      const std::size_t at = rng_() % s.size();
      // Mostly bytes with a meaning in JSON, since those are likeliest to turn a text into a near
      // miss. The index is taken modulo sizeof - 1 to leave out the terminating NUL.
      static const char kBytes[] = "{}[],:\"\\ 0-.eEtfnu\x01\xff";
      switch (rng_() % 3) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(s.begin() + at, kBytes[rng_() % (sizeof kBytes - 1)]);
          break;
        default:
          s[at] = kBytes[rng_() % (sizeof kBytes - 1)];
      }
    }
    return s;
  }

 private:
  void value(std::string& s, int depth) {
    // Cases 5 and 6 open a container. Beyond depth 6 the modulo leaves only cases 0 to 4, so
    // recursion ends and at most seven containers nest.
    switch (rng_() % (depth > 6 ? 5 : 7)) {
      case 0:
        s += "null";
        break;
      case 1:
        s += rng_() % 2 ? "true" : "false";
        break;
      case 2:
        number(s);
        break;
      case 3:
      case 4:
        string(s);
        break;
      case 5: {
        s += '[';
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
          if (i) s += ',';
          space(s);
          value(s, depth + 1);
          space(s);
        }
        s += ']';
        break;
      }
      default: {
        s += '{';
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
          if (i) s += ',';
          space(s);
          // Keys are not kept distinct, so an object may repeat one; that is still valid JSON.
          string(s);
          space(s);
          s += ':';
          value(s, depth + 1);
        }
        s += '}';
      }
    }
  }
  void space(std::string& s) {
    // The string has four characters, so an index modulo 4 never reaches its terminating NUL. Each
    // further character is added with a chance of one in four, so most gaps stay empty.
    static const char kWhite[] = " \t\n\r";
    while (rng_() % 4 == 0) s += kWhite[rng_() % 4];
  }
  void number(std::string& s) {
    if (rng_() % 2) s += '-';
    // Two times in three a number below 1000, otherwise the full range of the engine, up to
    // 4294967295. std::to_string writes no leading zeros, which JSON forbids.
    s += std::to_string(rng_() % 3 ? rng_() % 1000 : rng_());
    if (rng_() % 3 == 0) s += "." + std::to_string(rng_() % 100);
    if (rng_() % 4 == 0)
      s += (rng_() % 2 ? "e" : "E") + std::string(rng_() % 2 ? "-" : "") +
           std::to_string(rng_() % 30);
  }
  void string(std::string& s) {
    // Each piece is valid inside a string by itself, and surrogates come only as a full pair, so
    // any sequence of pieces is valid. The sixteen-character piece is as long as one scanner
    // block.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\\n",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\u00e9",
                                          "\\uD83D\\uDE00",
                                          "\xc3\xa9",
                                          "<",
                                          "\xe4\xb8\x96",
                                          "0123456789abcdef"};
    s += '"';
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += kPieces[rng_() % std::size(kPieces)];
    s += '"';
  }

  std::mt19937 rng_;
};

// Whether `s` holds a \u escape of a surrogate that does not pair with the escape after it.
bool hasLoneSurrogateEscape(std::string_view s) {
  auto hex4At = [&](std::size_t i) -> long {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    char* end = nullptr;
    // strtol needs a terminating NUL, which a string_view does not provide.
    const std::string digits(s.substr(i + 2, 4));
    const long v = std::strtol(digits.c_str(), &end, 16);
    // Accepts the value only if all four characters were consumed: for "12G4" strtol stops at the
    // G and the result is -1.
    return end == digits.c_str() + 4 ? v : -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    const long v = hex4At(i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      const long lo = hex4At(i + 6);
      // A result of -1 is below 0xDC00, so a high surrogate followed by no escape at all counts as
      // unpaired too.
      if (lo < 0xDC00 || lo > 0xDFFF) return true;
      // Together with the loop's own increment this passes the twelve bytes of the pair, so its
      // low half is not met again on its own.
      i += 11;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      // Low halves of proper pairs were jumped over above, so one met here stands alone.
      return true;
    } else {
      ++i;  // the escaped character is not the start of another escape
    }
  }
  return false;
}

TEST(IsValid, AgreesWithBoostJson) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  // isValid accepts ill-formed UTF-8 inside strings, and Boost refuses it by default. Without this
  // option the \xff bytes added by mutation would cause false mismatches.
  opts.allow_invalid_utf8 = true;
  RandomJson gen(7);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string s = gen.next();
    // The scan does not check whether a backslash lies inside a string, so it may also drop some
    // broken texts. That costs a few cases but cannot produce a wrong verdict.
    if (hasLoneSurrogateEscape(s)) continue;
    boost::system::error_code ec;
    boost::json::parse(s, ec, {}, opts);
    // Boost reports this error for a number whose exponent it cannot represent, while isValid
    // looks only at the grammar.
    if (ec == boost::json::error::exponent_overflow) continue;
    ASSERT_EQ(isValid(s), !ec) << testing::PrintToString(s) << " boost: " << ec.message();
    valid += !ec;
  }
  // About 6,700 of the 20000 texts are never mutated, so the threshold leaves room for chance
  // while still proving that the accepting side is exercised.
  EXPECT_GT(valid, 5000);  // the generator is not just making garbage
}

TEST(DecodeObject, StringsAgreeWithBoostJson) {
  RandomJson gen(11);
  for (int i = 0; i < 5000; ++i) {
    std::string s = gen.next();
    // Keeps only texts that start as a string. The empty check has to come first, because front()
    // on an empty string is undefined.
    if (s.empty() || s.front() != '"') continue;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(s, ec);
    // Default options make Boost refuse lone surrogates and ill-formed UTF-8, so such texts are
    // dropped here. This test compares ordinary unescaping, not the replacement by U+FFFD.
    if (ec) continue;
    std::string got;
    const Field f[] = {{"s", &got}};
    ASSERT_TRUE(decodeObject("{\"s\":" + s + "}", f)) << s;
    // as_string() holds here because a text that begins with a quote and parses as a whole can
    // only be a string.
    EXPECT_EQ(got, std::string_view(v.as_string())) << s;
  }
}

}  // namespace
}  // namespace vorlane::json
