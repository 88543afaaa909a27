#include "app/cli.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/usage.h"
#include "base/clock.h"
#include "base/log.h"
#include "service/api_keys.h"
#include "service/creator_network.h"
#include "service/unlock_cookie.h"
#include "storage/admin.h"
#include "storage/migrate.h"
#include "storage/moderation.h"
#include "storage/sqlite_store.h"
#include "storage/store.h"
#include "text/duration.h"

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "unknown"
#endif

namespace vorlane {
namespace {

// Exit statuses: 1 is for a command that was understood but did not succeed, including a `check`
// that found problems, 2 for a wrong command line.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The summary of `list` in the table spells out this default as 20, so the two must change
// together.
constexpr int64_t kDefaultListed = 20;
constexpr int64_t kMaxListed = 100000;
constexpr size_t kListTitleBytes = 40;

struct Args {
  std::vector<std::string_view> positional;
  std::vector<std::string_view> flags;
  // Options that take a value ("--for 30d" or "--for=30d"), listed in Command::flags as "--for=".
  std::vector<std::pair<std::string_view, std::string_view>> values;
  bool has(std::string_view f) const {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
  }
  std::optional<std::string_view> value(std::string_view f) const {
    for (const auto& [name, v] : values) {
      if (name == f) return v;
    }
    return std::nullopt;
  }
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // what follows the name on the usage line
  std::string_view summary;   // one line of help
  std::vector<std::string_view> flags;
  // Inclusive bounds on the positional arguments. Handlers read the first `minArgs` of them
  // without a check, so lowering the bound calls for a check in the handler.
  size_t minArgs;
  size_t maxArgs;
  int (*run)(const Command& self, const Args&, const Config&);
};

const std::vector<Command>& commands();

// A null `cmd` means that no command was recognised, and the general usage line is printed. The
// status is returned so that a caller can write `return usageError(...)`.
int usageError(const Command* cmd, std::string_view problem) {
  fmt::print(stderr, "vorlane: {}\n", problem);
  if (cmd != nullptr) {
    fmt::print(stderr, "usage: vorlane {} {}\n", cmd->name, cmd->synopsis);
  } else {
    fmt::print(stderr, "usage: vorlane [--help | --version | COMMAND [ARGUMENTS]]\n");
  }
  fmt::print(stderr, "'vorlane --help' lists the commands.\n");
  return kUsage;
}

int failed(const Command& cmd, std::string_view message) {
  fmt::print(stderr, "vorlane {}: {}\n", cmd.name, message);
  return kFailed;
}

// User-chosen text on an operator's terminal: control characters (C0, DEL and the C1 range,
// which some terminals obey as escape sequences) become "?"; with `maxBytes`, the text is cut at
// a character boundary and marked with "...".
std::string printable(std::string_view s, size_t maxBytes = std::string_view::npos) {
  std::string out;
  bool cut = false;
  if (s.size() > maxBytes) {
    // `s[n]` is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: with a limit of 40 and a two-byte character at offsets 39 and
    // 40, `s[40]` is a continuation byte and 39 bytes are kept.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s = s.substr(0, n);
    cut = true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed `char` the bytes from 0x80 up would be negative and count as
    // below 0x20, turning non-ASCII letters into question marks.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (cut) out += "...";
  return out;
}

// Formats seconds since the Unix epoch: 0 gives 1970-01-01T00:00:00Z. A time whose year `gmtime_r`
// cannot represent is printed as the bare number.
std::string utcTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Deletion outranks expiry: a paste that is both reads `deleted`. Callers pass one `now` for a
// whole listing, so all its rows are judged at the same moment.
std::string_view stateOf(const admin::PasteInfo& p, int64_t now) {
  if (p.DeletedAt) return "deleted";
  if (isExpired(p.ExpiresAt, now)) return "expired";
  return "live";
}

// ---- help and version ----

int runHelp(const Command&, const Args&, const Config&) {
  fmt::print("{}", helpText(commandDocs()));
  return kOk;
}

int runVersion(const Command&, const Args&, const Config&) {
  fmt::print("vorlane {}\n", buildVersion());
  return kOk;
}

// ---- read-only commands ----

int runBackup(const Command& self, const Args& a, const Config& cfg) {
  auto src = admin::openExisting(cfg.DBPath, true);
  if (!src) return failed(self, src.error().message);
  std::string dest(a.positional[0]);
  auto sum = admin::backup(**src, dest, a.has("--force"));
  if (!sum) return failed(self, sum.error().message);
  fmt::print("backed up {} to {}: {} pastes, {} cans, {} pages of {} bytes\n", cfg.DBPath, dest,
             sum->pastes, sum->cans, sum->pages, sum->pageSize);
  return kOk;
}

int runCheck(const Command& self, const Args& a, const Config& cfg) {
  auto c = admin::openExisting(cfg.DBPath, false);
  if (!c) return failed(self, c.error().message);
  auto lines = admin::integrityCheck(**c, a.has("--quick"));
  for (const auto& l : lines) fmt::print("{}\n", l);
  // Only the single line `ok` counts as success; an empty result fails too.
  return lines.size() == 1 && lines[0] == "ok" ? kOk : kFailed;
}

// Where operators' reads run: on a SQLite file a read-only connection of its own (a look never
// creates or upgrades the file, and never waits for its writer); on PostgreSQL the store.
class OperatorReads {
 public:
  static std::expected<OperatorReads, Error> open(const Config& cfg) {
    OperatorReads r;
    if (Store::isPostgresUrl(cfg.DBPath)) {
      auto store = Store::OpenStore(cfg.DBPath, systemClock());
      if (!store) return std::unexpected(store.error());
      r.store_ = std::move(*store);
    } else {
      auto c = admin::openExisting(cfg.DBPath, true);
      if (!c) return std::unexpected(c.error());
      r.file_ = std::move(*c);
    }
    return r;
  }
  std::expected<std::vector<OperatorPaste>, Error> list(int64_t n) {
    return file_ ? admin::listRecent(*file_, n) : store_->operatorList(n);
  }
  std::expected<std::optional<OperatorPaste>, Error> findPaste(std::string_view idOrSlug,
                                                               bool withContent) {
    return file_ ? admin::findPaste(*file_, idOrSlug, withContent)
                 : store_->operatorFindPaste(idOrSlug, withContent);
  }
  std::expected<std::optional<OperatorCan>, Error> findCan(std::string_view id) {
    return file_ ? admin::findCan(*file_, id) : store_->operatorFindCan(id);
  }

 private:
  std::unique_ptr<db::Connection> file_;
  std::unique_ptr<Store> store_;
};

int runList(const Command& self, const Args& a, const Config& cfg) {
  int64_t n = kDefaultListed;
  if (!a.positional.empty()) {
    std::string_view s = a.positional[0];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n < 1 || n > kMaxListed) {
      return usageError(&self, fmt::format("N must be a whole number from 1 to {}", kMaxListed));
    }
  }
  auto c = OperatorReads::open(cfg);
  if (!c) return failed(self, c.error().message);
  auto rows = c->list(n);
  if (!rows) return failed(self, rows.error().message);
  const int64_t now = systemClock().unixSeconds();
  fmt::print("{:<8} {:<20} {:<7} {:<8} {:>9} {:>6}  {:<17} {}\n", "ID", "CREATED", "STATE",
             "VISIBLE", "BYTES", "VIEWS", "FLAGS", "TITLE");
  for (const auto& p : *rows) {
    std::string flags;
    auto add = [&](std::string_view f) {
      if (!flags.empty()) flags += ',';
      flags += f;
    };
    if (p.Protected) add("password");
    if (p.BurnAfterRead) add("burn");
    if (p.CanID) add("can:" + printable(*p.CanID));
    if (flags.empty()) flags = "-";
    fmt::print("{:<8} {:<20} {:<7} {:<8} {:>9} {:>6}  {:<17} {}\n", printable(p.ID),
               utcTime(p.CreatedAt), stateOf(p, now), p.Visibility, p.Bytes, p.ViewCount, flags,
               printable(p.Title.value_or(""), kListTitleBytes));
  }
  return kOk;
}

// `burn after read:` fills the label column of 16 exactly; a longer label would push its value out
// of line. Text that users chose goes through `printable`.
void printPaste(const admin::PasteInfo& p, int64_t now) {
  auto field = [](std::string_view k, std::string_view v) { fmt::print("{:<16} {}\n", k, v); };
  field("id:", printable(p.ID));
  field("custom slug:", p.CustomSlug ? printable(*p.CustomSlug) : "-");
  field("title:", p.Title ? printable(*p.Title) : "-");
  field("can:", p.CanID ? printable(*p.CanID) : "-");
  field("state:", stateOf(p, now));
  field("visibility:", printable(p.Visibility));
  field("content type:", printable(p.ContentType));
  field("language:", p.Language ? printable(*p.Language) : "-");
  field("created:", utcTime(p.CreatedAt));
  field("expires:", p.ExpiresAt ? utcTime(*p.ExpiresAt) : "never");
  field("deleted:", p.DeletedAt ? utcTime(*p.DeletedAt) : "-");
  field("password:", p.Protected ? "yes" : "no");
  field("burn after read:", p.BurnAfterRead ? "yes" : "no");
  field("views:", std::to_string(p.ViewCount));
  field("size:", fmt::format("{} bytes", p.Bytes));
}

int runShow(const Command& self, const Args& a, const Config& cfg) {
  auto c = OperatorReads::open(cfg);
  if (!c) return failed(self, c.error().message);
  std::string_view id = a.positional[0];
  const bool content = a.has("--content");
  const int64_t now = systemClock().unixSeconds();
  auto paste = c->findPaste(id, content);
  if (!paste) return failed(self, paste.error().message);
  if (*paste) {
    printPaste(**paste, now);
    if (content) {
      // Verbatim, so that it can be redirected into a file unchanged.
      fmt::print("\n");
      std::fwrite((*paste)->Content->data(), 1, (*paste)->Content->size(), stdout);
    }
    return kOk;
  }
  auto can = c->findCan(id);
  if (!can) return failed(self, can.error().message);
  if (!*can) return failed(self, fmt::format("no paste or can {}", printable(id)));
  if (content) return failed(self, "--content applies to pastes; show an item of the can instead");
  const admin::CanInfo& k = **can;
  auto field = [](std::string_view n, std::string_view v) { fmt::print("{:<16} {}\n", n, v); };
  field("can:", printable(k.ID));
  field("title:", k.Title ? printable(*k.Title) : "-");
  field("state:", k.DeletedAt ? "deleted" : isExpired(k.ExpiresAt, now) ? "expired" : "live");
  field("visibility:", printable(k.Visibility));
  field("created:", utcTime(k.CreatedAt));
  field("expires:", k.ExpiresAt ? utcTime(*k.ExpiresAt) : "never");
  field("password:", k.Protected ? "yes" : "no");
  field("items:", std::to_string(k.Items.size()));
  for (const auto& item : k.Items) {
    fmt::print("  {:<8} {:>9} bytes  {:<7}  {}\n", printable(item.ID), item.Bytes,
               stateOf(item, now), printable(item.Title.value_or(""), kListTitleBytes));
  }
  return kOk;
}

// ---- commands that write ----

// The store for a command that writes, on a database that must exist already: the file is
// checked first, since opening a store creates a missing one.
std::expected<std::unique_ptr<SqliteStore>, Error> openForWriting(const Config& cfg) {
  auto probe = admin::openExisting(cfg.DBPath, true);
  if (!probe) return std::unexpected(probe.error());
  probe->reset();
  auto store = SqliteStore::open(cfg.DBPath, systemClock());
  if (!store) return std::unexpected(Error::database(cfg.DBPath + ": " + store.error().message));
  return store;
}

// The store for a command that writes, on either engine.
std::expected<std::unique_ptr<Store>, Error> openStoreForWriting(const Config& cfg) {
  if (Store::isPostgresUrl(cfg.DBPath)) return Store::OpenStore(cfg.DBPath, systemClock());
  auto file = openForWriting(cfg);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<Store>(std::move(*file));
}

int runDelete(const Command& self, const Args& a, const Config& cfg) {
  std::expected<std::optional<OperatorPaste>, Error> found;
  {
    auto c = OperatorReads::open(cfg);
    if (!c) return failed(self, c.error().message);
    found = c->findPaste(a.positional[0], false);
  }
  if (!found) return failed(self, found.error().message);
  if (!*found) return failed(self, fmt::format("no paste {}", printable(a.positional[0])));
  const std::string id = (*found)->ID;
  const bool hard = a.has("--hard");
  if (!hard && (*found)->DeletedAt) {
    fmt::print("paste {} was already deleted at {}\n", printable(id),
               utcTime(*(*found)->DeletedAt));
    return kOk;
  }
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto done = hard ? (*store)->HardDelete(id) : (*store)->SoftDelete(id);
  if (!done) return failed(self, done.error().message);
  if (hard) {
    fmt::print("removed paste {}\n", printable(id));
  } else {
    fmt::print("deleted paste {}; the sweeper removes the row 7 days from now\n", printable(id));
  }
  return kOk;
}

int runDeleteCan(const Command& self, const Args& a, const Config& cfg) {
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto items = (*store)->operatorRemoveCan(a.positional[0]);
  if (!items) return failed(self, items.error().message);
  if (!*items) return failed(self, fmt::format("no can {}", printable(a.positional[0])));
  fmt::print("removed can {} and its {} item(s)\n", printable(a.positional[0]), **items);
  return kOk;
}

int runPurge(const Command& self, const Args& a, const Config& cfg) {
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto n = (*store)->sweepNow(a.has("--all"));
  if (!n) return failed(self, n.error().message);
  auto released = (*store)->ReleaseCustomSlugs();
  if (!released) return failed(self, released.error().message);
  fmt::print(
      "{} expired paste(s) marked deleted, {} deleted row(s) removed, {} custom slug(s) "
      "released\n",
      n->expired, n->removed, *released);
  return kOk;
}

int runMigrateDb(const Command& self, const Args& a, const Config&) {
  const std::string source(a.positional[0]), target(a.positional[1]);
  auto n = migrateDatabase(source, target);
  if (!n) return failed(self, n.error().message);
  // The totals are copied plus already there: a second run that copies 30 and finds 70 reports 100
  // verified.
  fmt::print(
      "pastes and can items: {} copied, {} already there and equal; cans: {} copied, {} already "
      "there and equal\n"
      "verified: the target holds all {} pastes and can items and all {} cans of the source\n",
      n->pastesCopied, n->pastesFound, n->cansCopied, n->cansFound,
      n->pastesCopied + n->pastesFound, n->cansCopied + n->cansFound);
  return kOk;
}

// A fresh unlock-cookie key for every process on a PostgreSQL database: cookies made before stay
// valid for their hour (the key they were made with is kept as the previous one). A SQLite
// database keeps no key: the serving process draws its own at every start.
int runRotateKey(const Command& self, const Args&, const Config& cfg) {
  if (!Store::isPostgresUrl(cfg.DBPath)) {
    return failed(self,
                  "a SQLite database keeps no unlock key: the server draws a new one at every "
                  "start, so restart it for a new key (which ends every unlock cookie)");
  }
  auto store = Store::OpenStore(cfg.DBPath, systemClock());
  if (!store) return failed(self, store.error().message);
  if (auto rotated = rotateUnlockKey(**store); !rotated) {
    return failed(self, rotated.error().message);
  }
  if (auto closed = (*store)->close(); !closed) return failed(self, closed.error().message);
  fmt::print(
      "new unlock-cookie key stored; servers on this database sign with it within a minute, and "
      "cookies made before stay valid for their hour\n");
  return kOk;
}

// ---- API keys ----

// A whole number above 0, optionally followed by `unit` ("10/min" for "/min"); `bytes` also takes
// a size unit (10MiB/day).
std::optional<int64_t> limitValue(std::string_view v, std::string_view unit, bool bytes) {
  if (v.ends_with(unit)) v.remove_suffix(unit.size());
  int64_t n = 0;
  if (bytes) {
    if (!parseByteSize(v, n)) return std::nullopt;
  } else {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  }
  if (n <= 0) return std::nullopt;
  return n;
}

int runKeyAdd(const Command& self, const Args& a, Store& store) {
  if (a.positional.size() != 2) return usageError(&self, "key add needs a NAME");
  const std::string_view name = a.positional[1];
  // Names show in metrics labels, logs and the list: short, and nothing to escape.
  const bool plain =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
      });
  if (!plain) {
    return usageError(&self, "a key's NAME is 1 to 64 of the letters A-Z a-z, digits, - _ and .");
  }
  ApiKeyRow row;
  row.Name = std::string(name);
  if (auto rate = a.value("--rate")) {
    row.RatePerMinute = limitValue(*rate, "/min", false);
    if (!row.RatePerMinute)
      return usageError(&self, "--rate takes N/min, N a whole number above 0");
  }
  if (auto quota = a.value("--quota")) {
    row.QuotaBytes = limitValue(*quota, "/day", true);
    if (!row.QuotaBytes) {
      return usageError(&self, "--quota takes BYTES/day, such as 10MiB/day (above 0)");
    }
  }
  row.Admin = a.has("--admin");
  row.CreatedAt = systemClock().unixSeconds();
  const std::string key = genApiKey();
  auto digest = apiKeyDigest(key);
  if (!digest) return failed(self, digest.error().message);
  row.Digest = std::move(*digest);
  auto added = store.addApiKey(row);
  if (!added) return failed(self, added.error().message);
  if (!*added) {
    return failed(self, fmt::format("a key named {} exists already (revoked keys keep their name)",
                                    row.Name));
  }
  // The key itself goes to standard output alone, once: nothing keeps it.
  fmt::print("{}\n", key);
  std::fflush(stdout);
  fmt::print(stderr,
             "key {} added; it is shown this once and stored only as a digest: keep it now\n",
             row.Name);
  return kOk;
}

