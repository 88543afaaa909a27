#include "app/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorlane {
namespace {

// The fallback differs from each number the table accepts, so a rejected value cannot pass for a
// parsed one. The 64-bit limits themselves are accepted, one below the minimum is not, and "007"
// reads as decimal 7.
TEST(EnvIntOr, ReadsOnlyWholeDecimalIntegers) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {
      {nullptr, 5242880},
      {"", 5242880},
      {"abc", 5242880},
      {" 100", 5242880},
      {"100 ", 5242880},
      {"1e6", 5242880},
      {"1_000", 5242880},
      {"0x10", 5242880},
      {"1.5", 5242880},
      {"+", 5242880},
      {"-", 5242880},
      {"+-1", 5242880},
      {"--1", 5242880},
      {"12345678901234567890", 5242880},
      {"-9223372036854775809", 5242880},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+2048", 2048},
      {"2048", 2048},
      {"007", 7},
      {"0", 0},
      {"-1", -1},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VORLANE_TEST_INT");
    } else {
      // The final 1 makes setenv overwrite what the previous row left.
      setenv("VORLANE_TEST_INT", c.value, 1);
    }
    EXPECT_EQ(envIntOr("VORLANE_TEST_INT", 5242880), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VORLANE_TEST_INT");
}

// "0" and "-3" parse as integers and still give 7, which shows the range rule apart from the
// syntax rule.
TEST(EnvPerMinuteOr, BelowOneTakesTheDefaultAndHugeValuesAreCapped) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 7}, {"", 7},   {"1", 1}, {"600", 600},
               {"0", 7},     {"-3", 7}, {"x", 7}, {"99999999999", 1'000'000'000}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VORLANE_TEST_RATE");
    } else {
      setenv("VORLANE_TEST_RATE", c.value, 1);
    }
    EXPECT_EQ(envPerMinuteOr("VORLANE_TEST_RATE", 7), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VORLANE_TEST_RATE");
}

TEST(EnvOr, EmptyCountsAsUnset) {
  setenv("VORLANE_TEST_STR", "", 1);
  EXPECT_EQ(envOr("VORLANE_TEST_STR", ":8080"), ":8080");
  setenv("VORLANE_TEST_STR", " x ", 1);
  EXPECT_EQ(envOr("VORLANE_TEST_STR", ":8080"), " x ");
  unsetenv("VORLANE_TEST_STR");
}

