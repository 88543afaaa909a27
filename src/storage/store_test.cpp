#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "storage/deletion_token.h"
#include "storage/password.h"
#include "storage/postgres.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"
#include "text/duration.h"

namespace vorlane {
namespace {

enum class Engine { kSqlite, kPostgres };

// A store on a fresh database with a clock the test moves: a file in a temporary directory, or a
// database of its own on the PostgreSQL server that VORLANE_TEST_PG names (tests on PostgreSQL
// are skipped when it is unset; `make test` sets it).
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlane-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (GetParam() == Engine::kPostgres) {
      const char* base = std::getenv("VORLANE_TEST_PG");
      if (base == nullptr || *base == '\0') GTEST_SKIP() << "VORLANE_TEST_PG is not set";
      auto admin = pg::Connection::open(base);
      ASSERT_TRUE(admin) << admin.error().message;
      static std::atomic<int> serial{0};
      db_ = fmt::format("vt_{}_{}", getpid(), serial++);
      ASSERT_TRUE((*admin)->runOnce("DROP DATABASE IF EXISTS " + db_));
      auto made = (*admin)->runOnce("CREATE DATABASE " + db_);
      ASSERT_TRUE(made) << made.error().message;
      url_ = fmt::format("{}{}dbname={}", base, std::strchr(base, '?') ? "&" : "?", db_);
      baseUrl_ = base;
      auto s = PostgresStore::open(url_, clock_);
      ASSERT_TRUE(s) << s.error().message;
      store_ = std::move(*s);
    } else {
      auto s = SqliteStore::open(dir_ + "/t.db");
      ASSERT_TRUE(s) << s.error().message;
      store_ = std::move(*s);
    }
    store_->setClock(clock_);
  }
  void TearDown() override {
    store_.reset();
    if (!db_.empty()) {
      if (auto admin = pg::Connection::open(baseUrl_)) {
        (void)(*admin)->runOnce("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      }
    }
    std::filesystem::remove_all(dir_);
  }

  bool onPostgres() const { return GetParam() == Engine::kPostgres; }
  // The SQLite engine, for tests of what only it has (its writer's jobs, its file).
  SqliteStore& sqlite() { return static_cast<SqliteStore&>(*store_); }

  Paste paste(std::string content = "hello") {
    Paste p;
    p.Content = std::move(content);
    return p;
  }

  // Runs SQL on a separate connection, for arranging rows the API cannot make.
  void exec(const std::string& sql) {
    if (onPostgres()) {
      auto c = pg::Connection::open(url_);
      ASSERT_TRUE(c) << c.error().message;
      auto r = (*c)->runOnce(sql);
      EXPECT_TRUE(r) << sql << ": " << r.error().message;
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/t.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The single integer a query on a separate connection gives.
  int64_t count(const std::string& sql) {
    if (onPostgres()) {
      auto c = pg::Connection::open(url_);
      if (!c) return -1;
      auto r = (*c)->runOnce(sql);
      EXPECT_TRUE(r) << sql;
      return r && r->rows() == 1 ? r->int64(0, 0) : -1;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/t.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  NewCan newCan(std::string visibility) {
    NewCan c;
    c.Visibility = std::move(visibility);
    c.CreatedAt = now();
    return c;
  }

  // Ids from a fixed list per length, the last one repeated once the list is used up.
  void scriptIds(std::vector<std::string> cans, std::vector<std::string> items) {
    store_->setIdSource([cans = std::move(cans), items = std::move(items), nc = size_t{0},
                         ni = size_t{0}](size_t n) mutable {
      auto& list = n == 8 ? cans : items;
      auto& next = n == 8 ? nc : ni;
      return list[std::min(next++, list.size() - 1)];
    });
  }

  std::string dir_;
  std::string db_, url_, baseUrl_;  // PostgreSQL only
  // The current second of the fake clock.
  int64_t now() const { return clock_.unixSeconds(); }

  // Stores `p` as the creation checks above storage would pass it (service/creation_checks, whose
  // own tests cover their refusals): stamped now, its expiry and password made, its visibility
  // and type defaulted. The store checks nothing itself.
  std::expected<Paste, Error> create(Paste p) {
    PreparedPaste row;
    row.CreatedAt = now();
    if (p.ExpiresIn && !p.ExpiresIn->empty()) {
      row.ExpiresAt = now() + text::parseDuration(*p.ExpiresIn).value() / 1'000'000'000;
    }
    if (p.Password && !p.Password->empty()) row.PasswordHash = hashPassword(*p.Password).value();
    if (p.CustomSlug && !p.CustomSlug->empty()) row.CustomSlug = p.CustomSlug;
    row.Visibility = p.Visibility == "unlisted" ? "unlisted" : "public";
    row.ContentType = p.ContentType.empty() ? "text/plain" : p.ContentType;
    return store_->CreatePaste(std::move(p), std::move(row));
  }

  FakeClock clock_{1'700'000'000};
  std::unique_ptr<Store> store_;
};

// For tests of what only the SQLite engine has.
#define SQLITE_ONLY() \
  if (onPostgres()) GTEST_SKIP() << "SQLite engine only"

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           return i.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(StoreTest, OpenFailuresNameTheFileAndTheReason) {
  SQLITE_ONLY();
  std::filesystem::create_directory(dir_ + "/sub.db");
  {
    std::FILE* f = std::fopen((dir_ + "/garbage.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(4096, 'g').c_str(), f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/missing/t.db",
       dir_ + "/missing/t.db: unable to open database file (14): directory does not exist"},
      {dir_ + "/sub.db", dir_ + "/sub.db: unable to open database file (14): is a directory"},
      {dir_ + "/garbage.db", dir_ + "/garbage.db: file is not a database (26)"},
  };
  for (const Case& c : cases) {
    auto s = SqliteStore::open(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().kind, Error::Kind::kUnavailable) << c.path;
  }
  if (geteuid() == 0) return;  // permissions do not bind root
  const std::string locked = dir_ + "/locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto s = SqliteStore::open(locked + "/t.db");
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            locked + "/t.db: unable to open database file (14): directory not writable");
}

TEST_P(StoreTest, StoredDefaultsAndOptionalColumns) {
  Paste p = paste();
  p.Language = "";
  auto r = create(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ContentType, "");  // the record keeps what was sent
  EXPECT_EQ(r->Visibility, "public");
  auto row = store_->GetPaste(r->ID);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->ContentType, "text/plain");
  EXPECT_EQ((*row)->Language, std::optional<std::string>(""));
  EXPECT_FALSE((*row)->Title);
  EXPECT_EQ((*row)->Visibility, "public");
  EXPECT_EQ((*row)->ViewCount, 0);
}

TEST_P(StoreTest, DeletionTokenIsStoredOnlyAsDigest) {
  auto r = create(paste());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DeletionToken.size(), 32u);
  auto row = store_->GetPaste(r->ID);
  ASSERT_TRUE(row && *row && (*row)->DeletionToken);
  const std::string& stored = *(*row)->DeletionToken;
  EXPECT_EQ(stored.find(r->DeletionToken), std::string::npos);
  EXPECT_TRUE(stored.starts_with(kDeletionTokenDigestPrefix));
  EXPECT_TRUE(deletionTokenEqual(stored, r->DeletionToken));
}

TEST_P(StoreTest, CollidingGeneratedIdIsDrawnAgain) {
  std::vector<std::string> ids = {"aaaaaa", "aaaaaa", "aaaaaa", "bbbbbb"};
  size_t next = 0;
  store_->setIdSource([&](size_t) { return ids[std::min(next++, ids.size() - 1)]; });
  auto first = create(paste());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "aaaaaa");
  auto second = create(paste());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->ID, "bbbbbb");
}

TEST_P(StoreTest, CustomSlugTakenBetweenCheckAndInsertFailsWithTheEngineText) {
  // A trigger plays the other request that takes the slug after the check.
  if (onPostgres()) {
    exec(
        "CREATE FUNCTION race() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
        "NEW.custom_slug = 'race' AND NEW.id <> 'zzzzzz' THEN INSERT INTO pastes (id, "
        "custom_slug, content, created_at) VALUES ('zzzzzz', 'race', 'x', 1); END IF; RETURN "
        "NEW; END $$");
    exec("CREATE TRIGGER race BEFORE INSERT ON pastes FOR EACH ROW EXECUTE FUNCTION race()");
  } else {
    exec(
        "CREATE TRIGGER race BEFORE INSERT ON pastes WHEN NEW.custom_slug = 'race' AND NEW.id <> "
        "'zzzzzz' BEGIN INSERT INTO pastes (id, custom_slug, content, created_at) VALUES "
        "('zzzzzz', 'race', 'x', 1); END");
  }
  Paste p = paste();
  p.CustomSlug = "race";
  auto r = create(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::kDatabase);
  EXPECT_EQ(r.error().message,
            onPostgres()
                ? "duplicate key value violates unique constraint "
                  "\"pastes_custom_slug_key\" (SQLSTATE 23505)"
                : "constraint failed: UNIQUE constraint failed: pastes.custom_slug (2067)");
}

TEST_P(StoreTest, SlugTakenCountsEveryRowAndCans) {
  auto a = create(paste());
  Paste withSlug = paste();
  withSlug.CustomSlug = "mine";
  auto b = create(withSlug);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->SoftDelete(b->ID));
  exec(
      "INSERT INTO paste_cans (id, title, visibility, created_at) VALUES ('can12345', '', "
      "'public', 1)");
  EXPECT_EQ(store_->SlugTaken(a->ID), true);
  EXPECT_EQ(store_->SlugTaken("mine"), true);  // soft-deleted still holds it
  EXPECT_EQ(store_->SlugTaken("can12345"), true);
  EXPECT_EQ(store_->SlugTaken("Mine"), false);  // exact comparison
  EXPECT_EQ(store_->SlugTaken("free"), false);
}

TEST_P(StoreTest, LookupsViewsAndDeletes) {
  Paste p = paste("h\xc3\xa9llo\nw\xc3\xb6rld");
  p.CustomSlug = "slug";
  auto r = create(p);
  ASSERT_TRUE(r);
  for (const std::string& key : {r->ID, std::string("slug")}) {
    auto row = store_->GetPaste(key);
    ASSERT_TRUE(row && *row) << key;
    EXPECT_EQ((*row)->ID, r->ID);
    // Without the content: every other column the same.
    auto head = store_->GetPasteHead(key);
    ASSERT_TRUE(head && *head) << key;
    EXPECT_TRUE((*head)->ContentLeftOut);
    EXPECT_EQ((*head)->Content, "");
    EXPECT_EQ((*head)->DeletionToken, (*row)->DeletionToken);
    EXPECT_EQ((*head)->CreatedAt, (*row)->CreatedAt);
    EXPECT_EQ((*head)->CustomSlug, (*row)->CustomSlug);
    auto content = store_->readContent(**head);
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, p.Content);
  }
  store_->IncrementViews("slug");  // custom slugs are not counted
  store_->IncrementViews(r->ID);
  EXPECT_EQ((*store_->GetPaste(r->ID))->ViewCount, 1);
  auto head = store_->GetPasteHead(r->ID);
  ASSERT_TRUE(head && *head);
  ASSERT_TRUE(store_->SoftDelete(r->ID));
  EXPECT_FALSE(*store_->GetPaste(r->ID));
  EXPECT_FALSE(*store_->GetPasteHead(r->ID));
  // A head read before the deletion finds no content after it.
  auto content = store_->readContent(**head);
  ASSERT_TRUE(content);
  EXPECT_FALSE(*content);
  EXPECT_TRUE(store_->SoftDelete(r->ID));  // again: no error
  EXPECT_TRUE(store_->SoftDelete("nonexistent"));
}

// Only the burn that deletes the row may show its content: a second reader, racing the first,
// learns it came too late.
TEST_P(StoreTest, BurnTellsWhetherThisCallDeletedThePaste) {
  Paste p = paste("once");
  p.BurnAfterRead = true;
  auto r = create(p);
  ASSERT_TRUE(r);
  auto row = store_->GetPaste(r->ID);
  ASSERT_TRUE(row && *row);
  auto first = store_->maybeBurn(**row);
  auto second = store_->maybeBurn(**row);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*store_->GetPaste(r->ID));
  // A row that does not burn is shown and left alone.
  auto kept = create(paste("kept"));
  ASSERT_TRUE(kept);
  auto keptRow = store_->GetPaste(kept->ID);
  auto shown = store_->maybeBurn(**keptRow);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_TRUE(*store_->GetPaste(kept->ID));
}