int runKeyList(Store& store, const Command& self) {
  auto keys = store.listApiKeys();
  if (!keys) return failed(self, keys.error().message);
  fmt::print("{:<24} {:<20} {:>10} {:>14} {:<5} {:<20} {}\n", "NAME", "CREATED", "RATE/MIN",
             "QUOTA/DAY", "ADMIN", "REVOKED", "LAST USED");
  for (const ApiKeyRow& k : *keys) {
    fmt::print("{:<24} {:<20} {:>10} {:>14} {:<5} {:<20} {}\n", printable(k.Name),
               utcTime(k.CreatedAt), k.RatePerMinute ? std::to_string(*k.RatePerMinute) : "-",
               k.QuotaBytes ? std::to_string(*k.QuotaBytes) : "-", k.Admin ? "yes" : "no",
               k.RevokedAt ? utcTime(*k.RevokedAt) : "-",
               k.LastUsedAt ? utcTime(*k.LastUsedAt) : "never");
  }
  return kOk;
}

int runKey(const Command& self, const Args& a, const Config& cfg) {
  const std::string_view sub = a.positional[0];
  if (sub != "add" && sub != "list" && sub != "revoke") {
    return usageError(&self, fmt::format("unknown key command {}", printable(sub)));
  }
  if (sub != "add" && (a.has("--admin") || !a.values.empty())) {
    return usageError(&self, "--rate, --quota and --admin go with key add");
  }
  if (sub == "list" && a.positional.size() != 1) return usageError(&self, "too many arguments");
  if (sub == "revoke" && a.positional.size() != 2)
    return usageError(&self, "key revoke needs a NAME");
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  int status = kOk;
  if (sub == "add") {
    status = runKeyAdd(self, a, **store);
  } else if (sub == "list") {
    status = runKeyList(**store, self);
  } else {
    auto revoked = (*store)->revokeApiKey(a.positional[1], systemClock().unixSeconds());
    if (!revoked) {
      status = failed(self, revoked.error().message);
    } else if (!*revoked) {
      status = failed(self, fmt::format("no unrevoked key {}", printable(a.positional[1])));
    } else {
      fmt::print("key {} revoked; every server on this database refuses it within a second\n",
                 printable(a.positional[1]));
    }
  }
  if (auto closed = (*store)->close(); !closed && status == kOk) {
    return failed(self, closed.error().message);
  }
  return status;
}

