// Settings of the process, read once from the environment at start, and the one table that
// describes every setting: its name, type, typed default, how a value is read, and the text
// `vorlane --help` and the manual page show (app/usage renders them; tests hold README.md's
// settings table and packaging/vorlane.default to it). A new setting is one row of kSettings, a
// member of Config or EdgeSettings read from it, and a row of README.md. A value that does not
// read by its row's rules takes the default, and settingWarnings names it once at start.
//
// The table is constant; a Config is written on the main thread before serving starts and only
// read afterwards, so any thread may read either without locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/creation_checks.h"
#include "web/templates.h"

namespace vorlane {

// How a whole number beyond a setting's bounds reads. Either way a value above `max` reads as
// `max`, and a value that does not read as a whole decimal integer takes the default.
enum class BelowMin {
  kDefault,  // a value below `min` takes the default, as a malformed one does
  kMin,      // a value below `min` reads as `min`
};

// One environment variable.
struct Setting {
  std::string_view group{};  // heads a run of related settings in help; a group's rows sit together
  std::string_view name{};
  bool integer = false;  // a whole decimal number (see envIntOr), else a text taken as it is
  bool size = false;     // an integer that may carry a unit of bytes (parseByteSize)
  // A text that must be one of these words, separated by single spaces, in any case; it reads
  // as the word in lower case. Empty: any text.
  std::string_view choices{};
  // The typed default: an integer's `number` (none: worked out at start, as `note` says), a text's
  // `text` (empty: none, as `note` says).
  std::optional<int64_t> number{};
  std::string_view text{};
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  BelowMin belowMin = BelowMin::kDefault;
  // What the documentation adds to the default ("at most half of TMPDIR's free space"), or says in
  // place of one that is worked out at start or absent ("4 per core, at least 64", "none").
  std::string_view note{};
  std::string_view meaning{};  // one or two sentences, no line breaks; what a valid value does
  // False for a variable of the system's, documented here and read where it is used.
  bool read = true;
};

namespace settings_rows {

constexpr std::string_view kServing = "Serving";
constexpr std::string_view kPages = "Pages and links";
constexpr std::string_view kLimits =
    "Rate limits, each N per minute (a burst of N, refilled evenly over the minute) unless its "
    "text says otherwise; below 1: the default";
constexpr std::string_view kEdge =
    "Connections and time limits (whole seconds and bytes per second; 0 switches a limit off)";
constexpr std::string_view kThreads = "Handler threads and password checks";
constexpr std::string_view kLogs = "Logs and metrics";
constexpr std::string_view kSystem = "Read from the system's environment";
constexpr std::string_view kRetention = "Retention and space";

constexpr int64_t kDay = 86400;  // caps keep the deadlines' arithmetic in range
constexpr int64_t kMaxBytes = int64_t{1} << 40;
constexpr int64_t kMaxCount = int64_t{1} << 24;
// A million a minute is no limit at all; the cap keeps the bucket's arithmetic exact.
constexpr int64_t kMaxPerMinute = 1'000'000'000;

constexpr Setting text(std::string_view group, std::string_view name, std::string_view d,
                       std::string_view note, std::string_view meaning) {
  return {.group = group, .name = name, .text = d, .note = note, .meaning = meaning};
}

// A whole number: below `min` the default, above `max` that bound.
constexpr Setting number(std::string_view group, std::string_view name, int64_t d, int64_t min,
                         int64_t max, std::string_view meaning, std::string_view note = {}) {
  return {.group = group,
          .name = name,
          .integer = true,
          .number = d,
          .min = min,
          .max = max,
          .note = note,
          .meaning = meaning};
}

// A number of bytes, read as `number` reads, which may also carry a unit (parseByteSize).
constexpr Setting bytes(std::string_view group, std::string_view name, int64_t d, int64_t min,
                        int64_t max, std::string_view meaning, std::string_view note = {}) {
  Setting s = number(group, name, d, min, max, meaning, note);
  s.size = true;
  return s;
}

// A text that is one of `choices` (words separated by single spaces, the default among them).
constexpr Setting choice(std::string_view group, std::string_view name, std::string_view d,
                         std::string_view choices, std::string_view meaning) {
  Setting s = text(group, name, d, {}, meaning);
  s.choices = choices;
  return s;
}

// A whole number read as `number` reads, but below `min` that bound.
constexpr Setting clamped(std::string_view group, std::string_view name, int64_t d, int64_t min,
                          int64_t max, std::string_view meaning) {
  Setting s = number(group, name, d, min, max, meaning);
  s.belowMin = BelowMin::kMin;
  return s;
}

// A whole number whose default is worked out at start, as `note` describes it.
constexpr Setting computed(std::string_view group, std::string_view name, int64_t min, int64_t max,
                           std::string_view note, std::string_view meaning) {
  return {.group = group,
          .name = name,
          .integer = true,
          .min = min,
          .max = max,
          .note = note,
          .meaning = meaning};
}

constexpr Setting perMinute(std::string_view name, int64_t d, std::string_view meaning) {
  return number(kLimits, name, d, 1, kMaxPerMinute, meaning);
}

constexpr Setting system(std::string_view name, std::string_view note, std::string_view meaning) {
  return {.group = kSystem, .name = name, .note = note, .meaning = meaning, .read = false};
}

constexpr int64_t kAny = std::numeric_limits<int64_t>::min();
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

}  // namespace settings_rows

// Every setting, in the order help, the manual and README.md list them.
inline constexpr auto kSettings = [] {
  using namespace settings_rows;
  return std::array{
      text(kServing, "VORLANE_ADDR", ":8080", {},
           "listen address, host:port; an empty host listens on every interface, port 0 takes "
           "any free port"),
      text(kServing, "VORLANE_DB", "vorlane.db", {},
           "the SQLite database file, relative to the working directory unless absolute (the "
           "packaged service sets /var/lib/vorlane/vorlane.db), or a postgres:// or "
           "postgresql:// URL of a PostgreSQL database"),
      // 20 at most by default, so that four processes stay within PostgreSQL's default 100.
      computed(kServing, "VORLANE_DB_CONNECTIONS", 1, 10000, "VORLANE_WORKERS, at most 20",
               "connections to PostgreSQL at most"),
      clamped(kServing, "VORLANE_SWEEP_SECONDS", 60, 1, kDay,
              "seconds between sweeps of expired rows"),
      bytes(kServing, "VORLANE_MAX_TEXT", 5242880, kAny, kAll, "largest paste content in bytes"),
      bytes(kServing, "VORLANE_MAX_ITEM", 26214400, kAny, kAll,
            "largest can item in bytes, and the memory budget of an upload's text fields"),
      choice(kServing, "VORLANE_CREATE", "open", "open key",
             "who may create: key refuses every create (401) without a valid API key presented "
             "as Authorization: Bearer KEY (keys: vorlane key add)"),
      number(kServing, "VORLANE_SHUTDOWN_TIMEOUT", 30, 0, kDay,
             "seconds a stop lets requests under way finish (0: none; at most 86400)"),
      text(kServing, "VORLANE_TRUSTED_PROXIES", "", "none",
           "reverse proxies whose X-Forwarded-For names the client: addresses and CIDR ranges, "
           "separated by commas or spaces"),
      number(kServing, "VORLANE_CREATOR_RETENTION", 2592000, 1, 10 * 366 * kDay,
             "seconds each paste and can keeps the keyed hash of its creator's network (default "
             "30 days)"),
      bytes(kPages, "VORLANE_PAGE_FULL_MAX_BYTES", 1048576, kAny, kAll,
            "a paste page shows the content whole up to this many bytes, else its first lines "
            "within a quarter of this bound, with links to the whole text (0: no bound)"),
      number(kPages, "VORLANE_PAGE_FULL_MAX_LINES", 20000, kAny, kAll,
             "the same bound in lines (0: no bound)"),
      text(kPages, "VORLANE_BASE_URL", "", "from the request's Host",
           "where absolute links begin, http(s)://host[:port][/path]; X-Forwarded-Proto and "
           "X-Forwarded-Host are believed from trusted proxies only"),
      text(kPages, "VORLANE_GIT_URL", "", "none",
           "the target of the top bar's link to the source code; unset: the bar shows no such "
           "link"),
      text(kPages, "VORLANE_DEFAULT_VISIBILITY", "public", {},
           "public or unlisted: the visibility of a paste or can whose creation names none"),
      text(kPages, "VORLANE_PUBLIC_LISTING", "on", {},
           "on or off: off answers GET /api/public 404 and leaves the public list and its link "
           "out of the pages"),
      text(kRetention, "VORLANE_MAX_EXPIRY", "", "none",
           "the longest a paste or can may live, as expires_in reads (30d, 720h); creates asking "
           "longer or never are refused naming it, or capped (VORLANE_EXPIRY_CAP)"),
      choice(kRetention, "VORLANE_EXPIRY_CAP", "refuse", "refuse clamp",
             "refuse or clamp: what a create beyond VORLANE_MAX_EXPIRY gets, 400 naming the bound "
             "or the bound itself"),
      text(kRetention, "VORLANE_DEFAULT_EXPIRY", "", "never",
           "the lifetime of a paste or can whose create asks none, as expires_in reads; at most "
           "VORLANE_MAX_EXPIRY"),
      choice(kRetention, "VORLANE_RETENTION", "off", "off size",
             "off or size: size shortens the longest lifetime with the content's size, down to a "
             "tenth of VORLANE_MAX_EXPIRY (needed) at VORLANE_MAX_TEXT"),
      bytes(kRetention, "VORLANE_MAX_DB_BYTES", 0, 0, kAll,
            "beyond this database size creates are answered 507 while reads and deletes go on; "
            "measured every 5 seconds (0: no bound)"),
      perMinute("VORLANE_CANS_PER_MINUTE", 3,
                "can uploads per client, by the API or from the terminal"),
      perMinute("VORLANE_PASSWORD_TRIES_PER_MINUTE", 5,
                "password attempts on one paste or can per client (every unlock form post; wrong "
                "passwords through the API)"),
      perMinute("VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE", 20,
                "wrong passwords on one paste or can from all clients together"),
      perMinute("VORLANE_MISSES_PER_MINUTE", 600,
                "lookups of ids that name no paste or can, per client; beyond it every lookup is "
                "answered 429"),
      number(kLimits, "VORLANE_CREATE_RATE", 1, 1, kMaxPerMinute,
             "paste creations per second per client once its burst is spent (the JSON create, "
             "the new page and the terminal upload)"),
      number(kLimits, "VORLANE_CREATE_BURST", 5, 1, kMaxPerMinute,
             "paste creations a client may make at once"),
      number(kEdge, "VORLANE_HEADER_TIMEOUT", 10, 0, kDay,
             "seconds the whole request header may take"),
      number(kEdge, "VORLANE_IDLE_TIMEOUT", 60, 0, kDay,
             "seconds a keep-alive connection may wait"),
      number(kEdge, "VORLANE_BODY_GRACE", 10, 0, kDay, "seconds before a body is held to its rate"),
      bytes(kEdge, "VORLANE_BODY_MIN_RATE", 1024, 0, kMaxBytes,
            "body bytes per second after the grace"),
      number(kEdge, "VORLANE_BODY_TIMEOUT", 300, 0, kDay,
             "seconds a whole request body may take; beyond it 408 (0: no limit)"),
      // Lowered at start by spoolBudget.
      bytes(kEdge, "VORLANE_SPOOL_BYTES", int64_t{2} << 30, 0, kMaxBytes,
            "bytes request bodies may hold at once while they arrive, a quarter of it per "
            "client; beyond it 503 (0: no bound)",
            "at most half of TMPDIR's free space"),
      number(kEdge, "VORLANE_WRITE_GRACE", 10, 0, kDay,
             "seconds before an answer is held to its rate"),
      bytes(kEdge, "VORLANE_WRITE_MIN_RATE", 1024, 0, kMaxBytes,
            "answer bytes per second after the grace"),
      number(kEdge, "VORLANE_MAX_CONNS_PER_IP", 64, 0, kMaxCount,
             "open connections per peer address; trusted proxies are exempt"),
      computed(kEdge, "VORLANE_MAX_CONNS", 0, kMaxCount,
               "the descriptor limit less an eighth (at least 256 kept back)",
               "open connections in all"),
      bytes(kEdge, "VORLANE_HEADER_BUDGET", int64_t{16} << 20, 0, kMaxBytes,
            "bytes unfinished headers may hold in all beyond 16 KiB each; beyond it 503"),
      bytes(kEdge, "VORLANE_ANSWER_BUDGET", int64_t{1} << 30, 0, kMaxBytes,
            "bytes answers not yet taken by their readers may hold in all, each shared part "
            "counted once; while they hold it every request is answered 503 (0: no bound)"),
      number(kEdge, "VORLANE_MAX_PARAMS", 1000, 0, kMaxCount,
             "pairs read from a query or form; the rest are ignored"),
      // At least one thread: a pool of none would refuse every request.
      computed(kThreads, "VORLANE_WORKERS", 1, 65536, "4 per core, at least 64",
               "handler threads at most"),
      number(kThreads, "VORLANE_WORKER_QUEUE", 8192, 0, kMaxCount,
             "requests waiting for a handler thread; beyond it 503"),
      computed(kThreads, "VORLANE_PASSWORD_QUEUE", 0, kMaxCount, "half of VORLANE_WORKERS",
               "password checks waiting for room; beyond it 503"),
      number(kThreads, "VORLANE_PASSWORD_WAIT", 5, 0, kDay,
             "seconds a password check may wait for room (0: no limit)"),
      // Checked at start by parseAccessLogSettings (app/access_log.h).
      choice(kLogs, "VORLANE_ACCESS_LOG", "on", "on off",
             "on or off: one line per request on standard output"),
      choice(kLogs, "VORLANE_LOG_FORMAT", "plain", "plain json",
             "the access log's format, plain or json"),
      text(kLogs, "VORLANE_METRICS_ADDR", "", "none",
           "address of the Prometheus metrics listener, host:port; unset: nothing else listens"),
      system("TMPDIR", "/tmp",
             "an absolute path: where request bodies too large for memory are spooled, in files "
             "that have no name or are removed at once"),
      system("NOTIFY_SOCKET", "none",
             "set by systemd for a Type=notify service: the socket told READY=1 once the server "
             "listens and STOPPING=1 when a stop begins"),
  };
}();

// The row of `name`; a name without one does not compile.
consteval const Setting& setting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return s;
  }
  throw "no such setting";
}

