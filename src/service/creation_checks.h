// The checks a creation passes before anything is stored, for pastes and cans alike, whichever
// front (the JSON API or the terminal upload) received it. Each is a function of its inputs: the
// request's fields, the limits, the current second as a value, and the two seams that reach
// outside (whether a slug is taken, which asks the store, and the password derivation). The first
// check that fails decides the refusal; a check never writes, so a refused request leaves nothing
// behind.
//
// Stateless functions; safe on any thread (the seams must be, as Store::SlugTaken and
// hashPassword are).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/decoder.h"
#include "service/creation.h"
#include "storage/store.h"

namespace vorlane {

// Whether `slug` names an existing paste or can; the database's error on failure.
using SlugLookup = std::function<std::expected<bool, Error>(std::string_view slug)>;
// Derives the stored hash of a password (hashPassword outside tests). Failure: kUnavailable with
// kPasswordBusy when the derivation queue is full, else the derivation's error.
using PasswordHasher = std::function<std::expected<std::string, Error>(std::string_view password)>;
// The real derivation, storage/password's hashPassword.
PasswordHasher passwordHasher();

// How long this server keeps what is created, from its settings. Unset members bound nothing,
// so a default-built policy leaves every expiry as it was asked.
struct ExpiryPolicy {
  // The longest lifetime, in seconds; none: any expiry, never included.
  std::optional<int64_t> maxSeconds = {};
  // Beyond the bound (or asking never under one): true caps the lifetime to the bound, false
  // refuses the creation naming it.
  bool clamp = false;
  // The lifetime of a creation that asks none; none: it never expires (unless a maximum caps it).
  // Always within maxSeconds (checked at start).
  std::optional<int64_t> defaultSeconds = {};
  // Retention by size: the bound shrinks linearly with the content's size, from maxSeconds for
  // empty content to a tenth of it at `sizeLimit` bytes and beyond (maxSeconds must be set).
  bool bySize = false;
  int64_t sizeLimit = 0;

