#include "service/deletion.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(ParseDeletionTarget, NamesAndTheLinksOfEveryPageThatShowsOne) {
  using Kind = DeletionTarget::Kind;
  struct Case {
    std::string_view input;
    std::optional<Kind> kind;  // none: refused
    std::string_view name;
  } cases[] = {
      {"abc234", Kind::kAny, "abc234"},
      {"  my-slug\n", Kind::kAny, "my-slug"},
      {"/abc234", Kind::kAny, "abc234"},
      {"/abc234/", Kind::kAny, "abc234"},
      {"https://paste.example/abc234?created=1#token=x", Kind::kAny, "abc234"},
      {"http://[::1]:8080/raw/abc234?download=1", Kind::kPaste, "abc234"},
      {"paste.example/unlock/abc234", Kind::kPaste, "abc234"},
      {"localhost/abc234", Kind::kAny, "abc234"},
      {"/api/pastes/abc234", Kind::kPaste, "abc234"},
      {"can/abcd2345", Kind::kCan, "abcd2345"},
      {"https://h.example/can/abcd2345", Kind::kCan, "abcd2345"},
      {"/api/cans/abcd2345", Kind::kCan, "abcd2345"},
      {"", std::nullopt, ""},
      {" \t", std::nullopt, ""},
      {"?x=1", std::nullopt, ""},
      {"https://paste.example", std::nullopt, ""},
      {"https://paste.example/", std::nullopt, ""},
      {"//abc234", std::nullopt, ""},
      {"/abc234/extra", std::nullopt, ""},
      {"/api/cans/abcd2345/items/abc234", std::nullopt, ""},
      {"/history/abc234", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = parseDeletionTarget(c.input);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.input;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.input;
    EXPECT_EQ(got->name, c.name) << c.input;
  }
}

}  // namespace
}  // namespace vorlane
