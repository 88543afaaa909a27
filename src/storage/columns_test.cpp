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

}  // namespace
}  // namespace vorlane
