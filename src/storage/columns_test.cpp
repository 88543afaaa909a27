#include "storage/columns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "storage/postgres.h"
#include "storage/schema.h"
#include "storage/sqlite.h"

namespace vorlane {
namespace {

std::string all(db::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return "";
  std::string out;
  while (st->step() == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st->raw()); ++i) {
      auto v = st->optText(i);
      out += v ? *v : "NULL";
      out += i + 1 < sqlite3_column_count(st->raw()) ? "|" : "\n";
    }
  }
  return out;
}

// What a layout is made of, as the engine reports it: every column's name, type, constraint and
// default, and each index's definition with its spacing evened out.
std::string sqliteLayout(db::Connection& c) {
  return all(c,
             "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master "
             "m "
             "JOIN pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid") +
         all(c,
             "SELECT name, tbl_name, replace(replace(sql, char(10), ' '), '  ', ' ') "
             "FROM sqlite_master WHERE type = 'index' ORDER BY name");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorlane-columns-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Columns, SqliteTablesMadeFromTheTableAreWhatTheMigrationsReach) {
  TempDir dir;
  auto migrated = db::Connection::open(dir.path() + "/m.db", db::Connection::Mode::kReadWrite);
  auto made = db::Connection::open(dir.path() + "/n.db", db::Connection::Mode::kReadWrite);
  ASSERT_TRUE(migrated && made);
  for (const schema::Migration& m : schema::migrations()) {
    ASSERT_TRUE((*migrated)->exec(m.sqlite)) << m.version;
  }
  ASSERT_TRUE((*made)->exec(columns::createTables(columns::Engine::kSqlite).c_str()));
  const std::string want = sqliteLayout(**migrated);
  EXPECT_NE(want.find("pastes|large_content|BLOB"), std::string::npos) << want;
  EXPECT_EQ(sqliteLayout(**made), want);
  EXPECT_EQ(schema::migrations().size(), static_cast<size_t>(schema::kVersion));
}

std::string postgresLayout(pg::Connection& c) {
  auto cols = c.runOnce(
      "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || "
      "is_nullable || ' ' || coalesce(column_default, '-') || ' ' || is_identity, E'\\n' "
      "ORDER BY table_name, ordinal_position) FROM information_schema.columns "
      "WHERE table_schema = current_schema()");
  auto idx = c.runOnce(
      "SELECT string_agg(indexname || ' ' || indexdef, E'\\n' ORDER BY indexname) "
      "FROM pg_indexes WHERE schemaname = current_schema()");
  EXPECT_TRUE(cols && idx);
  if (!cols || !idx) return "";
  return cols->text(0, 0) + "\n" + idx->text(0, 0);
}

TEST(Columns, PostgresTablesMadeFromTheTableAreWhatTheMigrationsReach) {
  const char* base = std::getenv("VORLANE_TEST_PG");
  if (base == nullptr || *base == '\0') GTEST_SKIP() << "VORLANE_TEST_PG is not set";
  auto admin = pg::Connection::open(base);
  ASSERT_TRUE(admin) << admin.error().message;
  std::string layouts[2];
  for (int i = 0; i < 2; ++i) {
    const std::string db = fmt::format("vt_columns_{}_{}", getpid(), i);
    ASSERT_TRUE((*admin)->runOnce("DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE((*admin)->runOnce("CREATE DATABASE " + db));
    {
      auto c = pg::Connection::open(
          fmt::format("{}{}dbname={}", base, std::strchr(base, '?') ? "&" : "?", db));
      ASSERT_TRUE(c) << c.error().message;
      if (i == 0) {
        for (const schema::Migration& m : schema::migrations()) {
          ASSERT_TRUE((*c)->exec(m.postgres)) << m.version;
        }
      } else {
        ASSERT_TRUE((*c)->exec(columns::createTables(columns::Engine::kPostgres).c_str()));
      }
      layouts[i] = postgresLayout(**c);
    }
    (void)(*admin)->runOnce("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
  EXPECT_NE(layouts[0].find("pastes.large_content bytea"), std::string::npos) << layouts[0];
  EXPECT_EQ(layouts[1], layouts[0]);
}

// The create's INSERT and its values come from the table: every written member lands in its own
// column (a flag as an integer, a missing value as NULL), and reads back into the same member.
TEST(Columns, TheInsertMadeFromTheTableWritesEveryWrittenMember) {
  TempDir dir;
  auto c = db::Connection::open(dir.path() + "/w.db", db::Connection::Mode::kReadWrite);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->exec(columns::createTables(columns::Engine::kSqlite).c_str()));
  PasteRow row;
  row.ID = "abc234";
  row.CustomSlug = "slug";
  row.Content = std::string("a\0b", 3);
  row.ContentType = "text/x";
  row.Language = std::nullopt;
  row.Title = "title";
  row.PasswordHash = "hash";
  row.ExpiresAt = 1700000100;
  row.BurnAfterRead = true;
  row.Visibility = "unlisted";
  row.CreatedAt = 1700000000;
  row.DeletionToken = "digest";
  const std::string insert = columns::pasteInsert();
  {
    auto st = (*c)->prepare(insert.c_str());
    ASSERT_TRUE(st) << insert;
    int at = 0;
    columns::encode<PasteRow>(row, columns::writtenPasteColumns(),
                              [&](const auto& v) { st->bind(++at, v); });
    EXPECT_EQ(at, sqlite3_bind_parameter_count(st->raw()));
    ASSERT_TRUE(st->run());
  }
  const std::string select =
      "SELECT " + columns::pasteSelect(true, "") + ", deletion_token FROM pastes";
  auto st = (*c)->prepare(select.c_str());
  ASSERT_TRUE(st && st->step() == SQLITE_ROW);
  PasteRow back;
  columns::decode<PasteRow>(*st, 0, columns::sharedPasteColumns(true), back);
  back.DeletionToken = st->optText(static_cast<int>(columns::sharedPasteColumns(true).size()));
  EXPECT_EQ(back.ID, row.ID);
  EXPECT_EQ(back.CustomSlug, row.CustomSlug);
  EXPECT_EQ(back.Content, row.Content);
  EXPECT_EQ(back.ContentType, row.ContentType);
  EXPECT_EQ(back.Language, std::nullopt);
  EXPECT_EQ(back.Title, row.Title);
  EXPECT_EQ(back.PasswordHash, row.PasswordHash);
  EXPECT_EQ(back.ExpiresAt, row.ExpiresAt);
  EXPECT_TRUE(back.BurnAfterRead);
  EXPECT_EQ(back.Visibility, row.Visibility);
  EXPECT_EQ(back.CreatedAt, row.CreatedAt);
  EXPECT_EQ(back.DeletionToken, row.DeletionToken);
  EXPECT_EQ(back.CanID, std::nullopt);
  EXPECT_EQ(back.ViewCount, 0);
}

}  // namespace
}  // namespace vorlane