// ---- moderation ----

// Who an operator's action is written down as: the name of the user running the command, else
// "cli".
std::string operatorName() {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return "cli";
  }
  return printable(found->pw_name, 64);
}

// Writes `action` on `target` to the audit trail and the log.
std::expected<void, Error> recordAction(Store& store, std::string_view action,
                                        std::string_view target, std::string_view detail) {
  moderation::AuditEntry e{systemClock().unixSeconds(), operatorName(), std::string(action),
                           std::string(target), std::string(detail)};
  logf("operator {}: {} {}{}{}", e.Who, e.Action, printable(e.Target), detail.empty() ? "" : ": ",
       printable(e.Detail));
  return moderation::audit(store, e);
}

// `vorlane ban NETWORK|PASTE-ID`: a network is hashed as the server hashes its creators; a paste
// or can is looked up for the hash kept with it.
int runBan(const Command& self, const Args& a, const Config& cfg) {
  std::optional<int64_t> lasts;
  if (auto d = a.value("--for")) {
    auto ns = text::parseExpiry(*d);
    if (!ns || *ns <= 0) return usageError(&self, "--for takes a duration such as 30d or 12h");
    lasts = *ns / 1'000'000'000;
  }
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto creators = CreatorNetworks::open(**store, systemClock());
  if (!creators) return failed(self, creators.error().message);
  const std::string_view target = a.positional[0];
  std::string hashed, label;
  if (auto network = creatorNetwork(target)) {
    hashed = (*creators)->hash(*network);
    label = *network;
  } else {
    auto creator = moderation::creatorOf(**store, target);
    if (!creator) return failed(self, creator.error().message);
    if (!*creator) {
      return failed(self, fmt::format("{} is no network (an address, a /24 or a /64) nor a paste "
                                      "or can whose creator's network is still kept",
                                      printable(target)));
    }
    hashed = std::move(**creator);
    label = "creator of " + std::string(target);
  }
  const int64_t now = systemClock().unixSeconds();
  moderation::Ban ban{hashed, label, now,
                      lasts ? std::optional<int64_t>(now + *lasts) : std::nullopt};
  if (auto r = moderation::addBan(**store, ban); !r) return failed(self, r.error().message);
  if (auto r = recordAction(**store, "ban", label,
                            ban.ExpiresAt ? "until " + utcTime(*ban.ExpiresAt) : "");
      !r) {
    return failed(self, r.error().message);
  }
  fmt::print("banned {} ({}){}; servers refuse its creates within a second\n", printable(label),
             hashed, ban.ExpiresAt ? " until " + utcTime(*ban.ExpiresAt) : std::string());
  return kOk;
}