// Whether `word` is one of the space-separated `choices`, exactly.
constexpr bool isChoice(std::string_view choices, std::string_view word) {
  while (!choices.empty()) {
    const size_t space = choices.find(' ');
    if (choices.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    choices.remove_prefix(space + 1);
  }
  return false;
}

// The rules every row keeps, checked as the program compiles: names unique and in one group's
// run, every default described and within its bounds (a choice's among its choices).
consteval bool settingsAreWellFormed() {
  for (size_t i = 0; i < kSettings.size(); ++i) {
    const Setting& s = kSettings[i];
    if (s.meaning.empty() || s.group.empty()) return false;
    if (s.read != s.name.starts_with("VORLANE_")) return false;
    if (!s.read && (s.integer || !s.text.empty() || s.note.empty())) return false;
    if (s.integer && !s.text.empty()) return false;
    if (s.size && !s.integer) return false;
    if (!s.choices.empty() && (s.integer || !isChoice(s.choices, s.text))) return false;
    if (s.integer ? !s.number && s.note.empty() : s.text.empty() && s.note.empty()) return false;
    if (s.number && (*s.number < s.min || *s.number > s.max)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kSettings[j].name == s.name) return false;
      if (kSettings[j].group == s.group && kSettings[j + 1].group != s.group) return false;
    }
  }
  return true;
}
static_assert(settingsAreWellFormed());