  // The longest lifetime allowed for content of `bytes` bytes; none: no bound.
  std::optional<int64_t> longestFor(int64_t bytes) const;
};

// "30d", "12h", "90m", "45s": `seconds` in the largest unit that divides it, as expires_in reads.
std::string expiryWords(int64_t seconds);

// The lifetime in seconds a creation of `bytes` bytes is stored with under `policy` when it asked
// for `asked` seconds (none: no expires_in): the default when it asked none, then bounded by
// longestFor: capped when the policy clamps or the lifetime was the default, else refused. None:
// it never expires. Failure: the client's message, naming the bound ("expires_in must be at most
// 30d", with "for content of N bytes" when the size lowered it).
std::expected<std::optional<int64_t>, std::string> boundedLifetime(const ExpiryPolicy& policy,
                                                                   std::optional<int64_t> asked,
                                                                   int64_t bytes);

// The lifetime in whole seconds (the fraction dropped toward zero) that `expiresIn` asks for;
// none when it is empty. Failure: the reader's message (text::parseExpiry).
std::expected<std::optional<int64_t>, std::string> askedLifetime(std::string_view expiresIn);

// The expiry of a paste or can created at `createdAt` that asked for `expiresIn`: none when the
// text is empty, else `createdAt` plus the duration (text::parseExpiry: whole days or the
// duration syntax) in whole seconds, the fraction dropped toward zero. Failure: the reader's
// message, which callers word into their own refusal.
std::expected<std::optional<int64_t>, std::string> expiryFrom(std::string_view expiresIn,
                                                              int64_t createdAt);

// The visibility a paste or can is stored with: "public" when `requested` is empty, else
// `requested` when it is "public" or "unlisted". Failure (kInvalid): "visibility must be public or
// unlisted". Returns a string literal on success.
std::expected<std::string_view, Error> storedVisibility(std::string_view requested);

// Whether a paste or can item may be stored with `language` (none: no language). Accepted as
// sent: none, the empty text, "auto" (the new page's "guess it"), "text", and every key and alias
// of the language registry, matched as the highlighter resolves names (white space trimmed, case
// ignored). Failure (kInvalid): unknownLanguage's message.
std::expected<void, Error> checkLanguage(std::optional<std::string_view> language);

// "unknown language "x"; known: go, python, ..., text": every key of the registry, in its order.
std::string unknownLanguage(std::string_view language);

// Whether a create that asked for `language` leaves the choice to the service: "auto" (trimmed,
// any case), or, where `absentIsOpen` (uploads and can items, which have always come without
// one), no language or the empty text.
bool languageLeftOpen(std::optional<std::string_view> language, bool absentIsOpen);

// How much of a content uploadLanguage guesses from: its first lines within this many bytes. The
// guesser is linear but not free (1 MiB of mixed code took 12 ms through the guess endpoint of a
// release build, 64 KiB 2 ms), a can may hold a thousand files, and the start of a file tells its
// language. A JSON text longer than this is not seen whole, so it is not guessed "json".
inline constexpr size_t kGuessBytes = 64 << 10;

// The language stored with text `content` whose create left the choice open: the registry key of
// the language `fileName` tells (languageByFileName: "main.cpp", "Dockerfile", "README.md";
// "notes.txt" and other plain-text names give "text"), else the guesser's answer on the content's
// first kGuessBytes as a registry key ("cpp" for the guesser's "c++"), else "text" (blank content,
// or a guess the registry does not hold). Never empty. Any bytes are accepted; whether they are
// text at all is decided before, by the caller.
std::string chosenLanguage(std::string_view fileName, std::string_view content);

// The language a create stores when it asked for `language`: chosenLanguage when the choice is
// left open (languageLeftOpen), else `language` as sent, for checkLanguage to judge.
std::optional<std::string> uploadLanguage(std::optional<std::string_view> language,
                                          bool absentIsOpen, std::string_view fileName,
                                          std::string_view content);

// ---- Pastes ----

// "content exceeds max N bytes": the refusal of a paste's content (or a body) over `maxTextBytes`.
std::string pasteTooLarge(int64_t maxTextBytes);

// The stored fields of paste request `p` made at `now`: reads `ExpiresIn`, checks the language,
// hashes the password, checks the custom slug (its form, then `slugTaken`), the visibility and
// the content type, in that order; the first failure decides the error, whose text is fit for the
// client, and a failed lookup or derivation passes its own error on, kind included. The expiry is
// bounded by `policy` (boundedLifetime, by the content's size). The result owns its values.
std::expected<PreparedPaste, Error> checkPasteFields(const Paste& p, int64_t now,
                                                     const SlugLookup& slugTaken,
                                                     const PasswordHasher& hash,
                                                     const ExpiryPolicy& policy = {});

// Every check of a paste creation: blank content (400), content over `maxTextBytes` (413), then
// checkPasteFields, whose error becomes a refusal through pasteRefusal.
std::expected<PreparedPaste, CreateRefusal> checkPaste(const Paste& p, int64_t maxTextBytes,
                                                       int64_t now, const SlugLookup& slugTaken,
                                                       const PasswordHasher& hash,
                                                       const ExpiryPolicy& policy = {});

// The refusal of a paste creation that failed with `e`, in the checks or in the store's insert:
// a full derivation queue is 503 with Retry-After; anything else is 400 with the error's own text
// (clients of the create have always been shown the engine's words, a custom slug taken between
// the check and the insert included), with the store's error kept for the answer when the
// database failed, so an engine that cannot serve is answered 503 and logged.
CreateRefusal pasteRefusal(Error e);

// Checks the fields of `p` (checkPasteFields, the slug asked of `store`, the real derivation)
// at `now` and stores it: the record-level path of tools, benchmarks and tests that make pastes
// without a front (no content or size rule). Failure: the first check's error or the store's.
std::expected<Paste, Error> checkAndStorePaste(Store& store, Paste p, int64_t now);

// ---- Cans ----

// The fields of a can to create, however the request carried them. Views into the request or
// its form, valid while the creation runs.
struct CanFields {
  std::string_view title = {};
  std::string_view description = {};
  std::string_view visibility = {};  // empty: public
  std::string_view expiresIn = {};   // a duration; empty: no expiry
  std::string_view password = {};    // empty: none
  std::string_view jsonItems = {};   // a JSON array of text items; empty: none
  // The language stored with every uploaded text file; none, empty or "auto": each file's own
  // (chosenLanguage). A file that is not text keeps none.
  std::optional<std::string_view> fileLanguage = {};
};

// "can exceeds max N items".
std::string canTooManyItems(size_t maxItems);

// The can record of `fields` made at `now`: visibility, expiry, the files' language and password
// hash, checked in that order. A derivation that fails for another reason than a full queue is
// logged under `route` and refused 500. The expiry is bounded by `policy` as for empty content;
// checkCanLifetime bounds it again once the items' size is known.
std::expected<NewCan, CreateRefusal> checkCanFields(const CanFields& fields, int64_t now,
                                                    std::string_view route,
                                                    const PasswordHasher& hash,
                                                    const ExpiryPolicy& policy = {});

// Bounds the expiry of `can` (made by checkCanFields from `expiresIn`) by `policy` for items of
// `bytes` bytes in all: a refusal (400) as boundedLifetime words it, else `can` updated.
std::optional<CreateRefusal> checkCanLifetime(NewCan& can, std::string_view expiresIn,
                                              int64_t bytes, const ExpiryPolicy& policy);

// The text items of `jsonItems` (none when empty), each within `maxItemBytes` and of a known
// language (checkLanguage), at most `maxItems` of them.
std::expected<std::vector<json::TextItem>, CreateRefusal> checkCanTexts(std::string_view jsonItems,
                                                                        size_t maxItems,
                                                                        int64_t maxItemBytes);

// An uploaded file about to become item number `itemsBefore + 1`: refused when the can is full or
// the file was over `maxItemBytes` (`exceeded`: the form reader kept only its size).
std::optional<CreateRefusal> checkCanFile(std::string_view fileName, bool exceeded, int64_t size,
                                          size_t itemsBefore, size_t maxItems,
                                          int64_t maxItemBytes);

// A can of `items` items: refused when it has none.
std::optional<CreateRefusal> checkCanNotEmpty(size_t items);

}  // namespace vorlane