int runUnban(const Command& self, const Args& a, const Config& cfg) {
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  std::string key(a.positional[0]);
  // A network is named as `ban` was given it; its hash matches too.
  if (auto network = creatorNetwork(key)) {
    auto creators = CreatorNetworks::open(**store, systemClock());
    if (!creators) return failed(self, creators.error().message);
    key = (*creators)->hash(*network);
  }
  auto n = moderation::removeBan(**store, key);
  if (!n) return failed(self, n.error().message);
  if (*n == 0 && !creatorNetwork(key)) {
    // A paste or can whose creator was banned.
    auto creator = moderation::creatorOf(**store, key);
    if (!creator) return failed(self, creator.error().message);
    if (*creator) n = moderation::removeBan(**store, **creator);
    if (!n) return failed(self, n.error().message);
  }
  if (*n == 0) return failed(self, fmt::format("no ban of {}", printable(a.positional[0])));
  if (auto r = recordAction(**store, "unban", a.positional[0], ""); !r) {
    return failed(self, r.error().message);
  }
  fmt::print("unbanned {}\n", printable(a.positional[0]));
  return kOk;
}

int runBans(const Command& self, const Args&, const Config& cfg) {
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto all = moderation::bans(**store, systemClock().unixSeconds());
  if (!all) return failed(self, all.error().message);
  fmt::print("{:<20} {:<20} {:<64} {}\n", "SINCE", "UNTIL", "NETWORK HASH", "BANNED");
  for (const auto& b : *all) {
    fmt::print("{:<20} {:<20} {:<64} {}\n", utcTime(b.CreatedAt),
               b.ExpiresAt ? utcTime(*b.ExpiresAt) : "-", printable(b.Network), printable(b.Label));
  }
  return kOk;
}

