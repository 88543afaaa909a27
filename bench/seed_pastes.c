/* Fills a service database with COUNT pastes for the benchmark's scale series, in one
 * transaction through one prepared INSERT: a million rows in seconds, where creating them through
 * the API would take minutes.
 *
 *   seed_pastes DB COUNT SAMPLE_FILE SAMPLES
 *
 * DB must already hold the service's schema (the benchmark starts the server on the empty file
 * once and stops it), so the tables and indexes are always the service's own. The secondary
 * indexes of the pastes table are read from the schema, dropped during the load and created again
 * from the same text after it: building an index once over sorted keys is several times faster
 * than keeping it up to date row by row.
 *
 * The rows look like the service's: 6-character ids over its alphabet (unique: a bijection of the
 * row number, scattered over the key space as random ids are), creation times spread over the
 * past year in row order, content of 200 B to 4 KiB (log-uniform, so most are small), 80% public
 * and 20% unlisted, some with a title, a language, a custom slug or a future expiry, and rows
 * the listing must skip: 5% deleted and 5% expired, both already as the sweeper leaves them
 * (content cleared, deleted within its grace period, so that it purges nothing while the
 * benchmark runs), plus 0.2% expired within the last hour and not yet swept. Custom slugs are
 * only on rows younger than their 30-day lease, so the sweeper releases none either. The same
 * COUNT always gives the same rows, up to the clock.
 *
 * SAMPLE_FILE receives the ids of up to SAMPLES live rows spread evenly over the table (neither
 * deleted nor expiring within a day), one a line, for the read loads to pick from. Prints
 * {"rows":N, "public_live":P, "samples":S, "seconds":T}.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, strdup */
#include <math.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define kDay 86400LL

static const char kAlphabet[] = "23456789abcdefghjkmnpqrstuvwxyz";
/* 31^6: the number of 6-character ids. */
static const uint64_t kIdSpace = 887503681ULL;
/* Not a multiple of 31, so n -> n * kIdStride + kIdOffset (mod 31^6) is a bijection. */
static const uint64_t kIdStride = 536870909ULL;
static const uint64_t kIdOffset = 123456789ULL;

static const char *kInsert =
    "INSERT INTO pastes (id, custom_slug, content, content_type, language, title, expires_at, "
    "burn_after_read, visibility, created_at, deleted_at, view_count, deletion_token) "
    "VALUES (?, ?, ?, 'text/plain', ?, ?, ?, 0, ?, ?, ?, ?, ?)";

static const char *kLanguages[] = {"go", "python", "javascript", "rust",
                                   "c",  "shell",  "json",       "text"};
static const char *kTitles[] = {"build log", "config", "snippet", "stack trace",
                                "notes",     "query",  "patch",   "output"};
static const char *kLines[] = {
    "The quick brown fox jumps over the lazy dog while the build finishes.\n",
    "func handle(w http.ResponseWriter, r *http.Request) { fmt.Fprintln(w, r.URL.Path) }\n",
    "def parse(line):\n    key, _, value = line.partition('=')\n    return key.strip(), value\n",
    "2026-12-20T10:15:32Z INFO request served status=200 duration=1.2ms path=/api/items\n",
    "SELECT id, name FROM users WHERE created_at > now() - interval '1 day' ORDER BY id;\n",
    "    at com.example.service.Handler.process(Handler.java:118)\n",
    "{\"name\": \"example\", \"version\": \"1.4.2\", \"dependencies\": {\"left-pad\": \"^1.3\"}}\n",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n",
};

