// Copying a whole database from one engine to the other: a SQLite file to a PostgreSQL database
// or back (`vorlane migrate-db`).
//
// Used by the command line only, while no server writes to either database. Every row of
// `pastes` (standalone pastes and can items, deleted ones included) and of `paste_cans` is copied
// with all its columns: ids, slugs, timestamps, deletion-token digests, password hashes, view
// counts and deletion times. Pastes go in the order they were stored, so the target's insertion
// order (which orders a can's items) is the source's. A row whose id is already in the target is
// not copied but compared, so an interrupted copy is resumed by running it again. Batches of rows
// are committed one at a time. Nothing is shared between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane {

// Rows of the source, by what became of them; copied and found together are every row of the
// source, each now in the target with the source's values.
struct MigrationCounts {
  int64_t pastesCopied = 0;  // pastes and can items
  int64_t pastesFound = 0;   // already in the target, and equal (view counts aside)
  int64_t cansCopied = 0;
  int64_t cansFound = 0;
};

// Copies `source` into `target`, each a SQLite file path or a postgres:// URL (the target's schema
// is created when missing; a missing SQLite source is refused rather than created). A row of the
// target with the id of a source row but other values (view counts aside, which a server may have
// counted since) fails the copy with kInvalid naming the row; the rows committed before stay.
// Failure: kInvalid for that or for a missing source or the same database on both sides (one
// URL, or two paths of one file by device and inode: a symbolic or hard link too), else the
// engine's error.
std::expected<MigrationCounts, Error> migrateDatabase(const std::string& source,
                                                      const std::string& target);

}  // namespace vorlane