// Clears a paste or can, keeps its row, makes its every read answer the notice and blocks its
// contents' bytes at create.
int runTakedown(const Command& self, const Args& a, const Config& cfg) {
  auto reason = a.value("--reason");
  if (!reason || reason->empty()) return usageError(&self, "--reason TEXT is required");
  const bool legal = a.has("--legal");
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  const int64_t now = systemClock().unixSeconds();
  const std::string_view id = a.positional[0];
  auto digests = moderation::takeDown(**store, id, legal, *reason, now);
  if (!digests) return failed(self, digests.error().message);
  if (!*digests) return failed(self, fmt::format("no paste or can {}", printable(id)));
  for (const std::string& d : **digests) {
    if (auto r = moderation::blockDigest(**store, d, "taken down with " + std::string(id), now);
        !r) {
      return failed(self, r.error().message);
    }
  }
  if (auto r = recordAction(**store, legal ? "takedown-legal" : "takedown", id, *reason); !r) {
    return failed(self, r.error().message);
  }
  fmt::print("took down {} ({}); its reads answer {} within a second\n", printable(id),
             legal ? "legal" : "not legal", legal ? 451 : 410);
  for (const std::string& d : **digests) fmt::print("blocked {}\n", d);
  return kOk;
}

int runUnblockHash(const Command& self, const Args& a, const Config& cfg) {
  std::string digest(a.positional[0]);
  if (!digest.starts_with("sha256:")) digest = "sha256:" + digest;
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto n = moderation::unblockDigest(**store, digest);
  if (!n) return failed(self, n.error().message);
  if (*n == 0) return failed(self, fmt::format("no block {}", printable(digest)));
  if (auto r = recordAction(**store, "unblock-hash", digest, ""); !r) {
    return failed(self, r.error().message);
  }
  fmt::print("unblocked {}\n", printable(digest));
  return kOk;
}

