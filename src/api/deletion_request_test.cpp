#include "api/deletion_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using testing::Call;
using testing::HandlerBench;

TEST(DeletionRequest, TheTokenComesFromTheHeaderOrTheQueryAndTwoThatDifferAreRefused) {
  const std::string twice = "{\"error\":\"token given twice with different values\"}\n";
  const std::string required = "{\"error\":\"token required\"}\n";
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::optional<std::string> token;  // none: refused with `body`
    std::string body;
  } cases[] = {
      {{{"X-Deletion-Token", "abc"}}, "", "abc", ""},
      {{}, "token=abc", "abc", ""},
      {{{"X-Deletion-Token", "abc"}}, "token=abc", "abc", ""},
      // An empty header counts as none, so the query decides.
      {{{"X-Deletion-Token", ""}}, "token=abc", "abc", ""},
      {{{"x-deletion-token", "abc"}, {"X-Deletion-Token", "abc"}}, "", "abc", ""},
      {{{"X-Deletion-Token", "abc"}}, "token=abd", std::nullopt, twice},
      {{{"X-Deletion-Token", "abc"}, {"X-Deletion-Token", "abd"}}, "", std::nullopt, twice},
      {{}, "", std::nullopt, required},
      {{{"X-Deletion-Token", ""}}, "token=", std::nullopt, required},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    Call call;
    call.method = "DELETE";
    call.path = "/api/pastes/x";
    call.query = c.query;
    call.headers = c.headers;
    auto a = HandlerBench::answer(
        [&](http::ResponseWriter& w, http::Request& r) {
          if (auto t = presentedDeletionToken(w, r)) got = std::string(*t);
        },
        std::move(call));
    EXPECT_EQ(got, c.token) << c.query;
    if (!c.token) {
      EXPECT_EQ(a.status, 400) << c.query;
      EXPECT_EQ(a.body, c.body) << c.query;
    }
  }
}

}  // namespace
}  // namespace vorlane