// The default as help, the manual and README.md write it: the value, then the note ("2147483648,
// at most half of TMPDIR's free space"), or the note alone when there is no value.
std::string settingDefault(const Setting& s);

// A text setting's value: the variable when it is set and not empty (a choice's in lower case,
// when it is one of them), else the default.
std::string readText(const Setting& s);

// A whole-number setting's value by its row's rules; none when it takes the default.
std::optional<int64_t> readNumber(const Setting& s);

// A whole-number setting with a typed default.
inline int64_t readNumberOrDefault(const Setting& s) { return readNumber(s).value_or(*s.number); }

// The settings read at start, each from its row of kSettings (named beside it where the member's
// name does not say it).
struct Config {
  std::string Addr;  // host:port to listen on; ":8080" listens on every interface
  // VORLANE_DB: a SQLite database file, relative to the working directory unless absolute, or a
  // postgres:// or postgresql:// URL of a PostgreSQL database.
  std::string DBPath;
  int64_t SweepSeconds;  // the sweeper's period, 1 to 86400
  int64_t MaxTextBytes;  // largest paste content in bytes
  int64_t MaxItemBytes;  // largest can item in bytes, and the multipart memory budget
  // A paste page shows the content whole up to both bounds, and beyond either only its first lines
  // within a quarter of each (0 or less: no bound).
  int64_t PageFullMaxBytes;
  int64_t PageFullMaxLines;
  // Addresses and CIDR ranges of reverse proxies whose X-Forwarded-For is believed; parsed by
  // http::TrustedProxies::parse at start. Empty: the peer is always the client.
  std::string TrustedProxies;
  int64_t CreatorRetention;  // VORLANE_CREATOR_RETENTION: seconds a creator's network hash is kept
  // Per-minute rate limits (each a burst of that many, refilled evenly over a minute); see
  // loadLimitSettings.
  int64_t CansPerMinute;                 // can uploads per client
  int64_t PasswordTriesPerMinute;        // password attempts on one record per client
  int64_t RecordPasswordTriesPerMinute;  // wrong passwords on one record over all clients
  int64_t MissesPerMinute;               // lookups of ids that name nothing, per client
  // The creation bucket of each client: CreateBurst at once, then CreateRate a second.
  int64_t CreateRate;
  int64_t CreateBurst;
  // The access log's switch ("on", "off") and format ("plain", "json"); read by
  // parseAccessLogSettings (app/access_log.h) at start.
  std::string AccessLog;
  std::string LogFormat;
  // host:port of the metrics listener, read as Addr is; empty: no metrics, nothing listens.
  std::string MetricsAddr;
  // Where absolute links begin ("https://paste.example.org"); checked by http::parseBaseUrl at
  // start. Empty: built from each request's Host.
  std::string BaseURL;
  std::string GitURL;  // VORLANE_GIT_URL: the target of the pages' link to the source code
  // "public" or "unlisted" for creations that name no visibility, and whether the public pastes
  // are listed ("on", "off"); checked by parseListingSettings at start.
  std::string DefaultVisibility;
  std::string PublicListing;
  // VORLANE_CREATE: "open" or "key" (any case); checked by parseCreateAccess at start.
  std::string Create;
  // Retention: the longest and the default lifetime (duration texts, empty: none), what a create
  // beyond the longest gets ("refuse", "clamp") and whether size shortens it ("off", "size");
  // checked by parseExpirySettings at start. MaxDBBytes: 0 for no bound on the database's size.
  std::string MaxExpiry;
  std::string ExpiryCap;
  std::string DefaultExpiry;
  std::string Retention;
  int64_t MaxDBBytes;