int runReports(const Command& self, const Args& a, const Config& cfg) {
  int64_t n = kDefaultListed;
  if (!a.positional.empty()) {
    std::string_view s = a.positional[0];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n < 1 || n > kMaxListed) {
      return usageError(&self, fmt::format("N must be a whole number from 1 to {}", kMaxListed));
    }
  }
  auto store = openStoreForWriting(cfg);
  if (!store) return failed(self, store.error().message);
  auto all = moderation::reports(**store, n);
  if (!all) return failed(self, all.error().message);
  fmt::print("{:<20} {:<6} {:<10} {:>7}  {:<14} {:<16} {}\n", "REPORTED", "KIND", "ID", "REPORTS",
             "REASON", "NETWORK", "TEXT");
  for (const auto& r : *all) {
    fmt::print("{:<20} {:<6} {:<10} {:>7}  {:<14} {:<16} {}\n", utcTime(r.At), r.Kind,
               printable(r.Target), r.Count, printable(r.Reason),
               r.Network ? printable(r.Network->substr(0, 16)) : "-",
               printable(r.Note, kListTitleBytes * 2));
  }
  return kOk;
}

// In the order --help and the manual list them; a new command is one more entry here.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"--help", "", "this text", {}, 0, 0, runHelp},
      {"--version", "", "the version of this build", {}, 0, 0, runVersion},
      {"backup",
       "[--force] FILE",
       "copy the database into FILE, even while serving; --force replaces FILE",
       {"--force"},
       1,
       1,
       runBackup},
      {"check",
       "[--quick]",
       "integrity check: prints ok or the problems; exit status 0 only when ok",
       {"--quick"},
       0,
       0,
       runCheck},
      {"list",
       "[N]",
       "the N newest pastes and can items (default 20), deleted ones included",
       {},
       0,
       1,
       runList},
      {"show",
       "ID [--content]",
       "one paste (id or custom slug) or can; --content adds the paste's text",
       {"--content"},
       1,
       1,
       runShow},
      {"delete",
       "ID [--hard]",
       "mark a paste deleted (its row goes after 7 days); --hard removes it now",
       {"--hard"},
       1,
       1,
       runDelete},
      {"delete-can", "ID", "remove a can and all its items at once", {}, 1, 1, runDeleteCan},
      {"purge",
       "[--all]",
       "sweep now: expire, remove rows deleted 7+ days ago (--all: any deleted)",
       {"--all"},
       0,
       0,
       runPurge},
      {"migrate-db",
       "SOURCE TARGET",
       "copy every row from a SQLite file to a postgres:// URL or back; resumable",
       {},
       2,
       2,
       runMigrateDb},
      {"reports",
       "[N]",
       "the N newest reports (default 20), each with its paste's or can's count of reports",
       {},
       0,
       1,
       runReports},
      {"takedown",
       "ID --reason TEXT [--legal]",
       "clear a paste or can, answer 451 (--legal) or 410 with the notice, block its bytes",
       {"--reason=", "--legal"},
       1,
       1,
       runTakedown},
      {"unblock-hash", "HASH", "let a blocked content be created again", {}, 1, 1, runUnblockHash},
      {"ban",
       "NETWORK|ID [--for DURATION]",
       "refuse creates from a network (address, /24, /64) or from a paste's or can's creator",
       {"--for="},
       1,
       1,
       runBan},
      {"unban", "NETWORK|HASH", "lift a ban", {}, 1, 1, runUnban},
      {"bans", "", "the bans in force, newest first", {}, 0, 0, runBans},
      {"rotate-key",
       "",
       "PostgreSQL: a new unlock-cookie key for every server; cookies made before keep their hour",
       {},
       0,
       0,
       runRotateKey},
      {"key",
       "add NAME [--rate N/min] [--quota BYTES/day] [--admin] | list | revoke NAME",
       "API keys for creating: add prints a new key once; list; revoke refuses it at once",
       {"--rate=", "--quota=", "--admin"},
       1,
       2,
       runKey},
  };
  return kCommands;
}

}  // namespace