// "2s" is refused whole instead of being read as 2, and the largest 64-bit value parses, so it
// gives the cap and not the default.
TEST(LoadShutdownTimeout, WholeSecondsNegativeAsMalformedCappedAtADay) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {{nullptr, 30}, {"5", 5},   {"0", 0},
               {"-1", 30},    {"2s", 30}, {"9223372036854775807", 86400}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VORLANE_SHUTDOWN_TIMEOUT");
    } else {
      setenv("VORLANE_SHUTDOWN_TIMEOUT", c.value, 1);
    }
    EXPECT_EQ(loadShutdownTimeout().count(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VORLANE_SHUTDOWN_TIMEOUT");
}

TEST(LoadEdgeSettings, DefaultsNegativesAndCaps) {
  const char* names[] = {"VORLANE_HEADER_TIMEOUT", "VORLANE_BODY_MIN_RATE",
                         "VORLANE_MAX_CONNS",      "VORLANE_WORKERS",
                         "VORLANE_PASSWORD_QUEUE", "VORLANE_DB_CONNECTIONS"};
  // Cleared first, since the defaults checked below hold only if the surrounding environment sets
  // none of these.
  for (const char* n : names) unsetenv(n);
  EdgeSettings d = loadEdgeSettings(8);
  EXPECT_EQ(d.HeaderTimeout, 10);
  EXPECT_EQ(d.BodyMinRate, 1024);
  EXPECT_FALSE(d.MaxConns.has_value());
  // Four times 8 cores is 32, below the floor of 64; the 32 cores further down give 128.
  EXPECT_EQ(d.Workers, 64);
  EXPECT_EQ(d.PasswordQueue, 32);  // half the workers
  EXPECT_EQ(d.DBConnections, 20);  // the workers, at most 20
  EXPECT_EQ(loadEdgeSettings(32).Workers, 128);

  setenv("VORLANE_HEADER_TIMEOUT", "-3", 1);
  setenv("VORLANE_BODY_MIN_RATE", "0", 1);
  setenv("VORLANE_MAX_CONNS", "0", 1);
  setenv("VORLANE_WORKERS", "10", 1);
  EdgeSettings e = loadEdgeSettings(8);
  EXPECT_EQ(e.HeaderTimeout, 10);
  EXPECT_EQ(e.BodyMinRate, 0);
  // An empty optional never equals 0, so this also proves that an explicit 0 is stored.
  EXPECT_EQ(e.MaxConns, 0);
  EXPECT_EQ(e.Workers, 10);
  // Both derived defaults follow the configured 10 workers: half is 5, and min(10, 20) is 10.
  EXPECT_EQ(e.PasswordQueue, 5);
  EXPECT_EQ(e.DBConnections, 10);
  setenv("VORLANE_HEADER_TIMEOUT", "9223372036854775807", 1);
  setenv("VORLANE_WORKERS", "0", 1);  // none would refuse everything: the default
  setenv("VORLANE_PASSWORD_QUEUE", "0", 1);
  setenv("VORLANE_DB_CONNECTIONS", "50", 1);
  EdgeSettings f = loadEdgeSettings(8);
  // The ceiling of 20 binds only the default; an explicit 50 passes.
  EXPECT_EQ(f.DBConnections, 50);
  EXPECT_EQ(f.HeaderTimeout, 86400);
  EXPECT_EQ(f.Workers, 64);
  // Workers fell back to 64, whose half would be 32, so 0 here shows that the explicit value wins.
  EXPECT_EQ(f.PasswordQueue, 0);
  for (const char* n : names) unsetenv(n);
}

TEST(SpoolBudgetSetting, AtMostHalfTheFreeSpaceNeverBelowOneMebibyte) {
  unsetenv("VORLANE_SPOOL_BYTES");
  unsetenv("VORLANE_BODY_TIMEOUT");
  EdgeSettings d = loadEdgeSettings(8);
  EXPECT_EQ(d.SpoolBytes, int64_t{2} << 30);
  EXPECT_EQ(d.BodyTimeout, 300);
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    int64_t setting;
    std::optional<uint64_t> free;
    uint64_t want;
  };
  const Case cases[] = {
      {int64_t{2} << 30, 100 * kMiB, 50 * kMiB},  // a small disk: half its free space
      {int64_t{2} << 30, uint64_t{1} << 40, uint64_t{2} << 30},  // a large one: the setting
      {int64_t{2} << 30, 0, kMiB},  // a full one: memory still takes bodies
      {int64_t{2} << 30, std::nullopt, uint64_t{2} << 30},
      {0, 100 * kMiB, 0},  // no bound stays none
      {4096, 100 * kMiB, 4096},
  };
  for (const Case& c : cases) EXPECT_EQ(spoolBudget(c.setting, c.free), c.want) << c.setting;
}

// The rows cover each branch: an eighth reserved (20000 less 2500), the 256 minimum (1024 less
// 256), and the floor of 64 for 300 and 0. For 1048576 the reserve is 131072.
TEST(EdgeMaxConns, KeepsAReserveOfDescriptors) {
  const std::pair<uint64_t, int64_t> cases[] = {
      {20000, 17500}, {1024, 768}, {300, 64}, {0, 64}, {1u << 20, 917504}};
  for (auto [nofile, want] : cases) EXPECT_EQ(edgeMaxConns(nofile), want) << nofile;
}