TEST_P(StoreTest, ChangesByAnotherProcessAreSeenOnceTheSecondOfTheReadEnds) {
  auto r = create(paste("first"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*store_->GetPaste(r->ID));
  ASSERT_TRUE(*store_->GetPaste(r->ID));
  exec("DELETE FROM pastes WHERE id = '" + r->ID + "'");
  clock_.set(now() + 1);
  EXPECT_FALSE(*store_->GetPaste(r->ID));
}

TEST_P(StoreTest, ListedSizesAreCharactersOfTheRowUnderItsId) {
  store_->setIdSource([](size_t) { return std::string("sized1"); });
  ASSERT_TRUE(create(paste("h\xc3\xa9llo")));  // 6 bytes, 5 characters
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).Size, 5);
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).Size, 5);  // counted once, kept
  // The id freed and taken again later by another paste: its own size, not the kept one.
  ASSERT_TRUE(store_->HardDelete("sized1"));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(create(paste("much longer")));
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).Size, 11);
  // A row this store did not create (another process's): its size is read from the database.
  exec("INSERT INTO pastes (id, content, created_at) VALUES ('behind', 'h\xc3\xa9', " +
       std::to_string(now() + 1) + ")");
  clock_.advance(std::chrono::seconds(1));
  auto page = store_->ListPublic(10, 0);
  ASSERT_EQ(page->rows.at(0).ID, "behind");
  EXPECT_EQ(page->rows.at(0).Size, 2);
}

