#include "storage/postgres.h"

#include <gtest/gtest.h>

namespace vorlane::pg {
namespace {

TEST(RedactedUrl, HidesPasswordsInTheUserPartAndInParameters) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgresql://vorlane:s3cret@db.internal:5432/vorlane",
       "postgresql://vorlane:***@db.internal:5432/vorlane"},
      {"postgres://u:p%40ss@host/db?sslmode=require", "postgres://u:***@host/db?sslmode=require"},
      {"postgresql://u@host/db?password=x&sslmode=require",
       "postgresql://u@host/db?password=***&sslmode=require"},
      {"postgresql:///vorlane?host=/run/postgresql", "postgresql:///vorlane?host=/run/postgresql"},
      {"postgresql://host/db?user=a&password=b", "postgresql://host/db?user=a&password=***"},
      // A parameter that merely ends in "password=" is not one.
      {"postgresql://host/db?oldpassword=b", "postgresql://host/db?oldpassword=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactedUrl(c.url), c.want) << c.url;
}

TEST(NumberedPlaceholders, NumbersQuestionMarksOutsideLiterals) {
  EXPECT_EQ(numberedPlaceholders("SELECT 1"), "SELECT 1");
  EXPECT_EQ(numberedPlaceholders("UPDATE t SET a=?, b='' WHERE id=? OR slug=?"),
            "UPDATE t SET a=$1, b='' WHERE id=$2 OR slug=$3");
  EXPECT_EQ(numberedPlaceholders("SELECT '?' || ?, 'it''s ?' || ?"),
            "SELECT '?' || $1, 'it''s ?' || $2");
}

}  // namespace
}  // namespace vorlane::pg
