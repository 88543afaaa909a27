/* The ceiling of the service's durable writes: the same statements as a paste creation and as a
 * raw read, each in its own transaction, in a tight single-threaded loop, with the same journal
 * mode (WAL) and synchronisation (FULL) on the same disk. What the server does per request on
 * top of this (HTTP, JSON, ids, tokens) only costs; grouping commits is what can win.
 *
 *   sqlite_ceiling insert DB SECONDS   one INSERT of a 1 KiB paste per transaction
 *   sqlite_ceiling insert100 DB SECONDS  the same INSERTs, 100 per transaction: the ceiling of
 *                                      group commit on this disk
 *   sqlite_ceiling insert100seq DB SECONDS  the same, with ids in key order: for comparison
 *                                      only, since the service's ids are random (see makeId)
 *   sqlite_ceiling read DB SECONDS     SELECT the paste, then UPDATE its view count, each in its
 *                                      own transaction
 *
 * Prints {"mode":..., "ops":N, "seconds":S, "rate":R}, where one op is one INSERT, or one
 * SELECT plus one UPDATE.
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS pastes ("
    "  id TEXT PRIMARY KEY, custom_slug TEXT UNIQUE, content TEXT NOT NULL,"
    "  content_type TEXT NOT NULL DEFAULT 'text/plain', language TEXT, title TEXT,"
    "  password_hash TEXT, expires_at INTEGER, burn_after_read INTEGER DEFAULT 0,"
    "  visibility TEXT NOT NULL DEFAULT 'public', can_id TEXT, created_at INTEGER NOT NULL,"
    "  deleted_at INTEGER, view_count INTEGER NOT NULL DEFAULT 0, deletion_token TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_pastes_visibility_created ON pastes(visibility, created_at "
    "DESC);"
    "CREATE INDEX IF NOT EXISTS idx_pastes_expires ON pastes(expires_at) WHERE expires_at IS NOT "
    "NULL;"
    "CREATE INDEX IF NOT EXISTS idx_pastes_deleted ON pastes(deleted_at) WHERE deleted_at IS NOT "
    "NULL;"
    "CREATE TABLE IF NOT EXISTS paste_cans (id TEXT PRIMARY KEY, title TEXT, description TEXT,"
    "  visibility TEXT NOT NULL DEFAULT 'public', password_hash TEXT, created_at INTEGER NOT NULL,"
    "  deleted_at INTEGER, expires_at INTEGER);"
    /* The server's own two indexes beside the three above. */
    "CREATE INDEX IF NOT EXISTS idx_pastes_can ON pastes(can_id) WHERE can_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_pastes_listed ON pastes(created_at DESC, expires_at) "
    "WHERE visibility='public' AND deleted_at IS NULL AND can_id IS NULL;";

static const char *kInsert =
    "INSERT INTO pastes (id, custom_slug, content, content_type, language, title, password_hash, "
    "expires_at, burn_after_read, visibility, created_at, deletion_token) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
static const char *kSelect =
    "SELECT p.id, p.custom_slug, p.content, p.content_type, p.language, p.title, "
    "COALESCE(p.password_hash, c.password_hash), p.expires_at, p.burn_after_read, p.visibility, "
    "p.can_id, p.created_at, p.deleted_at, p.view_count, p.deletion_token "
    "FROM pastes p LEFT JOIN paste_cans c ON p.can_id IS NOT NULL AND c.id = p.can_id "
    "WHERE (p.id = ? OR p.custom_slug = ?) AND p.deleted_at IS NULL LIMIT 1";
static const char *kUpdate = "UPDATE pastes SET view_count = view_count + 1 WHERE id = ?";