  bool operator==(const Config&) const = default;
};

// A per-minute limit read as envIntOr reads it; `d` when the value is below 1 as well, at most a
// billion. The rule of the rate-limit rows.
int64_t envPerMinuteOr(const char* k, int64_t d);

// The value of variable `k` when it is set and not empty, else `d`.
std::string envOr(const char* k, std::string_view d);

// Variable `k` read as a whole base-10 signed 64-bit integer (optional "+" or "-", then digits
// only); `d` when the variable is unset, empty, malformed or out of range. Never logs.
int64_t envIntOr(const char* k, int64_t d);

// Parses `s` as envIntOr does; false when it does not read.
bool parseInt64Strict(std::string_view s, int64_t& out);

// Parses `s` as a number of bytes: a whole number as parseInt64Strict reads it, optionally
// followed at once by a unit in any case: B; K, M, G, T (powers of 1000) or Ki, Mi, Gi, Ti
// (powers of 1024), each with or without a B ("512KiB", "25MiB", "1MB", "2G", "10kb"). False
// when it does not read, or the bytes are beyond the signed 64-bit range.
bool parseByteSize(std::string_view s, int64_t& out);

// One line for every setting whose variable is set, not empty and does not read by its row's
// rules (a number or size that does not read, a word that is not among the choices), naming the
// variable, the value and the default taken. A number below a bound reads as its row documents
// (that bound, or the default) and is not named.
// Empty when every value reads. Reads the environment only.
std::vector<std::string> settingWarnings();