TEST_P(StoreTest, FilesAndTextInOtherEncodingsAreListedInBytes) {
  // Kept at creation: a NUL would end a count of characters, and bytes of another encoding are
  // not UTF-8 characters.
  Paste file = paste(std::string("\x1f\x8b\x08\0\0\xff\xfe", 7));
  file.ContentType = "application/gzip";
  ASSERT_TRUE(create(file));
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).Size, 7);
  clock_.advance(std::chrono::seconds(1));
  Paste latin = paste("na\xefve \x93q\x94");
  latin.ContentType = "text/plain; charset=windows-1252";
  ASSERT_TRUE(create(latin));
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).Size, 9);
  // Read from the database for a row another process stored: "h\xc3\xa9" is 3 bytes, 2
  // characters.
  exec(
      "INSERT INTO pastes (id, content, content_type, created_at) VALUES ('ahead', "
      "'h\xc3\xa9', 'image/png', " +
      std::to_string(now() + 1) + ")");
  clock_.advance(std::chrono::seconds(1));
  auto page = store_->ListPublic(10, 0);
  ASSERT_EQ(page->rows.at(0).ID, "ahead");
  EXPECT_EQ(page->rows.at(0).Size, 3);
}

TEST_P(StoreTest, GeneratedIdWinsOverAnotherPastesCustomSlug) {
  Paste withSlug = paste("slugged");
  withSlug.CustomSlug = "abc234";
  ASSERT_TRUE(create(withSlug));
  store_->setIdSource([](size_t) { return std::string("abc234"); });
  auto byId = create(paste("by id"));
  ASSERT_TRUE(byId);
  auto row = store_->GetPaste("abc234");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Content, "by id");
}

TEST_P(StoreTest, ExpiredRowsAreStillReturned) {
  Paste p = paste();
  p.ExpiresIn = "-1s";
  auto r = create(p);
  ASSERT_TRUE(r);
  auto row = store_->GetPaste(r->ID);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->ExpiresAt, now() - 1);
}

TEST_P(StoreTest, ListPublicLeavesOutWhatIsNotListable) {
  auto visible = create(paste("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  Paste unlisted = paste();
  unlisted.Visibility = "unlisted";
  Paste expiresNow = paste();
  expiresNow.ExpiresIn = "0s";
  Paste later = paste();
  later.ExpiresIn = "1h";
  // Public, yet never listed: a link shared with one reader is not shown to all.
  Paste burns = paste();
  burns.BurnAfterRead = true;
  Paste locked = paste();
  locked.Password = "pw";
  ASSERT_TRUE(create(unlisted));
  ASSERT_TRUE(create(expiresNow));
  ASSERT_TRUE(create(burns));
  ASSERT_TRUE(create(locked));
  clock_.set(now() + 1);
  auto laterRow = create(later);
  auto deleted = create(paste());
  ASSERT_TRUE(visible && laterRow && deleted);
  ASSERT_TRUE(store_->SoftDelete(deleted->ID));
  exec(
      "INSERT INTO pastes (id, content, visibility, can_id, created_at) VALUES ('item01', 'x', "
      "'public', 'can1', 1)");
  auto page = store_->ListPublic(25, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->rows[0].ID, laterRow->ID);  // newest first
  EXPECT_EQ(page->rows[1].ID, visible->ID);
  EXPECT_EQ(page->rows[1].Size, 5);  // characters, not bytes
  EXPECT_EQ(page->rows[1].Content, "");
  auto second = store_->ListPublic(1, -5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->total, 2);
}

// Within one second the order is the order of storing, on both engines, so that a listing is the
// same whichever engine serves it.
TEST_P(StoreTest, PastesOfOneSecondAreListedInTheOrderTheyWereStored) {
  std::vector<std::string> made;
  for (const char* id : {"cccccc", "aaaaaa", "bbbbbb"}) {
    store_->setIdSource([id](size_t) { return std::string(id); });
    auto r = create(paste());
    ASSERT_TRUE(r);
    made.push_back(r->ID);
  }
  auto page = store_->ListPublic(25, 0);
  ASSERT_TRUE(page);
  std::vector<std::string> listed;
  for (const PasteRow& row : page->rows) listed.push_back(row.ID);
  EXPECT_EQ(listed, made);
}

TEST_P(StoreTest, PublicTotalFollowsEveryWriteWithinOneSecond) {
  for (int i = 1; i <= 3; ++i) {
    auto created = create(paste());
    ASSERT_TRUE(created);
    EXPECT_EQ(store_->ListPublic(25, 0)->total, i);
    EXPECT_EQ(store_->ListPublic(1, 0)->total, i);  // same second, no write: the cached count
    if (i == 3) {
      ASSERT_TRUE(store_->SoftDelete(created->ID));
      EXPECT_EQ(store_->ListPublic(25, 0)->total, 2);
    }
  }
  Paste p = paste();
  p.ExpiresIn = "1s";
  ASSERT_TRUE(create(p));
  EXPECT_EQ(store_->ListPublic(25, 0)->total, 3);
  clock_.set(now() + 1);  // expires_at == now: no longer listed, though nothing was written
  EXPECT_EQ(store_->ListPublic(25, 0)->total, 2);
}

TEST_P(StoreTest, WithinASecondTheTotalFollowsCreatesAndIsCountedAfterAnyOtherChange) {
  auto total = [&] { return store_->ListPublic(25, 0)->total; };
  auto create = [&](const char* visibility, const char* expiresIn) {
    Paste p = paste();
    p.Visibility = visibility;
    p.ExpiresIn = expiresIn;
    auto made = this->create(p);
    EXPECT_TRUE(made);
    return made ? made->ID : "";
  };
  create("public", "");
  EXPECT_EQ(total(), 1);
  // A listed row written behind the store's back shows which totals were counted: until the
  // next count it is missing.
  exec("INSERT INTO pastes (id, content, created_at) VALUES ('behind', 'x', " +
       std::to_string(now()) + ")");
  // SQLite's single writer commits one group at a time and follows creates; PostgreSQL's
  // concurrent writes are counted again.
  const int64_t missed = onPostgres() ? 0 : 1;
  create("public", "");
  EXPECT_EQ(total(), 3 - missed) << "a public paste";
  create("unlisted", "");
  EXPECT_EQ(total(), 3 - missed) << "an unlisted paste";
  const std::string expiring = create("public", "1h");
  EXPECT_EQ(total(), 4) << "a public paste that expires: counted";
  create("public", "");
  EXPECT_EQ(total(), 5) << "a public paste";
  ASSERT_TRUE(store_->SoftDelete(expiring));
  EXPECT_EQ(total(), 4) << "a deletion: counted";
}

TEST_P(StoreTest, OnlyWritesThatMayChangeTheListingMoveItsGeneration) {
  const uint64_t start = store_->listedGeneration();
  Paste unlisted = paste();
  unlisted.Visibility = "unlisted";
  auto hidden = create(unlisted);
  ASSERT_TRUE(hidden);
  const std::vector<CanItem> items = {{"a", "x", "text/plain", ""}};
  ASSERT_TRUE(store_->CreateCan(newCan("public"), items));
  Paste burns = paste(), locked = paste();
  burns.BurnAfterRead = true;
  locked.Password = "pw";
  ASSERT_TRUE(create(burns) && create(locked));
  EXPECT_EQ(store_->listedGeneration(), start);
  auto shown = create(paste());
  ASSERT_TRUE(shown);
  EXPECT_GT(store_->listedGeneration(), start);
  // Deletions move it whatever they delete.
  for (const std::string& id : {hidden->ID, shown->ID}) {
    const uint64_t before = store_->listedGeneration();
    ASSERT_TRUE(store_->SoftDelete(id));
    EXPECT_GT(store_->listedGeneration(), before);
  }
}

TEST_P(StoreTest, SweeperExpiresPurgesAndReleases) {
  Paste p = paste();
  p.CustomSlug = "short";
  p.ExpiresIn = "10s";
  auto expiring = create(p);
  Paste old = paste();
  old.CustomSlug = "old";
  auto forever = create(old);
  ASSERT_TRUE(expiring && forever);

  clock_.set(now() + 10);  // expires_at == now: left alone
  store_->SweepExpired();
  EXPECT_EQ(store_->ReleaseCustomSlugs(), 0);
  EXPECT_TRUE(*store_->GetPaste(expiring->ID));

  clock_.set(now() + 1);
  store_->SweepExpired();
  EXPECT_EQ(store_->ReleaseCustomSlugs(), 1);
  EXPECT_FALSE(*store_->GetPaste(expiring->ID));
  EXPECT_EQ(store_->SlugTaken("short"), false);

  clock_.set(now() + 604800);  // exactly the grace period after deletion: kept
  store_->SweepExpired();
  EXPECT_EQ(store_->SlugTaken(expiring->ID), true);
  clock_.set(now() + 1);
  store_->SweepExpired();
  EXPECT_EQ(store_->SlugTaken(expiring->ID), false);

  clock_.set(forever->CreatedAt + 2592000 + 1);  // 30 days and a second
  EXPECT_EQ(store_->ReleaseCustomSlugs(), 1);
  EXPECT_FALSE(*store_->GetPaste("old"));
  EXPECT_TRUE(*store_->GetPaste(forever->ID));
}

TEST_P(StoreTest, ReleaseLogsOnlyWhenSomethingWasReleased) {
  Paste p = paste();
  p.CustomSlug = "lease";
  ASSERT_TRUE(create(p));
  exec(
      "INSERT INTO paste_cans (id, title, visibility, created_at, expires_at) VALUES "
      "('can00001', '', 'public', 1, 2)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_->ReleaseCustomSlugs(), 0);
  store_->SweepExpired();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  clock_.set(now() + 2592001);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_->ReleaseCustomSlugs(), 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(" released 1 custom slug(s)\n")) << log;
  store_->SweepExpired();
  // The expired can was marked deleted by the first sweep and is purged once the grace is over.
  EXPECT_EQ(store_->SlugTaken("can00001"), false);
}

// Burning, deleting and expiring keep the row for the grace period (its id and slug stay taken)
// but not what its author wrote.
TEST_P(StoreTest, SoftDeletionClearsContentTitleAndPassword) {
  Paste burned = paste("secret words");
  burned.Title = "private title";
  burned.Password = "pw";
  burned.CustomSlug = "kept-slug";
  Paste expiring = paste("also secret");
  expiring.Title = "t";
  expiring.ExpiresIn = "1s";
  auto a = create(burned);
  auto b = create(expiring);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->SoftDelete(a->ID));
  clock_.set(now() + 2);
  store_->SweepExpired();
  for (const std::string& id : {a->ID, b->ID}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE id='" + id +
                    "' AND deleted_at IS NOT NULL AND content='' AND title IS NULL AND "
                    "password_hash IS NULL"),
              1)
        << id;
  }
  EXPECT_EQ(store_->SlugTaken("kept-slug"), true);
}

