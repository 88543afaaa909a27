// The SQL that both engines run alike, written once with `?` placeholders: SQLite binds them by
// position, and the PostgreSQL layer numbers them $1, $2, ... in order when it prepares a
// statement (so a value used twice is bound twice on both). Statements whose text must differ
// (the engines' own row numbers, upserts, types) stay with their engine.
//
// Included by the engines' sources only. Constants, and statements built once from the column
// table; nothing to synchronise. Each is one object, so its address, by which the SQLite layer
// caches prepared statements, is the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "storage/columns.h"

namespace vorlane::sql {

inline constexpr const char* kSlugInPastes =
    "SELECT COUNT(*) FROM pastes WHERE custom_slug = ? OR id = ?";
inline constexpr const char* kSlugInCans = "SELECT COUNT(*) FROM paste_cans WHERE id = ?";

// An item of a can has neither a password nor an expiry of its own; it carries its can's, so that
// whatever path serves it asks for the can's password and ends with the can. An item of a deleted
// can is gone with it, and so is one of a can still pending (being written). The columns are
// columns::sharedPasteColumns(true) (the content empty for a head), then the deletion token.
inline const char* getPaste(bool withContent) {
  static const auto kMake = [](std::string_view content) {
    return "SELECT " +
           columns::pasteSelect(true, "p.",
                                {{"content", content},
                                 {"password_hash", "COALESCE(p.password_hash, c.password_hash)"},
                                 {"expires_at", "COALESCE(p.expires_at, c.expires_at)"}}) +
           ", p.deletion_token "
           "FROM pastes p LEFT JOIN paste_cans c ON p.can_id IS NOT NULL AND c.id = p.can_id "
           "WHERE (p.id = ? OR p.custom_slug = ?) AND p.deleted_at IS NULL AND c.deleted_at IS "
           "NULL AND c.pending_at IS NULL";
  };
  static const std::string kWhole = kMake("COALESCE(p.large_content, p.content)");
  static const std::string kHead = kMake("''");
  return (withContent ? kWhole : kHead).c_str();
}
// Where getPaste's deletion token is.
inline int getPasteDeletionToken() {
  return static_cast<int>(columns::sharedPasteColumns(true).size());
}

// The content of the live paste a head was read for: the same id and creation time, so that a
// row deleted and created again under the id meanwhile is not taken for it.
inline constexpr const char* kGetContent =
    "SELECT COALESCE(large_content, content) FROM pastes WHERE id = ? AND created_at = ? AND "
    "deleted_at IS NULL";

inline constexpr const char* kAddViews =
    "UPDATE pastes SET view_count = view_count + ? WHERE id = ?";
// A deleted paste keeps its row (and so its id and custom slug) until the purge, but nothing its
// author wrote: content, title and password hash go at once.
inline constexpr const char* kSoftDelete =
    "UPDATE pastes SET deleted_at=?, content='', large_content=NULL, title=NULL, "
    "password_hash=NULL WHERE id=? AND deleted_at IS NULL";
inline constexpr const char* kHardDelete = "DELETE FROM pastes WHERE id = ?";
// What a deleted row still tells of why it went (Store::goneReason): its expiry (a can item's is
// its can's), its deletion time and its burn flag. Deleted rows are few and indexed by id.
inline constexpr const char* kGonePaste =
    "SELECT COALESCE(p.expires_at, c.expires_at), p.deleted_at, p.burn_after_read FROM pastes p "
    "LEFT JOIN paste_cans c ON c.id = p.can_id "
    "WHERE (p.id = ? OR p.custom_slug = ?) AND p.deleted_at IS NOT NULL LIMIT 1";
// A row removed at once leaves its id and why in gone_rows, so that its dead link's page can say
// so until the purge, which takes these as it takes deleted rows: bound (id, reason, time).
inline constexpr const char* kRecordGone =
    "INSERT INTO gone_rows (id, reason, gone_at) VALUES (?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET reason = excluded.reason, gone_at = excluded.gone_at";
inline constexpr const char* kGoneRow = "SELECT reason FROM gone_rows WHERE id = ?";
inline constexpr const char* kPurgeGone = "DELETE FROM gone_rows WHERE gone_at < ?";
// The reason kRecordGone stores for a removal with the deletion token or the operator's command.
inline constexpr const char* kGoneDeleted = "deleted";
inline constexpr const char* kGoneCan =
    "SELECT expires_at, deleted_at, CAST(0 AS BIGINT) FROM paste_cans WHERE id = ? AND deleted_at "
    "IS NOT NULL";

// The public count (the SQLite engine names its index for it). Listed are the live, unexpired
// public pastes that are not can items, burn after reading or carry a password; every listing
// statement spells this filter out as the listed index's condition does (idx_pastes_listed).
inline constexpr const char* kCountPublic =
    "SELECT COUNT(*) FROM pastes WHERE visibility='public' AND deleted_at IS NULL AND can_id IS "
    "NULL AND burn_after_read = 0 AND password_hash IS NULL AND (expires_at IS NULL OR "
    "expires_at > ?)";

inline constexpr const char* kGetCan =
    "SELECT id, title, visibility, password_hash, created_at, deleted_at, expires_at, "
    "deletion_token FROM paste_cans WHERE id = ? AND deleted_at IS NULL AND pending_at IS NULL";

// A can being written (pending_at set, to the time of its latest step): each step notes its time
// and learns whether the can is still there (a sweep may have taken it for abandoned), and the
// last one makes it visible.
inline constexpr const char* kTouchCan =
    "UPDATE paste_cans SET pending_at = ? WHERE id = ? AND pending_at IS NOT NULL";
inline constexpr const char* kFinishCan =
    "UPDATE paste_cans SET pending_at = NULL WHERE id = ? AND pending_at IS NOT NULL";
// One pending can and its items, after its creation failed.
inline constexpr const char* kDropPendingCanItems =
    "DELETE FROM pastes WHERE can_id = ? AND EXISTS "
    "(SELECT 1 FROM paste_cans WHERE id = ? AND pending_at IS NOT NULL)";
inline constexpr const char* kDropPendingCan =
    "DELETE FROM paste_cans WHERE id = ? AND pending_at IS NOT NULL";
// Every pending can whose latest step came before ?, with its items. Looked for first, with a
// read: most sweeps find none and need no write at all (nor fail on a read-only file).
inline constexpr const char* kAnyStaleCan =
    "SELECT COUNT(*) FROM (SELECT 1 FROM paste_cans WHERE pending_at IS NOT NULL AND "
    "pending_at < ? LIMIT 1) AS stale";
inline constexpr const char* kDropStaleCanItems =
    "DELETE FROM pastes WHERE can_id IN "
    "(SELECT id FROM paste_cans WHERE pending_at IS NOT NULL AND pending_at < ?)";
inline constexpr const char* kDropStaleCans =
    "DELETE FROM paste_cans WHERE pending_at IS NOT NULL AND pending_at < ?";

// Deleting a can with its token: soft, as expiry does (first the can, then its live items), or
// at once, the items and the can; PostgreSQL runs each pair in one transaction (SQLite hides the
// can first and clears its items in steps: sqlite_store_cans.cpp). A pending can is not yet
// anyone's to delete.
inline constexpr const char* kSoftDeleteCan =
    "UPDATE paste_cans SET deleted_at=?, title=NULL, description=NULL, password_hash=NULL "
    "WHERE id=? AND deleted_at IS NULL AND pending_at IS NULL";
inline constexpr const char* kSoftDeleteCanItems =
    "UPDATE pastes SET deleted_at=?, content='', large_content=NULL, title=NULL, "
    "password_hash=NULL WHERE can_id=? AND deleted_at IS NULL";
inline constexpr const char* kHardDeleteCanItems = "DELETE FROM pastes WHERE can_id = ?";
inline constexpr const char* kHardDeleteCan = "DELETE FROM paste_cans WHERE id = ?";

// Expiring is a soft delete: the row stays for the grace period (its id and slug reserved) but
// what the author wrote is cleared at once. A can expires with its items: first the cans, then
// every live item of a deleted can, then the pastes past their own expiry. A pending can is left
// to its writing (or to dropAbandonedCans): clearing items under it would fail its next step.
inline constexpr const char* kExpireCans =
    "UPDATE paste_cans SET deleted_at=?, title=NULL, description=NULL, password_hash=NULL "
    "WHERE expires_at IS NOT NULL AND expires_at < ? AND deleted_at IS NULL "
    "AND pending_at IS NULL";
inline constexpr const char* kExpireCanItems =
    "UPDATE pastes SET deleted_at=?, content='', large_content=NULL, title=NULL, "
    "password_hash=NULL "
    "WHERE can_id IN (SELECT id FROM paste_cans WHERE deleted_at IS NOT NULL) "
    "AND deleted_at IS NULL";
inline constexpr const char* kExpire =
    "UPDATE pastes SET deleted_at=?, content='', large_content=NULL, title=NULL, "
    "password_hash=NULL "
    "WHERE expires_at IS NOT NULL AND expires_at < ? AND deleted_at IS NULL";
inline constexpr const char* kPurge =
    "DELETE FROM pastes WHERE deleted_at IS NOT NULL AND deleted_at < ?";
inline constexpr const char* kPurgeCans =
    "DELETE FROM paste_cans WHERE deleted_at IS NOT NULL AND deleted_at < ?";

inline constexpr const char* kRelease =
    "UPDATE pastes SET custom_slug = NULL WHERE custom_slug IS NOT NULL AND ((expires_at IS NOT "
    "NULL AND expires_at > 0 AND expires_at < ?) OR created_at < ?)";

// A creator's network hash goes once its retention has passed (its partial index finds them).
inline constexpr const char* kClearCreators =
    "UPDATE pastes SET creator_network = NULL WHERE creator_network IS NOT NULL AND created_at < ?";
inline constexpr const char* kClearCanCreators =
    "UPDATE paste_cans SET creator_network = NULL WHERE creator_network IS NOT NULL AND "
    "created_at < ?";

}  // namespace vorlane::sql
