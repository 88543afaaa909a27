// Operator work on the database file outside the HTTP API: the online backup, the integrity
// check, and looking at and removing records by hand.
//
// Used by the command line (app/cli), usually against a file that a running server has open at
// the same time. Reads run on a read-only connection the caller opens with openExisting and
// owns alone; writes go through a Store, whose writer and busy timeout order them with the
// writes of any other process on the file. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"
#include "storage/sqlite_store.h"

namespace vorlane::admin {

// A read-only connection to the existing database at `path`; the file is never created.
// With `requireSchema`, the file must also hold the service's two tables. Failure: kInvalid
// "<path>: no such database file" or "<path>: not a vorlane database", else the engine's error.
std::expected<std::unique_ptr<db::Connection>, Error> openExisting(const std::string& path,
                                                                   bool requireSchema);

struct BackupSummary {
  int64_t pages = 0;
  int64_t pageSize = 0;
  int64_t pastes = 0;  // rows of `pastes` in the copy, can items and deleted rows included
  int64_t cans = 0;
};

// Copies the database `src` (open, read-only) into a new file `dest` with the engine's online
// backup. The copy is the database as it stood when the backup began: one read transaction
// holds that snapshot for the whole copy, so writers of a running server are never blocked
// (the file is in WAL mode) and the copy never restarts however busy they are. It is written
// under a temporary name beside `dest`, synced, and only then put in place, so `dest` never
// holds a partial copy. An existing `dest` is refused unless `overwrite`, in which case it is
// replaced atomically; the database's own files never are. Failure: kInvalid "<dest>: file
// exists" or "<dest>: is the database's own file", else the engine's or the
// system's error; nothing is left behind then.
std::expected<BackupSummary, Error> backup(db::Connection& src, const std::string& dest,
                                           bool overwrite);

// The engine's integrity check (`quick`: the faster check that skips index contents) over the
// open database: the single line "ok" when it is intact, else the problems it reports. A check
// that cannot finish (a page too damaged to read) ends the list with the engine's error.
std::vector<std::string> integrityCheck(db::Connection& c, bool quick);

// Rows as operators see them (store.h).
using PasteInfo = OperatorPaste;
using CanInfo = OperatorCan;

// The `limit` most recently created rows of `pastes` (standalone pastes and can items, deleted
// and expired ones included), newest first.
std::expected<std::vector<PasteInfo>, Error> listRecent(db::Connection& c, int64_t limit);

// The row whose id, else whose custom slug, is `idOrSlug`, deleted or not; none when no row
// matches.
std::expected<std::optional<PasteInfo>, Error> findPaste(db::Connection& c,
                                                         std::string_view idOrSlug,
                                                         bool withContent);

// The can with id `id` and its items; none when there is no such can.
std::expected<std::optional<CanInfo>, Error> findCan(db::Connection& c, std::string_view id);

// Removes the can `id` and every row of `pastes` that is one of its items, in one write: all or
// nothing. Success: the number of items removed, or none (and nothing changed) when there is no
// such can.
std::expected<std::optional<int64_t>, Error> deleteCan(SqliteStore& store, std::string_view id);

}  // namespace vorlane::admin