TEST_P(StoreTest, AnExpiredCanGoesWithItsItemsOnEveryLookupAndInTheSweep) {
  NewCan can = newCan("public");
  can.Title = "can title";
  can.PasswordHash = "$argon2id$fake";
  can.ExpiresAt = now() + 5;
  const std::vector<CanItem> items = {{"a.txt", "one", "text/plain", std::nullopt},
                                      {"b", "two", "text/plain", "text"}};
  auto id = store_->CreateCan(can, items);
  ASSERT_TRUE(id);
  const std::string item = store_->ListCanItems(*id)->at(0).ID;
  // An item carries its can's expiry, so every path serving it sees the can expire.
  auto row = store_->GetPaste(item);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->ExpiresAt, can.ExpiresAt);

  clock_.set(now() + 6);
  auto counts = store_->sweepNow(false);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->expired, 2);
  EXPECT_FALSE(*store_->GetCan(*id));
  EXPECT_FALSE(*store_->GetPaste(item));
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE title IS NULL AND password_hash IS NULL "
                  "AND description IS NULL AND deleted_at IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE content='' AND deleted_at IS NOT NULL"), 2);
  EXPECT_EQ(store_->SlugTaken(*id), true);  // reserved through the grace

  clock_.set(now() + 604801);
  store_->SweepExpired();
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes"), 0);
}

