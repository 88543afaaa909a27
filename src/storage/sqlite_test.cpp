// Which engine failures are the engine's own (unavailable) and which are the statement's.
#include "storage/sqlite.h"

#include <gtest/gtest.h>

namespace vorlane::db {
namespace {

// Checks how sqliteError sorts SQLite result codes into kinds and words its messages. The handle
// is null throughout, so the outcome rests on the code alone. Extended codes keep their primary
// code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR.
TEST(SqliteError, KindFollowsThePrimaryResultCode) {
  struct Case {
    int rc;
    Error::Kind kind;
  } cases[] = {
      {SQLITE_FULL, Error::Kind::kUnavailable},
      {SQLITE_READONLY, Error::Kind::kUnavailable},
      {SQLITE_READONLY_DBMOVED, Error::Kind::kUnavailable},
      {SQLITE_IOERR_WRITE, Error::Kind::kUnavailable},
      {SQLITE_IOERR_FSYNC, Error::Kind::kUnavailable},
      {SQLITE_CORRUPT, Error::Kind::kUnavailable},
      {SQLITE_NOTADB, Error::Kind::kUnavailable},
      {SQLITE_BUSY, Error::Kind::kUnavailable},
      {SQLITE_BUSY_SNAPSHOT, Error::Kind::kUnavailable},
      {SQLITE_LOCKED, Error::Kind::kUnavailable},
      {SQLITE_CANTOPEN, Error::Kind::kUnavailable},
      {SQLITE_NOMEM, Error::Kind::kUnavailable},
      {SQLITE_PROTOCOL, Error::Kind::kUnavailable},
      // The request's own doing, or a fault of the schema or the code.
      {SQLITE_CONSTRAINT_UNIQUE, Error::Kind::kDatabase},
      {SQLITE_CONSTRAINT_PRIMARYKEY, Error::Kind::kDatabase},
      {SQLITE_CONSTRAINT_TRIGGER, Error::Kind::kDatabase},
      {SQLITE_TOOBIG, Error::Kind::kDatabase},
      {SQLITE_ERROR, Error::Kind::kDatabase},
      {SQLITE_MISUSE, Error::Kind::kDatabase},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong row; the
    // streamed name and number tell which.
    EXPECT_EQ(sqliteError(nullptr, c.rc).kind, c.kind) << sqlite3_errstr(c.rc) << " " << c.rc;
  }
  // The texts are compared whole, number included, so any change of wording fails here.
  EXPECT_EQ(sqliteError(nullptr, SQLITE_FULL).message, "database or disk is full (13)");
  EXPECT_EQ(sqliteError(nullptr, SQLITE_BUSY).message, "database is locked (5) (SQLITE_BUSY)");
}

}  // namespace
}  // namespace vorlane::db
