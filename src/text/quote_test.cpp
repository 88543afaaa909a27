#include "text/quote.h"

#include <gtest/gtest.h>

#include "text/printable.h"

namespace vorlane::text {
namespace {

TEST(QuoteAscii, EscapesQuotesBackslashesAndEveryNonAsciiByte) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"7d", R"("7d")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01 ~\x7f", "\"\\x0a\\x09\\x01 ~\x7f\""},
      {"\xc2\xb5s", R"("\xc2\xb5s")"},
      {"\xff\x80", R"("\xff\x80")"},
      {"\xef\xbf\xbd", R"("\xef\xbf\xbd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteAscii(c.in), c.want) << c.in;
}

TEST(QuoteAscii, KeepsEmbeddedNul) {
  EXPECT_EQ(quoteAscii(std::string_view("a\0b", 3)), R"("a\x00b")");
}

TEST(Quote, PrintableKeptOthersEscaped) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a.png", R"("a.png")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\x04\x1f\x7f", R"("\x04\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      // Spaces other than U+0020, format and line separators, controls above ASCII.
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa8", R"("\u200b\ufeff\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format character beyond the BMP
      // Bytes that start no valid sequence are escaped one at a time.
      {"abc\377def", R"("abc\xffdef")"},              // octal, since \x would swallow "def"
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82\101", R"("\xe2\x82A")"},             // truncated sequence, then "A"
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated at the end
      {"\x80", R"("\x80")"},                          // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(quote(std::string_view("\0", 1)), R"("\x00")");
}

TEST(Printable, TableMatchesKnownCategories) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      // Includes the soft hyphen (format), a combining mark, unassigned and private-use points.
      {U' ', true},      {U'~', true},    {0x1F, false},   {0x7F, false},    {0xA0, false},
      {0xA1, true},      {0xAD, false},   {0x300, true},   {0x378, false},   {0x0663, true},
      {0x2028, false},   {0x20AC, true},  {0xD800, false}, {0xE000, false},  {0xFFFD, true},
      {0xFFFE, false},   {0x1F600, true}, {0x20000, true}, {0xE0001, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPrintable(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

}  // namespace
}  // namespace vorlane::text
