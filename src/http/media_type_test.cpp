/*
 * Checks the parser through a table of header values, each parse flattened to one string so that a
 * row pins the type, the parameters and their order in a single comparison. A second test covers
 * lookup by name, which the table never calls.
 */
#include "http/media_type.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

// Renders a parse as "type|k=v|k=v" (params sorted by name), or "error".
std::string render(std::string_view value) {
  auto mt = parseMediaType(value);
  // Every failure gives the same word, so an "error" row shows that the input is refused, not for
  // which reason.
  if (!mt) return "error";
  std::string out = mt->type;
  // An empty value still prints its "=", so `name=""` gives "form-data|name=" and differs from a
  // missing parameter.
  for (const auto& [k, v] : mt->params) out += "|" + k + "=" + v;
  return out;
}

TEST(MediaType, Parses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"text/plain", "text/plain"},
      {" Text/HTML ; Charset=UTF-8 ", "text/html|charset=UTF-8"},
      {"form-data; name=\"a b\"; filename=x.txt", "form-data|filename=x.txt|name=a b"},
      {"form-data;name = \"v\" ;;", "form-data|name=v"},
      {R"(form-data; name="q\"uote\\back\;semi")", "form-data|name=q\"uote\\back;semi"},
      {R"(form-data; filename="C:\temp\x.txt")", "form-data|filename=C:\\temp\\x.txt"},
      {"form-data; filename=\"caf\xC3\xA9.txt\"", "form-data|filename=caf\xC3\xA9.txt"},
      {"form-data; name=\"\"", "form-data|name="},
      // RFC 2231: extended value wins; continuations are joined; unknown charsets dropped.
      {"attachment; filename=plain; filename*=UTF-8'en'%E2%82%AC%20rates",
       "attachment|filename=\xE2\x82\xAC rates"},
      {"a; t*0=\"one \"; t*1=two; t*2*=%21", "a|t=one two!"},
      {"a; t*0*=us-ascii''x%41; t*2=skipped", "a|t=xA"},
      {"a; t*=iso-8859-1''%E9; t=fallback", "a|t=fallback"},
      {"a; t*=utf-8''bad%zz", "a"},
      {"", "error"},
      {"; a=b", "error"},
      {"text/", "error"},
      {"text/plain; a", "error"},
      {"text/plain; a=", "error"},
      {"text/plain; a=\"open", "error"},
      {"text/plain; a=b c", "error"},
      {"text/plain; a=1; A=2", "error"},
      {"text/plain; a=\"x\ry\"", "error"},
      {"text/plain extra", "error"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run lists every failing row with its input.
  for (const Case& c : cases) EXPECT_EQ(render(c.in), c.want) << c.in;
}

TEST(MediaType, ParamLookup) {
  auto mt = parseMediaType("multipart/form-data; Boundary=abc; b=1");
  // Stops the test on a failed parse, because the lookups below dereference `mt`.
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->param("boundary"), "abc");
  EXPECT_EQ(mt->param("b"), "1");
  // Lookup does not fold case: the name was stored as "boundary", so only the lower-case spelling
  // finds it.
  EXPECT_FALSE(mt->param("Boundary"));
  EXPECT_FALSE(mt->param("c"));
}

}  // namespace
}  // namespace vorlane::http
