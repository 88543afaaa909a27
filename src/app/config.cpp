#include "app/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/writer.h"
#include "text/case.h"
#include "text/quote.h"

namespace vorlane {
namespace {

// How the value of one variable reads by its row.
enum class Reading {
  kUnset,      // unset or empty: the default, nothing to say
  kRead,       // `number` (integers) or `text` holds the value
  kMalformed,  // not a number, a size or one of the choices: the default
  // A number below the row's least value that takes the default: what each such row documents
  // ("0: the default", "below 1: the default"), so not worth a warning.
  kBelowMin,
};

struct Read {
  Reading how = Reading::kUnset;
  int64_t number = 0;
  std::string text;
};

const char* variable(const Setting& s) {
  // Names are literals of the table, but string_view promises no terminator.
  thread_local std::string name;
  name.assign(s.name);
  return std::getenv(name.c_str());
}

Read readSetting(const Setting& s) {
  const char* v = variable(s);
  if (v == nullptr || *v == '\0') return {};
  Read r{.how = Reading::kRead, .text = v};
  if (!s.choices.empty()) {
    r.text = text::asciiLowered(r.text);
    if (!isChoice(s.choices, r.text)) r.how = Reading::kMalformed;
    return r;
  }
  if (!s.integer) return r;
  if (!(s.size ? parseByteSize(v, r.number) : parseInt64Strict(v, r.number))) {
    r.how = Reading::kMalformed;
    return r;
  }
  if (r.number < s.min) {
    if (s.belowMin == BelowMin::kDefault) {
      r.how = Reading::kBelowMin;
      return r;
    }
    r.number = s.min;
  }
  r.number = std::min(r.number, s.max);
  return r;
}

}  // namespace

std::string envOr(const char* k, std::string_view d) {
  const char* v = std::getenv(k);
  if (v == nullptr || *v == '\0') return std::string(d);
  // The return type makes this a copy, so the result outlives a later change of the variable;
  // white space is kept.
  return v;
}

bool parseInt64Strict(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool plus = s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars accepts a leading "-" but neither "+" nor white space, which is what we want once
  // the "+" is gone; "+-1" must still fail.
  if (s.empty() || (plus && s.front() == '-')) return false;
  if (s.front() == '-' && s.size() == 1) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both checks are needed: ec reports missing digits and overflow, while "1e6" parses as 1
  // without error and is caught only by ptr stopping short of the end. `out` stays untouched on
  // failure.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

int64_t envIntOr(const char* k, int64_t d) {
  const char* v = std::getenv(k);
  if (v == nullptr || *v == '\0') return d;
  int64_t out = 0;
  return parseInt64Strict(v, out) ? out : d;
}

std::string settingDefault(const Setting& s) {
  std::string value = s.number ? std::to_string(*s.number) : std::string(s.text);
  if (value.empty()) return std::string(s.note);
  if (s.note.empty()) return value;
  return value + ", " + std::string(s.note);
}

bool parseByteSize(std::string_view s, int64_t& out) {
  const size_t unitAt = s.find_first_not_of("+-0123456789");
  int64_t n = 0;
  if (!parseInt64Strict(s.substr(0, unitAt), n)) return false;
  if (unitAt == std::string_view::npos) {
    out = n;
    return true;
  }
  // "B" alone is bytes; after a prefix it is optional ("1K" and "1KB" alike), and only once.
  std::string unit = text::asciiLowered(s.substr(unitAt));
  if (unit == "b") {
    unit.clear();
  } else if (unit.size() > 1 && unit.back() == 'b') {
    unit.pop_back();
  }
  struct Unit {
    std::string_view name;
    int64_t bytes;
  };
  static constexpr std::array<Unit, 9> kUnits = {{{"", 1},
                                                  {"k", 1'000},
                                                  {"m", 1'000'000},
                                                  {"g", 1'000'000'000},
                                                  {"t", 1'000'000'000'000},
                                                  {"ki", int64_t{1} << 10},
                                                  {"mi", int64_t{1} << 20},
                                                  {"gi", int64_t{1} << 30},
                                                  {"ti", int64_t{1} << 40}}};
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    if (n > INT64_MAX / u.bytes || n < INT64_MIN / u.bytes) return false;
    out = n * u.bytes;
    return true;
  }
  return false;
}

std::string readText(const Setting& s) {
  Read r = readSetting(s);
  return r.how == Reading::kRead ? std::move(r.text) : std::string(s.text);
}

std::optional<int64_t> readNumber(const Setting& s) {
  Read r = readSetting(s);
  if (r.how != Reading::kRead) return std::nullopt;
  return r.number;
}

std::vector<std::string> settingWarnings() {
  std::vector<std::string> out;
  for (const Setting& s : kSettings) {
    if (!s.read) continue;
    const Read r = readSetting(s);
    if (r.how != Reading::kMalformed) continue;
    // The operator's own text, but cut short: a pasted file in a variable is one line here.
    constexpr size_t kShown = 200;
    std::string value(variable(s));
    if (value.size() > kShown) value = value.substr(0, kShown) + "...";
    std::string why;
    if (!s.choices.empty()) {
      std::string words(s.choices);
      std::replace(words.begin(), words.end(), ' ', '/');
      why = fmt::format("is not one of {}", words);
    } else if (s.size) {
      why = "does not read as bytes (a whole number, or one with a unit: 512KiB, 25MiB, 1MB, 2G)";
    } else {
      why = "does not read as a whole decimal number";
    }
    out.push_back(fmt::format("warning: {}={} {}; the default {} is used", s.name,
                              text::quote(value), why, settingDefault(s)));
  }
  return out;
}

Config loadConfig() {
  Config c;
  c.Addr = readText(setting("VORLANE_ADDR"));
  c.DBPath = readText(setting("VORLANE_DB"));
  c.SweepSeconds = readNumberOrDefault(setting("VORLANE_SWEEP_SECONDS"));
  c.MaxTextBytes = readNumberOrDefault(setting("VORLANE_MAX_TEXT"));
  c.MaxItemBytes = readNumberOrDefault(setting("VORLANE_MAX_ITEM"));
  c.PageFullMaxBytes = readNumberOrDefault(setting("VORLANE_PAGE_FULL_MAX_BYTES"));
  c.PageFullMaxLines = readNumberOrDefault(setting("VORLANE_PAGE_FULL_MAX_LINES"));
  c.TrustedProxies = readText(setting("VORLANE_TRUSTED_PROXIES"));
  c.CreatorRetention = readNumberOrDefault(setting("VORLANE_CREATOR_RETENTION"));
  c.CansPerMinute = readNumberOrDefault(setting("VORLANE_CANS_PER_MINUTE"));
  c.PasswordTriesPerMinute = readNumberOrDefault(setting("VORLANE_PASSWORD_TRIES_PER_MINUTE"));
  c.RecordPasswordTriesPerMinute =
      readNumberOrDefault(setting("VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE"));
  c.MissesPerMinute = readNumberOrDefault(setting("VORLANE_MISSES_PER_MINUTE"));
  c.CreateRate = readNumberOrDefault(setting("VORLANE_CREATE_RATE"));
  c.CreateBurst = readNumberOrDefault(setting("VORLANE_CREATE_BURST"));
  c.AccessLog = readText(setting("VORLANE_ACCESS_LOG"));
  c.LogFormat = readText(setting("VORLANE_LOG_FORMAT"));
  c.MetricsAddr = readText(setting("VORLANE_METRICS_ADDR"));
  c.BaseURL = readText(setting("VORLANE_BASE_URL"));
  c.GitURL = readText(setting("VORLANE_GIT_URL"));
  c.DefaultVisibility = readText(setting("VORLANE_DEFAULT_VISIBILITY"));
  c.PublicListing = readText(setting("VORLANE_PUBLIC_LISTING"));
  // Read as written: a word that is neither choice must end the start (parseCreateAccess), never
  // fall back to the default, which would open creation to everyone.
  const char* create = variable(setting("VORLANE_CREATE"));
  c.Create = create != nullptr ? create : "";
  c.MaxExpiry = readText(setting("VORLANE_MAX_EXPIRY"));
  c.ExpiryCap = readText(setting("VORLANE_EXPIRY_CAP"));
  c.DefaultExpiry = readText(setting("VORLANE_DEFAULT_EXPIRY"));
  c.Retention = readText(setting("VORLANE_RETENTION"));
  c.MaxDBBytes = readNumberOrDefault(setting("VORLANE_MAX_DB_BYTES"));
  return c;
}

EdgeSettings loadEdgeSettings(unsigned cores) {
  EdgeSettings e;
  e.HeaderTimeout = readNumberOrDefault(setting("VORLANE_HEADER_TIMEOUT"));
  e.IdleTimeout = readNumberOrDefault(setting("VORLANE_IDLE_TIMEOUT"));
  e.BodyGrace = readNumberOrDefault(setting("VORLANE_BODY_GRACE"));
  e.BodyMinRate = readNumberOrDefault(setting("VORLANE_BODY_MIN_RATE"));
  e.BodyTimeout = readNumberOrDefault(setting("VORLANE_BODY_TIMEOUT"));
  e.SpoolBytes = readNumberOrDefault(setting("VORLANE_SPOOL_BYTES"));
  e.WriteGrace = readNumberOrDefault(setting("VORLANE_WRITE_GRACE"));
  e.WriteMinRate = readNumberOrDefault(setting("VORLANE_WRITE_MIN_RATE"));
  e.MaxConnsPerIP = readNumberOrDefault(setting("VORLANE_MAX_CONNS_PER_IP"));
  e.MaxParams = readNumberOrDefault(setting("VORLANE_MAX_PARAMS"));
  e.HeaderBudget = readNumberOrDefault(setting("VORLANE_HEADER_BUDGET"));
  e.AnswerBudget = readNumberOrDefault(setting("VORLANE_ANSWER_BUDGET"));
  e.MaxConns = readNumber(setting("VORLANE_MAX_CONNS"));
  e.Workers =
      readNumber(setting("VORLANE_WORKERS")).value_or(std::max<int64_t>(64, 4 * int64_t{cores}));
  e.WorkerQueue = readNumberOrDefault(setting("VORLANE_WORKER_QUEUE"));
  e.PasswordQueue = readNumber(setting("VORLANE_PASSWORD_QUEUE")).value_or(e.Workers / 2);
  e.PasswordWait = readNumberOrDefault(setting("VORLANE_PASSWORD_WAIT"));
  e.DBConnections =
      readNumber(setting("VORLANE_DB_CONNECTIONS")).value_or(std::min<int64_t>(e.Workers, 20));
  return e;
}

uint64_t spoolBudget(int64_t setting, std::optional<uint64_t> tmpFree) {
  if (setting <= 0) return 0;
  const uint64_t want = static_cast<uint64_t>(setting);
  if (!tmpFree) return want;
  constexpr uint64_t kFloor = 1 << 20;
  return std::min(want, std::max(*tmpFree / 2, kFloor));
}

int64_t edgeMaxConns(uint64_t nofile) {
  uint64_t reserve = std::max<uint64_t>(256, nofile / 8);
  // Testing before subtracting keeps the unsigned difference from wrapping: 300 is below 256 + 64,
  // so the answer is 64. For 20000 the reserve is 2500, leaving 17500.
  if (nofile < reserve + 64) return 64;
  return static_cast<int64_t>(std::min<uint64_t>(nofile - reserve, uint64_t{1} << 24));
}

int64_t envPerMinuteOr(const char* k, int64_t d) {
  Setting s = settings_rows::perMinute(k, d, "");
  return readNumberOrDefault(s);
}

std::chrono::seconds loadShutdownTimeout() {
  return std::chrono::seconds(readNumberOrDefault(setting("VORLANE_SHUTDOWN_TIMEOUT")));
}

std::expected<bool, Error> parseCreateAccess(std::string_view create) {
  if (create.empty() || text::equalsIgnoreAsciiCase(create, "open")) return false;
  if (text::equalsIgnoreAsciiCase(create, "key")) return true;
  return std::unexpected(Error::invalid("VORLANE_CREATE: " + json::encode(json::Value(create)) +
                                        " is neither open nor key"));
}

std::expected<ExpiryPolicy, Error> parseExpirySettings(const Config& c) {
  auto lifetime = [](std::string_view name,
                     std::string_view value) -> std::expected<std::optional<int64_t>, Error> {
    auto asked = askedLifetime(value);
    if (!asked) {
      return std::unexpected(Error::invalid(fmt::format("{}: {}", name, asked.error())));
    }
    if (*asked && **asked <= 0) {
      return std::unexpected(Error::invalid(
          fmt::format("{}: {} is not a lifetime", name, json::encode(json::Value(value)))));
    }
    return *asked;
  };
  ExpiryPolicy p;
  auto max = lifetime("VORLANE_MAX_EXPIRY", c.MaxExpiry);
  if (!max) return std::unexpected(max.error());
  auto d = lifetime("VORLANE_DEFAULT_EXPIRY", c.DefaultExpiry);
  if (!d) return std::unexpected(d.error());
  p.maxSeconds = *max;
  p.defaultSeconds = *d;
  // Choices that do not read take their default and are warned of, as every choice is.
  p.clamp = c.ExpiryCap == "clamp";
  p.bySize = c.Retention == "size";
  p.sizeLimit = c.MaxTextBytes;
  if (p.maxSeconds && p.defaultSeconds && *p.defaultSeconds > *p.maxSeconds) {
    return std::unexpected(
        Error::invalid(fmt::format("VORLANE_DEFAULT_EXPIRY: {} is beyond VORLANE_MAX_EXPIRY {}",
                                   c.DefaultExpiry, c.MaxExpiry)));
  }
  if (p.bySize && !p.maxSeconds) {
    return std::unexpected(Error::invalid(
        "VORLANE_RETENTION: size needs VORLANE_MAX_EXPIRY, the lifetime of the smallest content"));
  }
  return p;
}

std::expected<ListingSettings, Error> parseListingSettings(std::string_view defaultVisibility,
                                                           std::string_view publicListing) {
  auto refuse = [](std::string_view name, std::string_view value, std::string_view words) {
    return std::unexpected(Error::invalid(std::string(name) + ": " +
                                          json::encode(json::Value(value)) + " is neither " +
                                          std::string(words)));
  };
  ListingSettings out;
  if (defaultVisibility.empty() || text::equalsIgnoreAsciiCase(defaultVisibility, "public")) {
    out.defaultVisibility = "public";
  } else if (text::equalsIgnoreAsciiCase(defaultVisibility, "unlisted")) {
    out.defaultVisibility = "unlisted";
  } else {
    return refuse("VORLANE_DEFAULT_VISIBILITY", defaultVisibility, "public nor unlisted");
  }
  if (publicListing.empty() || text::equalsIgnoreAsciiCase(publicListing, "on")) {
    out.publicListing = true;
  } else if (text::equalsIgnoreAsciiCase(publicListing, "off")) {
    out.publicListing = false;
  } else {
    return refuse("VORLANE_PUBLIC_LISTING", publicListing, "on nor off");
  }
  return out;
}

}  // namespace vorlane
