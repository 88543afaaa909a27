// The schema's history: numbered migrations, each written once per engine, that take a database
// from the version it holds to kVersion, and the version an unversioned database of an
// earlier layout holds, judged by its columns.
//
// Pure data and functions without state; each engine runs the migrations inside one transaction
// at start (SQLite under its write lock, PostgreSQL under the migration's advisory lock) and
// stores the version reached in the database (SQLite: `PRAGMA user_version`; PostgreSQL: the
// one row of `schema_version`). A new database gets the layout columns.h makes at once, at
// kVersion; the migrations lead an older one to the same layout, which a test checks.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vorlane::schema {

// The version this binary's statements are written against: the last migration's number.
inline constexpr int kVersion = 11;

// One step of the schema. A migration is never changed once released: a database that ran it
// must be able to rely on what it did. A new column is a new migration at the end.
struct Migration {
  int version;           // the version the database holds after this step
  const char* sqlite;    // one or more statements
  const char* postgres;  // one or more statements
};

// Every migration, in order; the n-th has version n.
std::span<const Migration> migrations();

// The version of a database that stores none, from its columns: 0 when it holds no tables of
// this service (a new or empty file), else the last migration whose columns it has. Index-only
// migrations after that are run again, which their IF NOT EXISTS makes harmless.
int versionFromColumns(
    const std::function<bool(std::string_view table, std::string_view column)>& has);

// The API key tables as a new database gets them, on PostgreSQL or SQLite (the statements of
// their migration, which no later migration has changed).
std::string_view keyTables(bool postgres);

// The start-up refusal of a database written by a newer binary.
std::string tooNewMessage(int found);

}  // namespace vorlane::schema
