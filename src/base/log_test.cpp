#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane {
namespace {

TEST(ThrottledLog, LetsOneLineThroughPerPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point t{};
  ThrottledLog log(
      10s, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t; });

  log.report("a");  // first: at once
  t += 1s;
  log.report("b");
  log.report("c");
  t += 9s;  // ten seconds after the line that went out
  log.report("d");
  t += 10s;
  log.report("e");  // nothing held back since "d"
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "d (2 more since the last report)", "e"}));
}

}  // namespace
}  // namespace vorlane
