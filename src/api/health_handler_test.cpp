// The health endpoint in-process: healthy, a database that cannot answer, a writer stuck in a
// group and a writer that has ended.
#include "api/health_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using testing::Answer;
using testing::Call;
using testing::HandlerBench;
using namespace std::chrono_literals;

// Each test gets its own store and clock, so renaming a table, stalling the writer or closing the
// store in one test cannot affect another.
class HealthHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench_.store); }

  Answer check() {
    Call c;
    c.path = "/api/health";
    return HandlerBench::answer([&](auto& w, auto& r) { health_.handleHealth(w, r); }, c);
  }
  // Compares the whole body, so a second failed check joined to `error` would fail the test too.
  // `error` is inserted without JSON escaping and must hold no quotes or backslashes.
  static void expectUnavailable(const Answer& a, const std::string& error) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"status":"unavailable","error":")" + error + "\"}\n");
    EXPECT_EQ(a.headers.get("Retry-After"), "5");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  }

  // Must stay declared before health_, whose initializer dereferences bench_.store.
  HandlerBench bench_;
  HealthHandler health_{*bench_.store, "1.2.3-test"};
};

TEST_F(HealthHandlerTest, HealthyAnswerNamesTheVersionAndIsNeverCached) {
  Answer a = check();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\",\"version\":\"1.2.3-test\"}\n");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
}

TEST_F(HealthHandlerTest, DatabaseThatCannotAnswerTheReadIs503WithTheEngineText) {
  ASSERT_EQ(check().status, 200);  // the pooled reader has prepared its statement once
  ASSERT_TRUE(bench_.exec("ALTER TABLE pastes RENAME TO gone"));
  expectUnavailable(check(), "database: SQL logic error: no such table: pastes (1)");
}

TEST_F(HealthHandlerTest, WriterStuckInAGroupPastTheBoundIs503UntilItMovesOn) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::thread writer([&] {
    (void)bench_.store->write([&](db::Connection&) -> std::expected<void, Error> {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  // Without this wait the check and the clock advance could run before the group has begun, and no
  // stall would be measured.
  entered.get_future().wait();
  EXPECT_EQ(check().status, 200) << "a group under way is no fault";
  // The bound of 30s plus 1s gives the 31s expected in the message, with no real waiting.
  bench_.clock.advance(kWriterStallBound + 1s);
  expectUnavailable(check(), "writer: stalled for 31s");
  release.set_value();
  // Joining ensures write() has returned, so the last check sees a writer that has left the group
  // even though the clock stays advanced.
  writer.join();
  EXPECT_EQ(check().status, 200);
}

TEST_F(HealthHandlerTest, EndedWriterIs503) {
  ASSERT_TRUE(bench_.store->close());
  expectUnavailable(check(), "writer: not running");
}

}  // namespace
}  // namespace vorlane