static void check(sqlite3 *db, int rc, int want, const char *what) {
  if (rc != want) {
    fprintf(stderr, "seed_pastes: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

static void exec(sqlite3 *db, const char *sql) {
  check(db, sqlite3_exec(db, sql, NULL, NULL, NULL), SQLITE_OK, sql);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* xorshift64*: fast, and seeded alike on every run. */
static uint64_t rngState = 0x9E3779B97F4A7C15ULL;
static uint64_t next64(void) {
  rngState ^= rngState >> 12;
  rngState ^= rngState << 25;
  rngState ^= rngState >> 27;
  return rngState * 2685821657736338717ULL;
}
static double uniform(void) { return (double)(next64() >> 11) / 9007199254740992.0; }
static int64_t between(int64_t lo, int64_t hi) { /* [lo, hi] */
  return hi <= lo ? lo : lo + (int64_t)(next64() % (uint64_t)(hi - lo + 1));
}

static void makeId(uint64_t n, char out[7]) {
  uint64_t v = (n * kIdStride + kIdOffset) % kIdSpace;
  for (int i = 5; i >= 0; --i) {
    out[i] = kAlphabet[v % 31];
    v /= 31;
  }
  out[6] = 0;
}

/* The secondary indexes of the pastes table, as the schema states them. */
typedef struct {
  char *name, *sql;
} Index;

static int readIndexes(sqlite3 *db, Index *out, int cap) {
  sqlite3_stmt *st;
  check(db,
        sqlite3_prepare_v2(db,
                           "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                           "tbl_name = 'pastes' AND sql IS NOT NULL",
                           -1, &st, NULL),
        SQLITE_OK, "read indexes");
  int n = 0;
  while (sqlite3_step(st) == SQLITE_ROW && n < cap) {
    out[n].name = strdup((const char *)sqlite3_column_text(st, 0));
    out[n].sql = strdup((const char *)sqlite3_column_text(st, 1));
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: seed_pastes DB COUNT SAMPLE_FILE SAMPLES\n");
    return 2;
  }
  const long count = atol(argv[2]);
  const long samples = atol(argv[4]);
  if (count < 1 || samples < 0) {
    fprintf(stderr, "seed_pastes: COUNT must be positive and SAMPLES not negative\n");
    return 2;
  }
  const double start = now();
  sqlite3 *db;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    fprintf(stderr, "seed_pastes: cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  FILE *sampleOut = fopen(argv[3], "w");
  if (!sampleOut) {
    fprintf(stderr, "seed_pastes: cannot write %s\n", argv[3]);
    return 1;
  }
  /* No journal and no syncs: a failed seed is thrown away, not recovered. The service puts the
   * file back into WAL mode when it opens it. */
  exec(db,
       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
       "PRAGMA temp_store=MEMORY");
  Index indexes[16];
  const int nIndexes = readIndexes(db, indexes, 16);
  for (int i = 0; i < nIndexes; ++i) {
    char sql[256];
    snprintf(sql, sizeof sql, "DROP INDEX \"%s\"", indexes[i].name);
    exec(db, sql);
  }

  /* Content is a window into one long text of mixed prose, code and logs, bound without a copy. */
  enum { kPool = 64 * 1024, kMinSize = 200, kMaxSize = 4096 };
  static char pool[kPool + kMaxSize + 1];
  {
    size_t at = 0;
    for (unsigned k = 0; at < sizeof pool - 1; ++k) {
      const char *l = kLines[(k * 7 + k / 8) % (sizeof kLines / sizeof *kLines)];
      size_t n = strlen(l);
      if (at + n > sizeof pool - 1) n = sizeof pool - 1 - at;
      memcpy(pool + at, l, n);
      at += n;
    }
    pool[sizeof pool - 1] = 0;
  }

  sqlite3_stmt *ins;
  check(db, sqlite3_prepare_v2(db, kInsert, -1, &ins, NULL), SQLITE_OK, "prepare insert");
  exec(db, "BEGIN");
  const int64_t t = (int64_t)time(NULL);
  const int64_t first = t - 365 * kDay;
  long publicLive = 0, sampled = 0;
  for (long n = 0; n < count; ++n) {
    char id[7], slug[32], token[65], title[48];
    makeId((uint64_t)n, id);
    /* In row order, as the service writes them, with a little jitter. */
    const int64_t created =
        first + (int64_t)((double)n / (double)count * (double)(365 * kDay)) + between(0, 59);
    const double kind = uniform();
    const int deleted = kind < 0.05;
    const int expired = !deleted && kind < 0.10;
    const int unswept = !deleted && !expired && kind < 0.102;
    const int expiring = !deleted && !expired && !unswept && kind < 0.20;
    const int isPublic = uniform() < 0.8;
    const int64_t recent = created > t - 6 * kDay ? created : t - 6 * kDay;

    sqlite3_bind_text(ins, 1, id, 6, SQLITE_TRANSIENT);
    if (created > t - 29 * kDay && uniform() < 0.01) {
      snprintf(slug, sizeof slug, "seed-%ld", n);
      sqlite3_bind_text(ins, 2, slug, -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 2);
    }
    const int gone = deleted || expired;
    if (gone) {
      sqlite3_bind_text(ins, 3, "", 0, SQLITE_STATIC);
    } else {
      const int size = (int)(kMinSize * pow((double)kMaxSize / kMinSize, uniform()));
      sqlite3_bind_text(ins, 3, pool + between(0, kPool - 1), size, SQLITE_STATIC);
    }
    if (uniform() < 0.6) {
      sqlite3_bind_text(ins, 4, kLanguages[next64() % 8], -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(ins, 4);
    }
    if (!gone && uniform() < 0.5) {
      snprintf(title, sizeof title, "%s %ld", kTitles[next64() % 8], n);
      sqlite3_bind_text(ins, 5, title, -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 5);
    }
    int64_t expiresAt = 0, deletedAt = 0;
    if (expired) {
      expiresAt = deletedAt = between(recent, t - 3600);
    } else if (unswept) {
      expiresAt = between(created > t - 3600 ? created : t - 3600, t - 1);
    } else if (expiring) {
      expiresAt = t + between(kDay, 30 * kDay);
    } else if (deleted) {
      deletedAt = between(recent, t);
    }
    if (expiresAt) {
      sqlite3_bind_int64(ins, 6, expiresAt);
    } else {
      sqlite3_bind_null(ins, 6);
    }
    sqlite3_bind_text(ins, 7, isPublic ? "public" : "unlisted", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 8, created);
    if (deletedAt) {
      sqlite3_bind_int64(ins, 9, deletedAt);
    } else {
      sqlite3_bind_null(ins, 9);
    }
    /* Most pastes are seldom read, a few often. */
    sqlite3_bind_int64(ins, 10, (int64_t)(pow(uniform(), 4) * 5000));
    for (int k = 0; k < 64; k += 16)
      snprintf(token + k, 17, "%016llx", (unsigned long long)next64());
    sqlite3_bind_text(ins, 11, token, 64, SQLITE_TRANSIENT);
    check(db, sqlite3_step(ins), SQLITE_DONE, "insert");
    sqlite3_reset(ins);

    const int live = !gone && !unswept;
    if (live && isPublic) ++publicLive;
    /* The next readable row whenever the samples fall behind an even spread over the rows. */
    if (live && !expiring && sampled < samples && (double)sampled * count <= (double)n * samples) {
      fprintf(sampleOut, "%s\n", id);
      ++sampled;
    }
  }
  sqlite3_finalize(ins);
  for (int i = 0; i < nIndexes; ++i) {
    exec(db, indexes[i].sql);
    free(indexes[i].name);
    free(indexes[i].sql);
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA journal_mode=WAL");
  sqlite3_close(db);
  fclose(sampleOut);
  printf("{\"rows\":%ld,\"public_live\":%ld,\"samples\":%ld,\"seconds\":%.3f}\n", count, publicLive,
         sampled, now() - start);
  return 0;
}