std::string_view buildVersion() { return VORLANE_VERSION; }

std::vector<CommandDoc> commandDocs() {
  std::vector<CommandDoc> docs;
  for (const Command& c : commands()) docs.push_back({c.name, c.synopsis, c.summary});
  return docs;
}

int runCommand(int argc, char** argv) {
  std::string_view name = argv[1];
  if (name == "-h" || name == "help") name = "--help";
  const auto& all = commands();
  auto cmd = std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
  if (cmd == all.end())
    return usageError(nullptr, fmt::format("unknown command {}", printable(name)));

  Args args;
  bool onlyPositional = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!onlyPositional && a == "--") {
      onlyPositional = true;
    } else if (!onlyPositional && a.size() > 1 && a.front() == '-') {
      const std::string_view name = a.substr(0, a.find('='));
      const bool takesValue = std::any_of(cmd->flags.begin(), cmd->flags.end(), [&](auto f) {
        return f.size() == name.size() + 1 && f.starts_with(name) && f.back() == '=';
      });
      if (takesValue) {
        if (name.size() < a.size()) {
          args.values.emplace_back(name, a.substr(name.size() + 1));
        } else if (i + 1 < argc) {
          args.values.emplace_back(name, argv[++i]);
        } else {
          return usageError(&*cmd, fmt::format("{} needs a value", printable(name)));
        }
        continue;
      }
      if (std::find(cmd->flags.begin(), cmd->flags.end(), a) == cmd->flags.end()) {
        return usageError(&*cmd, fmt::format("unknown option {}", printable(a)));
      }
      args.flags.push_back(a);
    } else {
      args.positional.push_back(a);
    }
  }
  if (args.positional.size() < cmd->minArgs) return usageError(&*cmd, "missing argument");
  if (args.positional.size() > cmd->maxArgs) return usageError(&*cmd, "too many arguments");
  const Config cfg = loadConfig();
  // The file commands work on the SQLite file itself; a PostgreSQL database has the server's own
  // tools for the same work (pg_dump, amcheck).
  if (Store::isPostgresUrl(cfg.DBPath) && (cmd->name == "backup" || cmd->name == "check")) {
    return failed(*cmd,
                  "works on a SQLite file; VORLANE_DB names a PostgreSQL database: use "
                  "PostgreSQL's tools (pg_dump, psql) instead");
  }
  int status = cmd->run(*cmd, args, cfg);
  std::fflush(stdout);
  return status;
}

}  // namespace vorlane