static void check(sqlite3 *db, int rc, int want, const char *what) {
  if (rc != want) {
    fprintf(stderr, "sqlite_ceiling: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Whether ids follow the counter in key order rather than spread as the service's do. */
static int sequentialIds = 0;

/* A 6-character id over the service's alphabet, from a counter, so ids never collide. The
 * service draws its ids at random, so each INSERT lands on a random leaf of the id index, and a
 * commit of 100 writes some 100 index pages to the log instead of one: the counter is spread over
 * the whole id space (multiplied by a number prime to 31^6, a bijection) unless sequentialIds. On
 * this machine's disk the ordered form committed 1.4 to 1.8 times as many rows a second (48,587
 * against 27,643 and 42,099 against 30,280 rows/s, beside other work). */
static void makeId(long n, char out[7]) {
  static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
  static const unsigned long long kIds = 887503681ULL; /* 31^6 */
  unsigned long long k =
      sequentialIds ? (unsigned long long)n % kIds : ((unsigned long long)n * 2654435761ULL) % kIds;
  for (int i = 5; i >= 0; --i) {
    out[i] = kAlphabet[k % 31];
    k /= 31;
  }
  out[6] = 0;
}

static void insertOne(sqlite3 *db, sqlite3_stmt *st, long n, const char *content) {
  char id[7];
  makeId(n, id);
  sqlite3_bind_text(st, 1, id, 6, SQLITE_TRANSIENT);
  sqlite3_bind_null(st, 2);
  sqlite3_bind_text(st, 3, content, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, "text/plain", -1, SQLITE_STATIC);
  sqlite3_bind_null(st, 5);
  sqlite3_bind_null(st, 6);
  sqlite3_bind_null(st, 7);
  sqlite3_bind_null(st, 8);
  sqlite3_bind_int64(st, 9, 0);
  sqlite3_bind_text(st, 10, "public", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 11, (sqlite3_int64)time(NULL));
  sqlite3_bind_text(st, 12, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", -1,
                    SQLITE_STATIC);
  check(db, sqlite3_step(st), SQLITE_DONE, "insert");
  sqlite3_reset(st);
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "insert") != 0 && strcmp(argv[1], "insert100") != 0 &&
                    strcmp(argv[1], "insert100seq") != 0 && strcmp(argv[1], "read") != 0)) {
    fprintf(stderr, "usage: sqlite_ceiling insert|insert100|insert100seq|read DB SECONDS\n");
    return 2;
  }
  const int readMode = strcmp(argv[1], "read") == 0;
  sequentialIds = strcmp(argv[1], "insert100seq") == 0;
  const int perTransaction = strncmp(argv[1], "insert100", 9) == 0 ? 100 : 1;
  const double seconds = atof(argv[3]);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3 *db;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) {
    fprintf(stderr, "sqlite_ceiling: cannot open %s\n", argv[2]);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  check(db, sqlite3_exec(db, kSchema, NULL, NULL, NULL), SQLITE_OK, "schema");

  char content[1025];
  for (int i = 0; i < 1024; ++i) content[i] = (char)('a' + i % 26);
  content[1024] = 0;

  sqlite3_stmt *ins, *sel, *upd;
  check(db, sqlite3_prepare_v2(db, kInsert, -1, &ins, NULL), SQLITE_OK, "prepare insert");
  check(db, sqlite3_prepare_v2(db, kSelect, -1, &sel, NULL), SQLITE_OK, "prepare select");
  check(db, sqlite3_prepare_v2(db, kUpdate, -1, &upd, NULL), SQLITE_OK, "prepare update");

  /* Ids continue after any rows a previous run left. */
  long n = 0;
  {
    sqlite3_stmt *count;
    check(db, sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pastes", -1, &count, NULL), SQLITE_OK,
          "prepare count");
    check(db, sqlite3_step(count), SQLITE_ROW, "count");
    n = (long)sqlite3_column_int64(count, 0) + 1;
    sqlite3_finalize(count);
  }
  char readId[7];
  if (readMode) {
    makeId(n, readId);
    insertOne(db, ins, n++, content);
  }

  long ops = 0;
  const double start = now();
  double t = start;
  while (t - start < seconds) {
    if (perTransaction > 1) {
      check(db, sqlite3_exec(db, "BEGIN", NULL, NULL, NULL), SQLITE_OK, "begin");
      for (int k = 0; k < perTransaction; ++k, ++ops) insertOne(db, ins, n++, content);
      check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), SQLITE_OK, "commit");
      t = now();
      continue;
    }
    for (int k = 0; k < 16; ++k, ++ops) {
      if (!readMode) {
        insertOne(db, ins, n++, content);
        continue;
      }
      sqlite3_bind_text(sel, 1, readId, 6, SQLITE_STATIC);
      sqlite3_bind_text(sel, 2, readId, 6, SQLITE_STATIC);
      check(db, sqlite3_step(sel), SQLITE_ROW, "select");
      /* Touch the content as a server copying it out would. */
      if (sqlite3_column_bytes(sel, 2) != 1024) exit(1);
      sqlite3_reset(sel);
      sqlite3_bind_text(upd, 1, readId, 6, SQLITE_STATIC);
      check(db, sqlite3_step(upd), SQLITE_DONE, "update");
      sqlite3_reset(upd);
    }
    t = now();
  }
  const double elapsed = now() - start;
  printf("{\"mode\":\"%s\",\"ops\":%ld,\"seconds\":%.3f,\"rate\":%.1f}\n", argv[1], ops, elapsed,
         (double)ops / elapsed);
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return 0;
}
