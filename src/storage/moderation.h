// Operators' records beside the pastes: the kept key of creators' network hashes, bans of
// creators' networks, the audit trail of operators' actions, and the creator of a paste or can.
//
// Written once for both engines: each statement runs through the engine's own connections (a
// SQLite write as one job of its writer, a read on its pool; a PostgreSQL statement on a pooled
// connection), with every value bound and every column read as text. Nothing here keeps state;
// safe from any thread, as the engines are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vorlane::moderation {

// The name of the setting that keeps the key of creators' network hashes.
inline constexpr std::string_view kCreatorKeySetting = "creator_network_key";

// The setting `name`, storing `fresh` first when there is none: kept in the database on either
// engine, so every process and every restart read the same value.
std::expected<std::string, Error> keptSetting(Store& store, std::string_view name,
                                              std::string_view fresh);

// A ban of the creators of one network, by the network's keyed hash.
struct Ban {
  std::string Network;  // the hash
  std::string Label;    // what the operator named: the network, or the paste it came from
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;  // none: until unbanned
};

// Stores `ban`, replacing a ban of the same network.
std::expected<void, Error> addBan(Store& store, const Ban& ban);
// Removes the bans whose hash or label is `networkOrLabel`; the number removed.
std::expected<int64_t, Error> removeBan(Store& store, std::string_view networkOrLabel);
// The bans in force at `now`, newest first.
std::expected<std::vector<Ban>, Error> bans(Store& store, int64_t now);

// The stored creator's network hash of the paste whose id or custom slug is `idOrSlug`, else of
// the can with that id: none when there is no such row or its hash was cleared (or never kept).
std::expected<std::optional<std::string>, Error> creatorOf(Store& store, std::string_view idOrSlug);

// One operator's action, as the audit trail keeps it.
struct AuditEntry {
  int64_t At = 0;
  std::string Who;     // the operator: the command line's user name, else "cli"
  std::string Action;  // "ban", "unban", ...
  std::string Target;  // what it acted on
  std::string Detail;  // anything else it was given
};
std::expected<void, Error> audit(Store& store, const AuditEntry& entry);
// The `limit` newest entries, newest first.
std::expected<std::vector<AuditEntry>, Error> auditTrail(Store& store, int64_t limit);

// A name (a paste's id or custom slug, a can's id, an item's id) whose every read answers the
// operator's notice instead: 451 when `Legal`, else 410.
struct Takedown {
  std::string Name;
  bool Legal = false;
  std::string Notice;
  int64_t At = 0;
};
// Every name taken down.
std::expected<std::vector<Takedown>, Error> takedowns(Store& store);
// Takes down the paste, else the can, whose id or custom slug is `idOrSlug`: first its names are
// recorded (so every process refuses them within a second), then the content, title and
// password of the paste (of every item, for a can) are cleared and their digests (sha256:HEX of
// each content) returned. The rows stay. Running it again is harmless; a failure between the
// steps leaves the names refused and the rest to a second run. None when no such row exists.
std::expected<std::optional<std::vector<std::string>>, Error> takeDown(
    Store& store, std::string_view idOrSlug, bool legal, std::string_view notice, int64_t now);

// The digests of contents refused at create ("sha256:" and 64 hexadecimal digits).
std::expected<std::vector<std::string>, Error> blockedDigests(Store& store);
std::expected<void, Error> blockDigest(Store& store, std::string_view digest,
                                       std::string_view label, int64_t now);
// The number of blocks removed (0 or 1).
std::expected<int64_t, Error> unblockDigest(Store& store, std::string_view digest);

// A reader's report of a paste or can.
struct Report {
  int64_t At = 0;
  std::string Target;                  // the id reported
  std::string Kind;                    // "paste" or "can"
  std::string Reason;                  // one of the short list the endpoint takes
  std::string Note;                    // the reporter's optional text
  std::optional<std::string> Network;  // the keyed hash of the reporter's network
  int64_t Count = 0;  // reports of the same target in all, this one included (reports only)
};
std::expected<void, Error> addReport(Store& store, const Report& report);
// The `limit` newest reports, newest first, each with the count of its target's reports.
std::expected<std::vector<Report>, Error> reports(Store& store, int64_t limit);

// "sha256:" and the SHA-256 of `content` in hexadecimal.
std::string contentDigest(std::string_view content);

}  // namespace vorlane::moderation