// Sizes: a bare number is bytes as before; decimal and binary prefixes as written, in any case.
TEST(ParseByteSize, UnitsAsWrittenAndNothingElse) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;  // none: does not read
  } cases[] = {
      {"2048", 2048},
      {"+2048", 2048},
      {"-1", -1},
      {"0", 0},
      {"100B", 100},
      {"1k", 1000},
      {"1KB", 1000},
      {"1MB", 1'000'000},
      {"1mb", 1'000'000},
      {"2G", 2'000'000'000},
      {"3TB", 3'000'000'000'000},
      {"512KiB", 512 << 10},
      {"512kib", 512 << 10},
      {"512Ki", 512 << 10},
      {"25MiB", int64_t{25} << 20},
      {"1GiB", int64_t{1} << 30},
      {"2TiB", int64_t{2} << 40},
      {"-1MB", -1'000'000},
      {"8388607TiB", int64_t{8388607} << 40},
      {"8388608TiB", std::nullopt},  // 2^63: beyond the range
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"MB", std::nullopt},
      {"1.5MB", std::nullopt},
      {"1 MB", std::nullopt},
      {" 1MB", std::nullopt},
      {"1MB ", std::nullopt},
      {"1MBB", std::nullopt},
      {"1bb", std::nullopt},
      {"1iB", std::nullopt},
      {"1PB", std::nullopt},
      {"1Mbit", std::nullopt},
      {"0x10", std::nullopt},
      {"1e6", std::nullopt},
      {"+-1KB", std::nullopt},
  };
  for (const Case& c : cases) {
    int64_t got = 12345;
    const bool read = parseByteSize(c.in, got);
    EXPECT_EQ(read, c.want.has_value()) << c.in << " gave " << got;
    if (read && c.want) {
      EXPECT_EQ(got, *c.want) << c.in;
    }
  }
}

// A value that does not read starts the server on the default all the same, with one line that
// names the variable, the value and the default; every value that reads is silent.
TEST(SettingWarnings, OneLineForEachValueThatDoesNotRead) {
  for (const Setting& s : kSettings) unsetenv(std::string(s.name).c_str());
  struct Case {
    const char* name;
    const char* value;
    const char* want;  // nullptr: no warning
  } cases[] = {
      {"VORLANE_MAX_TEXT", "1MB", nullptr},
      {"VORLANE_MAX_TEXT", "-1", nullptr},
      {"VORLANE_SWEEP_SECONDS", "0", nullptr},         // below its least value reads as that value
      {"VORLANE_HEADER_TIMEOUT", "9999999", nullptr},  // above its greatest: that one
      {"VORLANE_ACCESS_LOG", "OFF", nullptr},
      {"VORLANE_ADDR", "anything", nullptr},  // texts are checked where they are used
      {"VORLANE_MAX_TEXT", "5 MB",
       "warning: VORLANE_MAX_TEXT=\"5 MB\" does not read as bytes (a whole number, or one with a "
       "unit: 512KiB, 25MiB, 1MB, 2G); the default 5242880 is used"},
      {"VORLANE_WORKER_QUEUE", "8k",
       "warning: VORLANE_WORKER_QUEUE=\"8k\" does not read as a whole decimal number; the default "
       "8192 is used"},
      {"VORLANE_CANS_PER_MINUTE", "0", nullptr},  // "below 1: the default", as documented
      {"VORLANE_WORKERS", "lots",
       "warning: VORLANE_WORKERS=\"lots\" does not read as a whole decimal number; the default 4 "
       "per core, at least 64 is used"},
      {"VORLANE_LOG_FORMAT", "yaml",
       "warning: VORLANE_LOG_FORMAT=\"yaml\" is not one of plain/json; the default plain is used"},
      {"VORLANE_ACCESS_LOG", "no\n",
       "warning: VORLANE_ACCESS_LOG=\"no\\n\" is not one of on/off; the default on is used"},
  };
  for (const Case& c : cases) {
    setenv(c.name, c.value, 1);
    const std::vector<std::string> got = settingWarnings();
    EXPECT_EQ(got, c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{})
        << c.name << "=" << c.value;
    unsetenv(c.name);
  }
  // Each variable once, in the table's order, and the loaders take the defaults.
  setenv("VORLANE_MAX_ITEM", "25MB!", 1);
  setenv("VORLANE_MAX_TEXT", "x", 1);
  setenv("VORLANE_LOG_FORMAT", "xml", 1);
  const std::vector<std::string> all = settingWarnings();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].starts_with("warning: VORLANE_MAX_TEXT=")) << all[0];
  EXPECT_TRUE(all[1].starts_with("warning: VORLANE_MAX_ITEM=")) << all[1];
  const Config c = loadConfig();
  EXPECT_EQ(c.MaxTextBytes, 5242880);
  EXPECT_EQ(c.MaxItemBytes, 26214400);
  EXPECT_EQ(c.LogFormat, "plain");
  // A long value is cut short.
  setenv("VORLANE_MAX_TEXT", std::string(1000, '9').c_str(), 1);
  const std::vector<std::string> cut = settingWarnings();
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_LT(cut[0].size(), 400u);
  for (const char* n : {"VORLANE_MAX_ITEM", "VORLANE_MAX_TEXT", "VORLANE_LOG_FORMAT"}) unsetenv(n);
}