// Every member of Config from its row.
Config loadConfig();

// Whether VORLANE_CREATE says `key` (true) or `open` (false, also when empty), without regard to
// case. Failure (kInvalid) names the variable and the value that is neither word.
std::expected<bool, Error> parseCreateAccess(std::string_view create);

// What VORLANE_DEFAULT_VISIBILITY and VORLANE_PUBLIC_LISTING say, read without regard to case.
struct ListingSettings {
  std::string_view defaultVisibility;  // "public" or "unlisted" (a literal)
  bool publicListing = true;
};
// Failure (kInvalid) names the variable and the value that is neither of its words: a typo must
// not quietly list what the operator meant to keep out of the listing.
std::expected<ListingSettings, Error> parseListingSettings(std::string_view defaultVisibility,
                                                           std::string_view publicListing);

// The expiry policy of `c`'s retention settings, with the size bound at c.MaxTextBytes.
// Failure (kInvalid) names the variable: a duration that does not read, a default beyond the
// maximum, or retention by size without a maximum. A typo must not quietly keep what the operator
// meant to bound.
std::expected<ExpiryPolicy, Error> parseExpirySettings(const Config& c);

// The limits of the I/O edge and of the handler threads, each from its row of kSettings. Durations
// in whole seconds and rates in bytes per second; 0 switches a time limit or a cap off.
struct EdgeSettings {
  int64_t HeaderTimeout;  // the whole request header
  int64_t IdleTimeout;    // keep-alive wait for the next request
  int64_t BodyGrace;      // body time not yet held to the rate
  int64_t BodyMinRate;
  int64_t BodyTimeout;  // the whole body
  int64_t SpoolBytes;   // bytes the bodies being read hold at once; capped at start by spoolBudget
  int64_t WriteGrace;   // answer time not yet held to the rate
  int64_t WriteMinRate;
  int64_t MaxConnsPerIP;  // per TCP peer address
  int64_t MaxParams;      // pairs read from a query or a form
  int64_t HeaderBudget;   // bytes unfinished headers hold in all beyond 16 KiB each
  int64_t AnswerBudget;   // bytes answers not yet taken by their readers hold in all; 0: no bound
  std::optional<int64_t> MaxConns;  // unset: the descriptor limit less a reserve (edgeMaxConns)
  int64_t Workers;                  // unset or 0: max(64, 4 x cores)
  int64_t WorkerQueue;              // requests waiting for a worker
  int64_t PasswordQueue;  // password derivations waiting for room; unset: half the workers
  int64_t PasswordWait;   // seconds one may wait; 0: no limit
  // Connections to a PostgreSQL database at most; unset or 0: the workers, at most 20.
  int64_t DBConnections;

  bool operator==(const EdgeSettings&) const = default;
};

// Reads EdgeSettings; `cores` sizes the default worker count. Never fails.
EdgeSettings loadEdgeSettings(unsigned cores);

// The spool budget the server runs with for VORLANE_SPOOL_BYTES `setting` when the file system
// of TMPDIR has `tmpFree` bytes free: the setting, at most half the free space (so that spooled
// bodies never take the disk that TMPDIR usually shares with the database), but never below
// 1 MiB, which bodies kept in memory need and no disk. 0 stays 0 (no bound); an unknown free
// space leaves the setting as it is.
uint64_t spoolBudget(int64_t setting, std::optional<uint64_t> tmpFree);

// The default cap on open connections for a descriptor limit of `nofile`: the limit less a
// reserve for the database, temporary files and the listener (an eighth, at least 256), and at
// least 64.
int64_t edgeMaxConns(uint64_t nofile);

// VORLANE_SHUTDOWN_TIMEOUT: how long an orderly stop lets requests under way run before their
// connections are closed, in whole seconds; 0 closes them at once.
std::chrono::seconds loadShutdownTimeout();

}  // namespace vorlane