TEST_P(StoreTest, ACanDeletedByItsOwnerGoesWithItsItemsAndOnlyThem) {
  NewCan can = newCan("public");
  can.Title = "mine";
  can.PasswordHash = "$argon2id$fake";
  can.DeletionTokenDigest = "sha256:digest";
  const std::vector<CanItem> items = {{"a.txt", "one", "text/plain", std::nullopt},
                                      {"b", "two", "text/plain", "text"}};
  scriptIds({"softcan1", "hardcan1", "halfcan1"},
            {"item01", "item02", "item03", "item04", "item05", "item06", "paste1"});
  ASSERT_TRUE(store_->CreateCan(can, items));
  can.DeletionTokenDigest.reset();
  ASSERT_TRUE(store_->CreateCan(can, items));
  ASSERT_TRUE(store_->CreateCan(can, items));
  auto standalone = create(paste("stays"));
  ASSERT_TRUE(standalone);
  EXPECT_EQ(store_->GetCan("softcan1").value()->DeletionToken, "sha256:digest");
  EXPECT_FALSE(store_->GetCan("hardcan1").value()->DeletionToken);
  // Read twice, so that an engine that keeps rows keeps this one.
  ASSERT_TRUE(store_->GetPaste("item01").value());
  ASSERT_TRUE(store_->GetPaste("item01").value());

  ASSERT_TRUE(store_->softDeleteCan("softcan1"));
  EXPECT_FALSE(store_->GetCan("softcan1").value());
  EXPECT_FALSE(store_->GetPaste("item01").value());
  EXPECT_FALSE(store_->GetPaste("item02").value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE id='softcan1' AND deleted_at IS NOT "
                  "NULL AND title IS NULL AND password_hash IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE can_id='softcan1' AND deleted_at IS NOT "
                  "NULL AND content='' AND title IS NULL"),
            2);
  EXPECT_EQ(store_->SlugTaken("softcan1"), true);  // reserved through the grace
  EXPECT_EQ(store_->ListCanItems("hardcan1")->size(), 2u);

  ASSERT_TRUE(store_->hardDeleteCan("hardcan1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE id='hardcan1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE can_id='hardcan1'"), 0);
  // What is not theirs stays: the other can's marked rows, the standalone paste.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE can_id='softcan1'"), 2);
  EXPECT_TRUE(store_->GetPaste(standalone->ID).value());

  // A deletion stopped after hiding the can (a crash between steps): its items are gone with it
  // for every reader, and the next sweep clears them.
  exec("UPDATE paste_cans SET deleted_at = 1 WHERE id = 'halfcan1'");
  EXPECT_FALSE(store_->GetPaste("item05").value());
  ASSERT_TRUE(store_->sweepNow(false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE can_id='halfcan1' AND deleted_at IS NOT "
                  "NULL AND content=''"),
            2);
}

TEST_P(StoreTest, SweeperTicksOnePeriodAfterStart) {
  Paste p = paste();
  p.ExpiresIn = "-1s";
  auto r = create(p);
  ASSERT_TRUE(r);
  store_->StartSweeper(std::chrono::milliseconds(300));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(*store_->GetPaste(r->ID));  // no sweep at start
  bool swept = false;
  for (int i = 0; i < 50 && !swept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    swept = !*store_->GetPaste(r->ID);
  }
  EXPECT_TRUE(swept);
}

TEST_P(StoreTest, ConcurrentWritesAreAllCommitted) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (create(paste())) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
  auto page = store_->ListPublic(100, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 200);
}

// Checkpoints run beside the writer, which never lets one finish between two groups under a
// steady load; the log must still start again from its beginning rather than grow with every
// write (here 16,000 frames, then the writer copies the rest itself).
TEST_P(StoreTest, TheLogStaysBoundedUnderASteadyLoad) {
  SQLITE_ONLY();
  sqlite().setLogSync([] { return 0; });
  sqlite().setLogBound(16000);
  const std::string content(16 * 1024, 'x');  // about five frames a row
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 800; ++i) {
        if (create(paste(content))) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6400);
  const auto frames = std::filesystem::file_size(dir_ + "/t.db-wal") / (4096 + 24);
  EXPECT_LT(frames, 24'000u) << "6,400 rows of 16 KiB are about 40,000 frames";
}