// Every row's own rule, through loadConfig: below the minimum the default (or the minimum, for
// the sweep), above the maximum the maximum, a malformed number or an empty text the default.
TEST(LoadConfig, ReadsEachSettingByItsRow) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    int64_t Config::*member;
    int64_t want;
  } cases[] = {
      {"VORLANE_SWEEP_SECONDS", nullptr, &Config::SweepSeconds, 60},
      {"VORLANE_SWEEP_SECONDS", "0", &Config::SweepSeconds, 1},
      {"VORLANE_SWEEP_SECONDS", "-5", &Config::SweepSeconds, 1},
      {"VORLANE_SWEEP_SECONDS", "1m", &Config::SweepSeconds, 60},
      {"VORLANE_SWEEP_SECONDS", "999999", &Config::SweepSeconds, 86400},
      {"VORLANE_MAX_TEXT", "-1", &Config::MaxTextBytes, -1},
      {"VORLANE_MAX_ITEM", nullptr, &Config::MaxItemBytes, 26214400},
      {"VORLANE_MAX_ITEM", "25MiB", &Config::MaxItemBytes, 26214400},
      {"VORLANE_PAGE_FULL_MAX_LINES", "0", &Config::PageFullMaxLines, 0},
      {"VORLANE_CANS_PER_MINUTE", "0", &Config::CansPerMinute, 3},
      {"VORLANE_MISSES_PER_MINUTE", "99999999999", &Config::MissesPerMinute, 1'000'000'000},
      {"VORLANE_MAX_TEXT", "1MB", &Config::MaxTextBytes, 1'000'000},
      {"VORLANE_PAGE_FULL_MAX_BYTES", "2KiB", &Config::PageFullMaxBytes, 2048},
      {"VORLANE_CREATE_RATE", "0", &Config::CreateRate, 1},
      {"VORLANE_CREATE_BURST", "20", &Config::CreateBurst, 20},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(c.name);
    } else {
      setenv(c.name, c.value, 1);
    }
    EXPECT_EQ(loadConfig().*c.member, c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
    unsetenv(c.name);
  }
  setenv("VORLANE_GIT_URL", "", 1);
  setenv("VORLANE_ADDR", "127.0.0.1:0", 1);
  Config c = loadConfig();
  EXPECT_EQ(c.GitURL, "");
  EXPECT_EQ(c.Addr, "127.0.0.1:0");
  EXPECT_EQ(c.TrustedProxies, "");
  unsetenv("VORLANE_GIT_URL");
  unsetenv("VORLANE_ADDR");
}

