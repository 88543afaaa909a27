#include "app/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/config.h"

namespace vorlane {
namespace {

TEST(WrapText, BreaksAtSpacesWithinTheWidth) {
  struct Case {
    std::string_view text;
    // The indent counts towards the width. At width 7 and indent 2, "aa bb cc" would need 8
    // columns and breaks, while the second line, "  cc dd", fills exactly 7.
    size_t width, indent;
    std::string_view want;
  } cases[] = {
      {"", 10, 2, ""},
      {"one", 10, 2, "one"},
      {"aa bb cc dd", 7, 2, "aa bb\n  cc dd"},
      {"aa  bb", 80, 0, "aa bb"},  // runs of spaces become one
      {"tiny averyveryverylongword x", 10, 0, "tiny\naveryveryverylongword\nx"},  // stands alone
      {"aaaa bbbb", 4, 8, "aaaa\n        bbbb"},  // no room left: one word a line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapText(c.text, c.width, c.indent), c.want) << c.text;
  }
}

const CommandDoc kCommands[] = {{"check", "[--quick]", "integrity check"},
                                {"migrate", "FROM TO", "copy every record from FROM to TO"}};

TEST(HelpText, NamesEveryCommandSettingAndSignalWithinEightyColumns) {
  const std::string help = helpText(kCommands);
  EXPECT_NE(help.find("  migrate FROM TO "), std::string::npos);
  for (const Setting& s : kSettings) {
    EXPECT_NE(help.find("  " + std::string(s.name)), std::string::npos) << s.name;
  }
  for (const TermDoc& t : signalDocs()) EXPECT_NE(help.find(t.term), std::string::npos);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() <= 80 || line.find(' ', 2) == std::string::npos) << line;
  }
}

TEST(ManPage, EscapesRoffAndListsEverything) {
  const std::string page = manPage(kCommands, "1.2-3");
  EXPECT_EQ(page.rfind(".\\\"", 0), 0u);
  EXPECT_NE(page.find(".TH VORLANE 8 \"\" \"vorlane 1.2\\-3\""), std::string::npos);
  EXPECT_NE(page.find("\\fBmigrate\\fR FROM TO"), std::string::npos);
  EXPECT_NE(page.find("\\fBcheck\\fR [\\-\\-quick]"), std::string::npos);
  for (const Setting& s : kSettings) {
    EXPECT_NE(page.find(".B " + std::string(s.name) + "\n"), std::string::npos) << s.name;
  }
  // Every line is a request, or text that no formatter could take for one; no bare hyphen or
  // backslash is left to be read as an escape or a hyphenation point.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_FALSE(line.empty());
    if (line[0] == '.') {
      const std::string request = line.substr(0, line.find(' '));
      EXPECT_TRUE(request == ".\\\"" || request == ".TH" || request == ".SH" || request == ".SS" ||
                  request == ".TP" || request == ".PP" || request == ".B" || request == ".I" ||
                  request == ".br")
          << line;
      continue;
    }
    EXPECT_NE(line[0], '\'') << line;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '-') {
        EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << line;
      }
    }
  }
}

}  // namespace
}  // namespace vorlane