// Views are counted in memory and written by the writer in a later group: every read shows them
// at once, a count never goes back while they land, and a stop writes those still counted.
TEST_P(StoreTest, ViewsAreSeenAtOnceNeverGoBackAndLandWithinTheirDelay) {
  auto r = create(paste());
  ASSERT_TRUE(r);
  store_->IncrementViews(r->ID);
  EXPECT_EQ((*store_->GetPaste(r->ID))->ViewCount, 1);
  EXPECT_EQ((*store_->GetPasteHead(r->ID))->ViewCount, 1);
  EXPECT_EQ(store_->ListPublic(10, 0)->rows.at(0).ViewCount, 1);
  for (int i = 0; i < 50 && count("SELECT view_count FROM pastes") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count("SELECT view_count FROM pastes"), 1) << "written within the delay";
  EXPECT_EQ((*store_->GetPaste(r->ID))->ViewCount, 1) << "not counted twice once written";

  // Readers race the counting and the writes; each sees a count that only grows. Creations keep
  // the writer committing groups, each of which takes the views counted so far.
  constexpr int kViews = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> wentBack{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) (void)create(paste("more"));
  });
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        auto row = store_->GetPaste(r->ID);
        if (!row || !*row) continue;
        if ((*row)->ViewCount < last) ++wentBack;
        last = (*row)->ViewCount;
      }
    });
  }
  std::vector<std::thread> viewers;
  for (int t = 0; t < 4; ++t) {
    viewers.emplace_back([&] {
      for (int i = 0; i < kViews / 4; ++i) {
        store_->IncrementViews(r->ID);
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : viewers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ((*store_->GetPaste(r->ID))->ViewCount, 1 + kViews);
  // A stop writes what is still counted.
  store_->IncrementViews(r->ID);
  ASSERT_TRUE(store_->close());
  EXPECT_EQ(count("SELECT MAX(view_count) FROM pastes"), 2 + kViews);
}

// A commit is answered only once the log has been synced after it: the sync here waits for the
// test, which sees the row committed (visible to a reader) while its creation has not returned.
// Were the sync skipped, or run before the commit, the wait for it would time out.
// What a test's log sync shares with the test. Held by the hook as well, since the store may still
// sync (at its close) after the test's body has ended.
struct SyncGate {
  Mutex mu;
  std::condition_variable cv;
  int entered GUARDED_BY(mu) = 0;
  bool release GUARDED_BY(mu) = false;
  std::atomic<int> result{0};
  std::atomic<int64_t> rowsSeen{-1};
  void open() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  // Whether `enough(entered)` came to hold within five seconds.
  template <typename Pred>
  bool awaitEntered(Pred enough) EXCLUDES(mu) {
    MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!enough(entered)) {
      if (lock.waitUntil(cv, deadline) == std::cv_status::timeout) return enough(entered);
    }
    return true;
  }
};

TEST_P(StoreTest, WritesAreAnsweredOnlyAfterTheLogIsSyncedPastTheirCommit) {
  SQLITE_ONLY();
  auto gate = std::make_shared<SyncGate>();
  sqlite().setLogSync([this, gate] {
    gate->rowsSeen = count("SELECT COUNT(*) FROM pastes");
    MutexLock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    while (!gate->release) lock.wait(gate->cv);
    return gate->result.load();
  });
  std::atomic<bool> returned{false};
  std::thread creator([&] {
    EXPECT_TRUE(create(paste("durable")));
    returned = true;
  });
  EXPECT_TRUE(gate->awaitEntered([](int n) { return n == 1; })) << "the log was never synced";
  EXPECT_EQ(gate->rowsSeen.load(), 1) << "synced before its commit";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "answered before the sync";
  gate->open();
  creator.join();
  EXPECT_TRUE(returned.load());

  // A failed sync is no success: the write is refused, though its row may stay.
  gate->result = EIO;
  auto failed = create(paste("not durable"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::kUnavailable);
  EXPECT_NE(failed.error().message.find("not synced"), std::string::npos) << failed.error().message;
}

// Two syncs run at once: a write committed while one is under way is answered by the next, which
// covers every commit before it, without waiting for the first.
TEST_P(StoreTest, ASyncUnderWayHoldsUpNoWriteThatALaterSyncCovers) {
  SQLITE_ONLY();
  auto gate = std::make_shared<SyncGate>();
  sqlite().setLogSync([gate] {
    MutexLock lock(gate->mu);
    if (++gate->entered == 1) {
      gate->cv.notify_all();
      while (!gate->release) lock.wait(gate->cv);
    }
    return 0;
  });
  std::atomic<bool> firstReturned{false};
  std::thread first([&] {
    EXPECT_TRUE(create(paste("first")));
    firstReturned = true;
  });
  EXPECT_TRUE(gate->awaitEntered([](int n) { return n >= 1; })) << "the log was never synced";
  std::atomic<bool> secondReturned{false};
  std::thread second([&] {
    EXPECT_TRUE(create(paste("second")));
    secondReturned = true;
  });
  for (int i = 0; i < 500 && !(firstReturned && secondReturned); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(secondReturned.load()) << "waited for the first sync";
  // The second sync began after the first write's commit too, so it answered both.
  EXPECT_TRUE(firstReturned.load());
  gate->open();
  second.join();
  first.join();
}

// Another connection that keeps the file open stops SQLite from folding the log back on the last
// close, so only close()'s checkpoint can leave the file whole on its own.
TEST_P(StoreTest, CloseLeavesEveryCommittedRowInTheFileAlone) {
  SQLITE_ONLY();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/t.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT COUNT(*) FROM pastes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(create(paste()));
  ASSERT_TRUE(store_->close());
  EXPECT_TRUE(store_->close()) << "a second close is a no-op";

  std::error_code ec;
  auto walSize = std::filesystem::file_size(dir_ + "/t.db-wal", ec);
  EXPECT_TRUE(ec || walSize == 0) << walSize;
  std::filesystem::create_directory(dir_ + "/copy");
  std::filesystem::copy_file(dir_ + "/t.db", dir_ + "/copy/t.db");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/copy/t.db").c_str(), &copy), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT COUNT(*) FROM pastes", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 20);
  sqlite3_finalize(st);
  sqlite3_close(copy);
  sqlite3_close(other);
}

// Jobs from many threads land in shared groups; each one's own rollback must undo only its own
// row, and every job must be answered exactly once with its own outcome.
TEST_P(StoreTest, GroupedJobsRollBackAloneAndAreEachAnswered) {
  SQLITE_ONLY();
  static constexpr const char* kInsert =
      "INSERT INTO pastes (id, content, created_at) VALUES (?, 'x', 0)";
  constexpr int kThreads = 16, kJobs = 40;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        std::string id = "g" + std::to_string(t) + "-" + std::to_string(i);
        bool keep = i % 3 != 0;
        auto r = sqlite().write([&](db::Connection& c) -> std::expected<int, Error> {
          auto st = c.prepare(kInsert);
          if (!st) return std::unexpected(st.error());
          st->bind(1, id);
          if (auto run = st->run(); !run) return std::unexpected(run.error());
          if (!keep) return std::unexpected(Error::invalid("refused " + id));
          return i;
        });
        // Each job gets back its own value or its own error.
        if (keep ? r == i : !r && r.error().message == "refused " + id) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kJobs);
  static constexpr const char* kCount = "SELECT COUNT(*) FROM pastes WHERE id LIKE 'g%'";
  auto n = sqlite().read([](db::Connection& c) -> std::expected<int64_t, Error> {
    auto st = c.prepare(kCount);
    if (!st) return std::unexpected(st.error());
    return st->step() == SQLITE_ROW ? st->int64(0) : -1;
  });
  ASSERT_TRUE(n);
  int kept = 0;
  for (int i = 0; i < kJobs; ++i) kept += i % 3 != 0;
  EXPECT_EQ(*n, kThreads * kept);

  // Jobs of one statement run without a savepoint: a refused statement changes nothing, so it
  // fails alone all the same, beside the others of its group.
  threads.clear();
  std::atomic<int> stored{0}, refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        // Every other one takes an id stored above, which the primary key refuses.
        std::string id = i % 2 ? "s" + std::to_string(t) + "-" + std::to_string(i) : "g0-1";
        auto r = sqlite().writeStatement([&](db::Connection& c) -> std::expected<void, Error> {
          auto st = c.prepare(kInsert);
          if (!st) return std::unexpected(st.error());
          st->bind(1, id);
          return st->run();
        });
        ++(r ? stored : refused);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), kThreads * kJobs / 2);
  EXPECT_EQ(refused.load(), kThreads * kJobs / 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE id LIKE 's%'"), kThreads * kJobs / 2);
  // The write connection is still usable for ordinary operations afterwards.
  EXPECT_TRUE(create(paste()));
}

TEST_P(StoreTest, CanAndItemsAreStoredAndListedInOrder) {
  NewCan can = newCan("public");
  can.Title = "bundle";
  can.Description = "about";
  can.PasswordHash = hashPassword("pw").value();
  can.ExpiresAt = now() + 3600;
  // Item ids out of alphabetical order, so that only the storing order explains the listing.
  scriptIds({"cancan22"}, {"zzzzzz", "aaaaaa", "mmmmmm"});
  const std::string png("\x89PNG\0\0\x01", 7);
  const std::vector<CanItem> items = {
      {"note", "\xc3\xa9", "text/plain", ""},
      {"", "", "text/plain", "go"},
      {"a.png", png, "image/png", std::nullopt},
  };
  clock_.set(now() + 5);  // the can's own time is used, not the clock's
  auto id = store_->CreateCan(can, items);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "cancan22");

  auto got = store_->GetCan(*id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Title, "bundle");
  EXPECT_EQ((*got)->Visibility, "public");
  EXPECT_EQ((*got)->PasswordHash, can.PasswordHash);
  EXPECT_EQ((*got)->CreatedAt, can.CreatedAt);
  EXPECT_EQ((*got)->ExpiresAt, can.ExpiresAt);
  EXPECT_FALSE((*got)->DeletedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE description = 'about'"), 1);

  auto listed = store_->ListCanItems(*id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const struct {
    const char* id;
    std::optional<std::string> language;
    int64_t size;
  } want[] = {{"zzzzzz", "", 2}, {"aaaaaa", "go", 0}, {"mmmmmm", std::nullopt, 7}};
  for (size_t i = 0; i < 3; ++i) {
    const PasteRow& row = (*listed)[i];
    EXPECT_EQ(row.ID, want[i].id);
    EXPECT_EQ(row.Title, std::string(items[i].Title));
    EXPECT_EQ(row.ContentType, items[i].ContentType);
    EXPECT_EQ(row.Language, want[i].language) << i;
    EXPECT_EQ(row.Size, want[i].size) << i;  // bytes, embedded NULs included
    EXPECT_EQ(row.Content, "");
    EXPECT_EQ(row.Visibility, "unlisted");
    EXPECT_EQ(row.CanID, *id);
    EXPECT_EQ(row.CreatedAt, can.CreatedAt);
    EXPECT_FALSE(row.PasswordHash || row.ExpiresAt || row.CustomSlug || row.BurnAfterRead);
    EXPECT_EQ(row.ViewCount, 0);
  }

  // Each item is an ordinary paste under its own id, carrying the can's password, and never
  // listed publicly.
  auto item = store_->GetPaste("mmmmmm");
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->Content, png);
  EXPECT_EQ((*item)->PasswordHash, can.PasswordHash);
  EXPECT_FALSE((*item)->DeletionToken);
  EXPECT_EQ(store_->ListPublic(25, 0)->total, 0);
}

TEST_P(StoreTest, CanLookupsThatFindNothing) {
  auto missing = store_->GetCan("nosuchid");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto none = store_->ListCanItems("nosuchid");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  NewCan can = newCan("unlisted");
  const std::vector<CanItem> items = {{"a", "x", "text/plain", ""}};
  auto id = store_->CreateCan(can, items);
  ASSERT_TRUE(id);
  const std::string itemId = store_->ListCanItems(*id)->at(0).ID;
  ASSERT_TRUE(store_->SoftDelete(itemId));
  auto empty = store_->ListCanItems(*id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(*store_->GetCan(*id));  // the can itself stays
}

TEST_P(StoreTest, CanIdCollisionsAreDrawnAgain) {
  NewCan can = newCan("public");
  const std::vector<CanItem> items = {{"a", "x", "text/plain", ""}, {"b", "y", "text/plain", ""}};
  scriptIds({"samecan1"}, {"item01"});
  ASSERT_TRUE(store_->CreateCan(can, std::span(items).first(1)));
  // The can id and the first item id collide; both are drawn again.
  scriptIds({"samecan1", "othercan"}, {"item01", "item02", "item03"});
  auto id = store_->CreateCan(can, items);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "othercan");
  auto listed = store_->ListCanItems(*id);
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ((*listed)[0].ID, "item02");
  EXPECT_EQ((*listed)[1].ID, "item03");
}

TEST_P(StoreTest, FailedCanCreationLeavesNothingBehind) {
  NewCan can = newCan("public");
  const std::vector<CanItem> one = {{"a", "x", "text/plain", ""}};
  scriptIds({"firstcan"}, {"taken1"});
  ASSERT_TRUE(store_->CreateCan(can, one));
  // The first item goes in, the second never finds a free id: the can row and the first item
  // must go with it.
  scriptIds({"doomedcn"}, {"fresh1", "taken1"});
  const std::vector<CanItem> two = {{"a", "x", "text/plain", ""}, {"b", "y", "text/plain", ""}};
  auto failed = store_->CreateCan(can, two);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::kDatabase);
  EXPECT_FALSE(store_->GetCan("doomedcn").value());
  EXPECT_FALSE(store_->GetPaste("fresh1").value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes"), 1);
  // The writer is in a clean state for the next job.
  scriptIds({"latercan"}, {"later1"});
  EXPECT_EQ(store_->CreateCan(can, two).value_or(""), "");  // "later1" is repeated: fails too
  scriptIds({"latercan"}, {"later1", "later2"});
  EXPECT_EQ(store_->CreateCan(can, two).value_or(""), "latercan");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes"), 3);
}

// Bytes of a can item produced on demand, as a file in a temporary file would be read, with a
// hook that runs before each piece is read (between two of CreateCan's steps) and may fail it.
class MadeBytes final : public ItemBytes {
 public:
  MadeBytes(int64_t size, std::function<bool(int64_t offset)> before = {})
      : size_(size), before_(std::move(before)) {}
  int64_t size() const override { return size_; }
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const override {
    ++reads;
    largest = std::max(largest, n);
    if (before_ && !before_(offset)) return std::unexpected(Error::internal("read failed"));
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = byteAt(offset + static_cast<int64_t>(i));
    return {};
  }
  static char byteAt(int64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); }
  std::string whole() const {
    std::string s(static_cast<size_t>(size_), '\0');
    for (int64_t i = 0; i < size_; ++i) s[static_cast<size_t>(i)] = byteAt(i);
    return s;
  }
  mutable int reads = 0;
  mutable size_t largest = 0;

 private:
  int64_t size_;
  std::function<bool(int64_t)> before_;
};

