#include "text/log_text.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(ForLog, CutsEscapesAndNotesTheLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"/abc", 256, "/abc"},
      {"", 4, ""},
      {"abcd", 4, "abcd"},  // exactly the bound: nothing cut
      {"abcde", 4, "abcd\u2026 (5 bytes)"},
      {"a b\r\nX: forged", 256, "a b%0D%0AX: forged"},
      {"\x1b[31m\xff", 256, "%1B[31m%FF"},
      {std::string(1048576, 'x'), 256, std::string(256, 'x') + "\u2026 (1048576 bytes)"},
      // The bound counts input bytes, so escaping cannot be used to slip more through.
      {std::string(10, '\n'), 3, "%0A%0A%0A\u2026 (10 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(forLog(c.in, c.max), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace vorlane::text
