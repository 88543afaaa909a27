#include "service/creation_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "service/access.h"
#include "storage/password.h"

namespace vorlane {
namespace {

using Cause = CreateRefusal::Cause;

const Error kLookupFailed = Error::database("disk I/O error (10)");

// Plays the store: "taken" is taken, "broken" fails as a database would; counts its calls.
struct FakeSlugs {
  int calls = 0;
  SlugLookup lookup() {
    return [this](std::string_view slug) -> std::expected<bool, Error> {
      ++calls;
      if (slug == "broken") return std::unexpected(kLookupFailed);
      return slug == "taken";
    };
  }
};

// Plays the password derivation: "busy" finds the queue full, "fail" fails otherwise.
struct FakeHasher {
  int calls = 0;
  PasswordHasher hasher() {
    return [this](std::string_view pw) -> std::expected<std::string, Error> {
      ++calls;
      if (pw == "busy") return std::unexpected(Error::unavailable(std::string(kPasswordBusy)));
      if (pw == "fail") return std::unexpected(Error::internal("out of memory"));
      return "hash:" + std::string(pw);
    };
  }
};

TEST(CheckPaste, StoredFieldsAndTheFirstRefusalInOrder) {
  FakeClock clock{1'000};
  const int64_t now = clock.unixSeconds();
  struct Case {
    std::string content;
    std::optional<std::string> expires, slug, password;
    std::string visibility, contentType;
    int status;        // 0: accepted
    std::string want;  // the refusal's message
    Cause cause;
    bool looksUp;  // whether the slug lookup is consulted
  } cases[] = {
      {"x", "1h", "free", "pw", "", "", 0, "", {}, true},
      {"x",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "unlisted",
       "text/x-go\tok",
       0,
       "",
       {},
       false},
      {" \n\t", "soon", "taken", std::nullopt, "bogus", "", 400, "content is required",
       Cause::kContent, false},
      {std::string(11, 'x'), "soon", std::nullopt, std::nullopt, "", "", 413,
       "content exceeds max 10 bytes", Cause::kTooLarge, false},
      {"x", "1.5d", "api", std::nullopt, "", "", 400,
       "invalid expires_in: time: unknown unit \"d\" in duration \"1.5d\"", Cause::kExpiry, false},
      {"x", "106752d", std::nullopt, std::nullopt, "", "", 400,
       "invalid expires_in: at most 106751 days", Cause::kExpiry, false},
      {"x", "10", std::nullopt, std::nullopt, "", "", 400,
       "invalid expires_in: time: missing unit in duration \"10\"", Cause::kExpiry, false},
      {"x", "soon", "taken", std::nullopt, "bogus", "", 400,
       "invalid expires_in: time: invalid duration \"soon\"", Cause::kExpiry, false},
      {"x", std::nullopt, "-x", std::nullopt, "bogus", "", 400,
       "custom slug must be 1-64 chars: letters, digits, dash, underscore; must start with letter "
       "or digit",
       Cause::kSlug, false},
      {"x", std::nullopt, "API", std::nullopt, "", "", 400, "that slug is reserved", Cause::kSlug,
       false},
      {"x", std::nullopt, "taken", std::nullopt, "bogus", "", 400, "that slug is already taken",
       Cause::kSlug, true},
      {"x", std::nullopt, "broken", std::nullopt, "bogus", "", 400, kLookupFailed.message,
       Cause::kServer, true},
      {"x", std::nullopt, std::nullopt, std::nullopt, "Public", "", 400,
       "visibility must be public or unlisted", Cause::kVisibility, false},
      {"x", std::nullopt, std::nullopt, std::nullopt, "", "text/plain\r\nX-Evil: 1", 400,
       "invalid content_type", Cause::kServer, false},
      {"x", std::nullopt, std::nullopt, std::nullopt, "", "a\x7f", 400, "invalid content_type",
       Cause::kServer, false},
      {"x", "soon", std::nullopt, "busy", "", "", 400,
       "invalid expires_in: time: invalid "
       "duration \"soon\"",
       Cause::kExpiry, false},
      {"x", std::nullopt, "taken", "busy", "", "", 503, std::string(kPasswordBusy), Cause::kServer,
       false},
  };
  for (const Case& c : cases) {
    Paste p;
    p.Content = c.content;
    p.ExpiresIn = c.expires;
    p.CustomSlug = c.slug;
    p.Password = c.password;
    p.Visibility = c.visibility;
    p.ContentType = c.contentType;
    FakeSlugs slugs;
    FakeHasher hash;
    auto r = checkPaste(p, 10, now, slugs.lookup(), hash.hasher());
    EXPECT_EQ(slugs.calls, c.looksUp ? 1 : 0) << c.want;
    if (c.status != 0) {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(r.error().cause, c.cause) << c.want;
      // Only a failed lookup carries the store's error, to be answered and logged as one.
      EXPECT_EQ(r.error().storeError.has_value(), c.want == kLookupFailed.message) << c.want;
      EXPECT_EQ(r.error().retryAfter, c.status == 503 ? kPasswordBusyRetryAfterSecs : 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->CreatedAt, 1'000);
    EXPECT_EQ(r->ExpiresAt, c.expires ? std::optional<int64_t>(4'600) : std::nullopt);
    EXPECT_EQ(r->CustomSlug, c.slug);
    EXPECT_EQ(r->PasswordHash,
              c.password ? std::optional<std::string>("hash:" + *c.password) : std::nullopt);
    EXPECT_EQ(r->Visibility, c.visibility.empty() ? "public" : c.visibility);
    EXPECT_EQ(r->ContentType, c.contentType.empty() ? "text/plain" : c.contentType);
  }
}

TEST(CheckPaste, ExpiryFollowsTheClockInWholeSeconds) {
  FakeClock clock;
  clock.advance(std::chrono::milliseconds(700));  // the fraction of the second is not counted
  struct Case {
    const char* in;
    std::optional<int64_t> offset;
  } cases[] = {{"1h30m", 5400}, {"90m", 5400},  {"1.5h", 5400}, {"500ms", 0},      {"-1h", -3600},
               {"1.9s", 1},     {"7d", 604800}, {"0d", 0},      {"", std::nullopt}};
  for (const auto& c : cases) {
    Paste p;
    p.Content = "x";
    p.ExpiresIn = c.in;
    FakeSlugs slugs;
    FakeHasher hash;
    auto r = checkPasteFields(p, clock.unixSeconds(), slugs.lookup(), hash.hasher());
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->CreatedAt, clock.unixSeconds());
    EXPECT_EQ(r->ExpiresAt,
              c.offset ? std::optional<int64_t>(clock.unixSeconds() + *c.offset) : std::nullopt)
        << c.in;
  }
}

// None, empty, "auto" and "text" are kept as they always were; anything else must be a key or an
// alias of the registry, in any case and with white space around it.
// The policy's decisions: what is asked, what the default fills in, and where the bound (the
// size's, under retention by size) caps or refuses.
TEST(BoundedLifetime, DefaultThenBoundCappedOrRefused) {
  constexpr int64_t kDay = 86400;
  const ExpiryPolicy none;
  const ExpiryPolicy refuse{.maxSeconds = kDay};
  const ExpiryPolicy clamp{.maxSeconds = kDay, .clamp = true, .defaultSeconds = 3600};
  const ExpiryPolicy bySize{
      .maxSeconds = 10 * kDay, .defaultSeconds = 5 * kDay, .bySize = true, .sizeLimit = 1000};
  using Want = std::expected<std::optional<int64_t>, std::string>;
  const struct {
    const ExpiryPolicy& policy;
    std::optional<int64_t> asked;
    int64_t bytes;
    Want want;
  } cases[] = {
      {none, std::nullopt, 0, std::nullopt},
      {none, 400 * kDay, 0, 400 * kDay},
      {refuse, kDay, 0, kDay},
      {refuse, -60, 0, -60},  // an expiry in the past stays possible: it is gone at once
      {refuse, kDay + 1, 0, std::unexpected("expires_in must be at most 1d")},
      {refuse, std::nullopt, 0, std::unexpected("expires_in must be at most 1d")},
      {clamp, 30 * kDay, 0, kDay},
      {clamp, std::nullopt, 0, 3600},
      {bySize, 30 * kDay, 0,
       std::unexpected("expires_in must be at most 10d")},  // the size did not lower it
      {bySize, 30 * kDay, 500,
       std::unexpected("expires_in must be at most 132h for content "
                       "of 500 bytes")},
      {bySize, 2 * kDay, 1000,
       std::unexpected("expires_in must be at most 1d for content of "
                       "1000 bytes")},
      {bySize, kDay, 5000, kDay},             // beyond the limit the bound stays at a tenth
      {bySize, std::nullopt, 1000, kDay},     // a default the size lowered is capped
      {bySize, std::nullopt, 100, 5 * kDay},  // 786240 s allowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundedLifetime(c.policy, c.asked, c.bytes), c.want)
        << c.asked.value_or(-1) << " s, " << c.bytes << " bytes";
  }
  EXPECT_EQ(expiryWords(90 * 60), "90m");
  EXPECT_EQ(expiryWords(7 * kDay), "7d");
  EXPECT_EQ(expiryWords(36 * 3600), "36h");
  EXPECT_EQ(expiryWords(61), "61s");
}

TEST(CheckLanguage, RegistryKeysAndAliasesOnly) {
  const std::optional<std::string_view> known[] = {
      std::nullopt, "", "auto", "AUTO", "text", "go", "Python", " py ", "c++", "golang", "Bash"};
  for (auto l : known) EXPECT_TRUE(checkLanguage(l)) << (l ? *l : "(none)");
  for (std::string_view l : {"cobol", "pyth on", "go2", "\x01"}) {
    auto r = checkLanguage(l);
    ASSERT_FALSE(r) << l;
    EXPECT_EQ(r.error().kind, Error::Kind::kInvalid);
    EXPECT_TRUE(r.error().message.starts_with("unknown language \"")) << r.error().message;
  }
  // The message names every key, in the registry's order, and no alias.
  const std::string m = unknownLanguage("cobol");
  EXPECT_TRUE(m.starts_with("unknown language \"cobol\"; known: go, python, javascript, ")) << m;
  EXPECT_TRUE(m.ends_with(", text")) << m;
  EXPECT_EQ(m.find("golang"), std::string::npos);

  // Refused before the password is derived, and named as a language even when it says "slug".
  Paste p;
  p.Content = "x";
  p.Language = "myslug";
  p.Password = "pw";
  FakeSlugs slugs;
  FakeHasher hash;
  auto r = checkPaste(p, 10, 0, slugs.lookup(), hash.hasher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().cause, Cause::kLanguage);
  EXPECT_EQ(hash.calls, 0);
}

// The store's own failures, after the checks passed, are refused as the checks' are.
// What a create that leaves its language open stores: the file's name first (whole names,
// prefixes, extensions in any case, directories ignored), then the guesser on the content, as a
// registry key; a language asked for is kept as sent, and "auto" opens the choice on every path.
TEST(UploadLanguage, NameThenGuessAsARegistryKey) {
  const std::string goCode = "package main\n\nfunc main() {\n\tprintln(1)\n}\n";
  const std::string pyCode = "import os\n\ndef main():\n    print(os.getcwd())\n";
  const std::string cppCode = "#include <iostream>\nint main() { std::cout << 1; }\n";
  struct Case {
    std::optional<std::string_view> asked;
    bool absentIsOpen;
    std::string_view fileName;
    std::string content;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      // The name decides, whatever the content says.
      {std::nullopt, true, "main.cpp", pyCode, "cpp"},
      {std::nullopt, true, "src/lib.RS", "x", "rust"},
      {std::nullopt, true, "Dockerfile", "hello", "dockerfile"},
      {std::nullopt, true, "Dockerfile.dev", "hello", "dockerfile"},
      {std::nullopt, true, "README.md", "plain words", "markdown"},
      {std::nullopt, true, "notes.TXT", "SELECT a FROM t", "text"},
      // No name, or one the registry does not know: the guesser, its "c++" as the key.
      {std::nullopt, true, "", goCode, "go"},
      {std::nullopt, true, "script.zzz", pyCode, "python"},
      {std::nullopt, true, ".bashrc", cppCode, "cpp"},
      {std::nullopt, true, "Makefile.", "hello world", "text"},
      {"", true, "", "{\"a\": [1, 2]}", "json"},
      // Nothing fits, or nothing to read: plain text.
      {std::nullopt, true, "", "hello world", "text"},
      {std::nullopt, true, "", "", "text"},
      {std::nullopt, true, "", " \n\t", "text"},
      // "auto" opens the choice anywhere; none and "" only where absence always meant none.
      {" AUTO ", false, "a.py", cppCode, "python"},
      {"auto", false, "", goCode, "go"},
      {std::nullopt, false, "a.py", pyCode, std::nullopt},
      {"", false, "a.py", pyCode, ""},
      // Asked for: kept as sent, unknown names included (checkLanguage refuses them later).
      {"Python", true, "main.go", goCode, "Python"},
      {"cobol", true, "main.go", goCode, "cobol"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uploadLanguage(c.asked, c.absentIsOpen, c.fileName, c.content), c.stored)
        << (c.asked ? *c.asked : "(none)") << " / " << c.fileName << " / " << c.content;
  }
  // Only the first lines within the bound are read: Go code after 64 KiB of prose is not seen.
  std::string late(kGuessBytes, 'a');
  late[100] = '\n';
  EXPECT_EQ(chosenLanguage("", late + "\n" + goCode), "text");
  EXPECT_EQ(chosenLanguage("", goCode + late), "go");
}

TEST(PasteRefusal, StoreErrorsKeepTheirTextAndTheDatabasesAreKept) {
  struct Case {
    Error e;
    int status;
    Cause cause;
    bool keepsStoreError;
  } cases[] = {
      {Error::database("constraint failed: UNIQUE constraint failed: pastes.custom_slug (2067)"),
       400, Cause::kSlug, true},
      {Error::database("disk I/O error (10)"), 400, Cause::kServer, true},
      {Error::unavailable("database is locked"), 400, Cause::kServer, true},
      {Error::unavailable(std::string(kPasswordBusy)), 503, Cause::kServer, false},
      {Error::invalid("that slug is already taken"), 400, Cause::kSlug, false},
  };
  for (const Case& c : cases) {
    CreateRefusal r = pasteRefusal(c.e);
    EXPECT_EQ(r.status, c.status) << c.e.message;
    EXPECT_EQ(r.message, c.e.message);
    EXPECT_EQ(r.cause, c.cause) << c.e.message;
    EXPECT_EQ(r.storeError.has_value(), c.keepsStoreError) << c.e.message;
    if (c.keepsStoreError) {
      EXPECT_EQ(*r.storeError, c.e);
    }
  }
}

TEST(CheckCan, FieldsRefusedInOrderAndCompletedAtTheClocksSecond) {
  FakeClock clock{2'000};
  struct Case {
    CanFields fields;
    int status;  // 0: accepted
    std::string want;
    Cause cause;
    int hashes;
  } cases[] = {
      {{.title = "t", .description = "d", .expiresIn = "1m", .password = "pw"}, 0, "", {}, 1},
      {{.visibility = "unlisted"}, 0, "", {}, 0},
      {{.visibility = "secret", .expiresIn = "soon", .password = "busy"},
       400,
       "visibility must be public or unlisted",
       Cause::kVisibility,
       0},
      {{.expiresIn = "soon", .password = "busy"}, 400, "invalid expires_in", Cause::kExpiry, 0},
      {{.password = "busy"}, 503, std::string(kPasswordBusy), Cause::kServer, 1},
      {{.password = "fail"}, 500, "hash error", Cause::kServer, 1},
      {{.password = "pw", .fileLanguage = "cobol"},
       400,
       unknownLanguage("cobol"),
       Cause::kLanguage,
       0},
      {{.fileLanguage = "Rust"}, 0, "", {}, 0},
  };
  for (const Case& c : cases) {
    FakeHasher hash;
    auto r = checkCanFields(c.fields, clock.unixSeconds(), "POST /api/pastes/can", hash.hasher());
    EXPECT_EQ(hash.calls, c.hashes) << c.want;
    if (c.status != 0) {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(r.error().cause, c.cause);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->CreatedAt, 2'000);
    EXPECT_EQ(r->ExpiresAt,
              c.fields.expiresIn.empty() ? std::nullopt : std::optional<int64_t>(2'060));
    EXPECT_EQ(r->Visibility, c.fields.visibility.empty() ? "public" : c.fields.visibility);
    EXPECT_EQ(r->Title, c.fields.title);
    EXPECT_EQ(r->Description, c.fields.description);
    EXPECT_EQ(r->PasswordHash,
              c.fields.password.empty() ? std::nullopt : std::optional<std::string>("hash:pw"));
  }
}

TEST(CheckCan, ItemsWithinTheirLimits) {
  struct Case {
    std::string jsonItems;
    int status;  // 0: accepted
    std::string want;
    size_t items;
  } cases[] = {
      {"", 0, "", 0},
      {R"([{"title":"a","content":"1234"},{"content":"x"}])", 0, "", 2},
      {R"([{"title":"a","content":"12345"}])", 413, "item \"a\" exceeds max", 0},
      {R"([{},{},{}])", 413, "can exceeds max 2 items", 0},
      {R"({"content":"x"})", 400, "invalid json_items", 0},
      {R"([{"content":"x","language":"py"},{"content":"y","language":""}])", 0, "", 2},
      {R"([{"content":"x","language":"cobol"}])", 400, unknownLanguage("cobol"), 0},
  };
  for (const Case& c : cases) {
    auto r = checkCanTexts(c.jsonItems, 2, 4);
    if (c.status != 0) {
      ASSERT_FALSE(r) << c.jsonItems;
      EXPECT_EQ(r.error().status, c.status) << c.jsonItems;
      EXPECT_EQ(r.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(r) << c.jsonItems << ": " << r.error().message;
    EXPECT_EQ(r->size(), c.items);
  }

  EXPECT_FALSE(checkCanFile("a.txt", false, 4, 1, 2, 4));
  auto full = checkCanFile("a.txt", false, 4, 2, 2, 4);  // the count is checked first
  ASSERT_TRUE(full);
  EXPECT_EQ(full->message, "can exceeds max 2 items");
  for (auto [exceeded, size] : {std::pair{false, int64_t{5}}, std::pair{true, int64_t{0}}}) {
    auto big = checkCanFile("a b.txt", exceeded, size, 0, 2, 4);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->message, "file \"a b.txt\" exceeds max 4 bytes");
  }
  EXPECT_FALSE(checkCanNotEmpty(1));
  auto empty = checkCanNotEmpty(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->message, "can needs at least one item (files or json_items)");
}

}  // namespace
}  // namespace vorlane