// A can is written in steps of bounded size, and until its last step nothing of it can be read:
// not the can, not its items by id, not its listing; afterwards every byte is there.
TEST_P(StoreTest, LargeCanIsWrittenInStepsAndShownOnlyWhole) {
  NewCan can = newCan("public");
  scriptIds({"stepcan1"}, {"small1", "large1"});
  constexpr int64_t kLarge = 2 * static_cast<int64_t>(Store::kCanStepBytes) + 12345;
  int checked = 0;
  MadeBytes large(kLarge, [&](int64_t offset) {
    if (offset == 0) return true;  // before the item's row exists
    // Between steps: the can row and the small item are stored, yet neither is served.
    EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE id = 'stepcan1' AND pending_at IS NOT "
                    "NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE can_id = 'stepcan1'"), 2);
    EXPECT_FALSE(store_->GetCan("stepcan1").value());
    EXPECT_FALSE(store_->GetPaste("small1").value());
    EXPECT_FALSE(store_->GetPasteHead("large1").value());
    ++checked;
    return true;
  });
  MadeBytes small(100);
  const std::vector<CanItem> items = {
      {.Title = "a.txt",
       .Content = {},
       .ContentType = "text/plain",
       .Language = std::nullopt,
       .Bytes = &small},
      {.Title = "b.bin",
       .Content = {},
       .ContentType = "text/plain",
       .Language = std::nullopt,
       .Bytes = &large},
  };
  auto id = store_->CreateCan(can, items);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "stepcan1");
  EXPECT_GE(checked, 2);  // the pieces after the first, each after a step of its own
  EXPECT_LE(large.largest, Store::kCanStepBytes);

  ASSERT_TRUE(store_->GetCan(*id).value());
  auto listed = store_->ListCanItems(*id);
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ((*listed)[1].Size, kLarge);
  auto got = store_->GetPaste("large1");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Content == large.whole());  // not EXPECT_EQ: 8 MiB in a failure message
  EXPECT_EQ(store_->GetPaste("small1").value()->Content, small.whole());
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE pending_at IS NOT NULL"), 0);
}