// The two listing settings read their words in any case; anything else is refused, naming the
// variable and the value, since falling back would list what the operator meant to keep out.
TEST(ParseListingSettings, ReadsTheirWordsAndRefusesTheRest) {
  struct Case {
    std::string_view visibility, listing;
    std::string_view wantVisibility;  // empty: refused
    bool wantListing;
    std::string_view named;  // in the refusal
  } cases[] = {
      {"", "", "public", true, ""},
      {"Unlisted", "OFF", "unlisted", false, ""},
      {"public", "on", "public", true, ""},
      {"private", "on", "", true, "VORLANE_DEFAULT_VISIBILITY: \"private\""},
      {"public", "of", "", true, "VORLANE_PUBLIC_LISTING: \"of\""},
  };
  for (const Case& c : cases) {
    auto got = parseListingSettings(c.visibility, c.listing);
    if (c.wantVisibility.empty()) {
      ASSERT_FALSE(got.has_value()) << c.visibility << " " << c.listing;
      EXPECT_NE(got.error().message.find(c.named), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->defaultVisibility, c.wantVisibility);
    EXPECT_EQ(got->publicListing, c.wantListing);
  }
}

// No row is documented without being read: a value other than its default changes what one of
// the loaders returns.
TEST(SettingsTable, EveryRowIsRead) {
  for (const Setting& s : kSettings) unsetenv(std::string(s.name).c_str());
  const Config config = loadConfig();
  const EdgeSettings edge = loadEdgeSettings(8);
  const auto shutdown = loadShutdownTimeout();
  for (const Setting& s : kSettings) {
    if (!s.read) continue;
    const std::string name(s.name);
    std::string value = "changed";
    if (s.integer)
      value = std::to_string(s.number ? (*s.number == s.max ? s.min : *s.number + 1) : 7);
    if (!s.choices.empty())
      value = s.choices.starts_with(s.text) ? s.choices.substr(s.text.size() + 1) : s.choices;
    setenv(name.c_str(), value.c_str(), 1);
    EXPECT_TRUE(loadConfig() != config || loadEdgeSettings(8) != edge ||
                loadShutdownTimeout() != shutdown)
        << name << "=" << value;
    unsetenv(name.c_str());
  }
}

std::filesystem::path sourceDir() {
  if (const char* d = std::getenv("VORLANE_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string readSource(const char* relative) {
  std::ifstream in(sourceDir() / relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string withoutBackticks(std::string s) {
  std::erase(s, '`');
  return s;
}

const Setting* findSetting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// README.md's settings table names every setting the process reads, in the table's order, with
// the default help shows (code marks aside); the system's variables are named beside it.
TEST(SettingsTable, ReadmeAgreesOnNamesOrderAndDefaults) {
  const std::string readme = readSource("README.md");
  const size_t begin = readme.find("\n## Settings\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
  std::vector<std::pair<std::string, std::string>> documented;
  static const std::regex row(R"(^\| `([A-Z0-9_]+)` \| ([^|]*) \|)");
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) documented.emplace_back(m[1], withoutBackticks(m[2]));
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const Setting& s : kSettings) {
    if (s.read) {
      table.emplace_back(s.name, settingDefault(s));
    } else {
      EXPECT_NE(section.find("`" + std::string(s.name) + "`"), std::string::npos) << s.name;
    }
  }
  for (size_t i = 0; i < std::max(documented.size(), table.size()); ++i) {
    const auto missing = std::pair<std::string, std::string>("(none)", "");
    EXPECT_EQ(i < documented.size() ? documented[i] : missing,
              i < table.size() ? table[i] : missing)
        << "README row " << i + 1;
  }
}

// packaging/vorlane.default is installed as a conffile, so it is kept by hand; each value it
// shows is the setting's default, the value the packaged unit sets, or, for a setting without a
// fixed default, an example.
TEST(SettingsTable, PackagedDefaultsFileShowsTheDefaults) {
  std::map<std::string, std::string> unit;
  static const std::regex environment(R"(^Environment=([A-Z0-9_]+)=(.*)$)");
  std::istringstream unitLines(readSource("packaging/vorlane.service"));
  for (std::string line; std::getline(unitLines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, environment)) unit[m[1]] = m[2];
  }
  ASSERT_FALSE(unit.empty());
  static const std::regex assignment(R"(^#?([A-Z0-9_]+)=(.*)$)");
  std::istringstream lines(readSource("packaging/vorlane.default"));
  int shown = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, assignment)) continue;
    ++shown;
    const Setting* s = findSetting(m[1].str());
    ASSERT_NE(s, nullptr) << line;
    ASSERT_TRUE(s->read) << line;
    const std::string value = m[2];
    const std::string fixed = s->number ? std::to_string(*s->number) : std::string(s->text);
    const bool example = fixed.empty();
    EXPECT_TRUE(value == fixed || unit[m[1]] == value || example) << line;
  }
  EXPECT_GT(shown, 0);
}

}  // namespace
}  // namespace vorlane