// A read of an item's bytes that fails midway fails the creation and takes every row written
// so far with it; a can that is written meanwhile by someone else is untouched.
TEST_P(StoreTest, CanWhoseBytesFailMidwayLeavesNothing) {
  NewCan can = newCan("public");
  scriptIds({"goodcan1"}, {"good01"});
  ASSERT_TRUE(store_->CreateCan(can, std::vector<CanItem>{{"a", "x", "text/plain", ""}}));
  scriptIds({"failcan1"}, {"fail01", "fail02"});
  MadeBytes broken(static_cast<int64_t>(Store::kCanStepBytes) + 10,
                   [](int64_t offset) { return offset == 0; });
  const std::vector<CanItem> items = {
      {"note", "text", "text/plain", ""},
      {.Title = "f",
       .Content = {},
       .ContentType = "text/plain",
       .Language = std::nullopt,
       .Bytes = &broken},
  };
  auto failed = store_->CreateCan(can, items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes"), 1);
  EXPECT_TRUE(store_->GetPaste("good01").value());
}

// What a crash leaves: pending cans, which no read serves and dropAbandonedCans removes with
// their items once stale (and at start on SQLite, whose file no other process writes). The
// sweeper's expiry leaves a pending can alone, as its upload is still writing it.
TEST_P(StoreTest, AbandonedPendingCansAreDroppedWithTheirItems) {
  const int64_t t = now();
  exec(fmt::format(
      "INSERT INTO paste_cans (id, visibility, created_at, expires_at, pending_at) VALUES "
      "('oldcan01', 'public', {0}, {1}, {2}), ('newcan01', 'public', {0}, {1}, {0}), "
      "('donecan1', 'public', {0}, NULL, NULL)",
      t, t + 1, t - Store::kPendingStaleSeconds - 1));
  exec(fmt::format(
      "INSERT INTO pastes (id, content, visibility, can_id, created_at) VALUES "
      "('olditm', 'x', 'unlisted', 'oldcan01', {0}), ('newitm', 'y', 'unlisted', 'newcan01', {0}), "
      "('donitm', 'z', 'unlisted', 'donecan1', {0}), ('alone1', 'w', 'public', NULL, {0})",
      t));
  for (const char* id : {"olditm", "newitm"}) EXPECT_FALSE(store_->GetPaste(id).value()) << id;
  EXPECT_FALSE(store_->GetCan("newcan01").value());
  EXPECT_TRUE(store_->GetPaste("donitm").value());

  clock_.set(t + 5);  // both pending cans' expiry has passed
  store_->SweepExpired();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE deleted_at IS NOT NULL"), 0);

  auto dropped = store_->dropAbandonedCans(false);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM paste_cans WHERE id = 'oldcan01'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE id = 'olditm'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE id = 'newitm'"), 1);

  // At start a fresh pending can may still be another process's on PostgreSQL, never on SQLite.
  dropped = store_->dropAbandonedCans(true);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, onPostgres() ? 0 : 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes WHERE id = 'newitm'"), onPostgres() ? 1 : 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pastes"), onPostgres() ? 3 : 2);
  EXPECT_TRUE(store_->GetCan("donecan1").value());
}

TEST(PostgresWriteShare, LeavesAQuarterOfThePoolToReads) {
  const struct {
    size_t pool, writes;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 6}, {16, 12}, {17, 13}};
  for (const auto& c : cases) EXPECT_EQ(PostgresStore::writeShare(c.pool), c.writes) << c.pool;
}

// Writes holding every connection they may take (as four can uploads would, each in a step)
// leave reads their share: a read is answered at once, while a further write waits for one of
// them to end.
TEST_P(StoreTest, PostgresWritesCannotTakeTheReadsShare) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL engine only";
  store_.reset();
  auto opened = PostgresStore::open(url_, clock_, 4);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pg = **opened;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int holding = 0;
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      (void)pg.withConnection(PostgresStore::Use::kWrite,
                              [&](pg::Connection&) -> std::expected<void, Error> {
                                std::unique_lock lock(mu);
                                ++holding;
                                cv.notify_all();
                                cv.wait(lock, [&] { return go; });
                                return {};
                              });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding == 3; });
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(pg.GetCan("nosuchid"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  std::atomic<bool> fourthDone{false};
  std::thread fourth([&] {
    EXPECT_TRUE(pg.SoftDelete("nosuchid"));
    fourthDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fourthDone);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : writers) t.join();
  fourth.join();
  EXPECT_TRUE(fourthDone);
  (void)pg.close();
}

TEST(SqliteError, TextsCarryDescriptionMessageAndCode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_exec(db, "CREATE TABLE t (x TEXT UNIQUE)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "INSERT INTO t VALUES ('a')", nullptr, nullptr, nullptr);
  int rc = sqlite3_exec(db, "INSERT INTO t VALUES ('a')", nullptr, nullptr, nullptr);
  EXPECT_EQ(db::sqliteError(db, rc).message,
            "constraint failed: UNIQUE constraint failed: t.x (2067)");
  sqlite3_close(db);
  EXPECT_EQ(db::sqliteError(nullptr, SQLITE_BUSY).message, "database is locked (5) (SQLITE_BUSY)");
}

// Operators see every row, deleted ones included, with sizes in bytes and never a password hash;
// one removal takes a can with its items.
TEST_P(StoreTest, OperatorReadsSeeEveryRowAndRemoveCansWhole) {
  Paste slugged = paste("h\xc3\xa9llo");
  slugged.CustomSlug = "opslug";
  slugged.Password = "pw";
  auto a = create(slugged);
  clock_.advance(std::chrono::seconds(1));
  auto b = create(paste("second"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->SoftDelete(b->ID));
  const std::vector<CanItem> items = {{"a", "x", "text/plain", ""}, {"b", "yy", "text/plain", ""}};
  auto can = store_->CreateCan(newCan("public"), items);
  ASSERT_TRUE(can);

  auto listed = store_->operatorList(2);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  auto recent = store_->operatorList(10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 4u);
  EXPECT_EQ(recent->back().ID, a->ID);  // the oldest last
  EXPECT_TRUE(recent->back().Protected);
  EXPECT_EQ(recent->back().Bytes, 6);

  auto bySlug = store_->operatorFindPaste("opslug", true);
  ASSERT_TRUE(bySlug && *bySlug);
  EXPECT_EQ((*bySlug)->ID, a->ID);
  EXPECT_EQ((*bySlug)->Content, slugged.Content);
  auto deleted = store_->operatorFindPaste(b->ID, false);
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_TRUE((*deleted)->DeletedAt);
  EXPECT_FALSE((*deleted)->Content);
  EXPECT_FALSE(*store_->operatorFindPaste("nosuch", false));

  auto found = store_->operatorFindCan(*can);
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->Items.size(), 2u);
  EXPECT_EQ((*found)->Items[1].Bytes, 2);
  auto removed = store_->operatorRemoveCan(*can);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(**removed, 2);
  EXPECT_FALSE(*store_->operatorFindCan(*can));
  EXPECT_EQ(store_->operatorList(10)->size(), 2u);
  auto again = store_->operatorRemoveCan(*can);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace vorlane
