// Uploads from a terminal: POST or PUT of "/" with the content as the raw body
// (curl --data-binary @-, curl -T, wget --post-file) or as the file fields of a multipart form
// (curl -F file=@x; several files make a can). Options come as short query parameters or as
// X- headers, and the answer is text a shell prints: the paste's absolute URL, then a line that
// deletes it again. With "Accept: application/json" the answer is the JSON create's instead.
//
// The checks, limits and storing are those of the JSON creates (PasteHandlers::createPaste,
// CanHandlers::createCan), and the creation bucket of the rate limiter applies to every upload.
// One TerminalUpload exists, built at start and only read afterwards; its handler runs on any
// number of threads at once, and what it uses synchronises itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/can_handlers.h"
#include "api/paste_handlers.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "service/services.h"

namespace vorlane {

// The options of one upload. Each is read from its query parameter first, else from its header:
//   lang      X-Lang      the language key; none or "auto": the one the file's name (or the
//                         title) tells, else the guesser's (creation_checks.h, chosenLanguage)
//   title     X-Title     the title
//   expires   X-Expires   a duration ("90m", "1h30m") or whole days ("7d")
//   burn      X-Burn      burn after the first read: 1/true/yes/on, 0/false/no/off; bare "?burn"
//                         reads as on
//   unlisted  X-Unlisted  keep it out of the public listing, the same words as burn
//   password  X-Password  a password readers must give
//   slug      X-Slug      a custom slug
struct UploadOptions {
  std::optional<std::string> language;
  std::optional<std::string> title;
  // As the creation checks read it: whole days or the duration syntax, trimmed.
  std::optional<std::string> expiresIn;
  bool burn = false;
  bool unlisted = false;
  std::optional<std::string> password;
  std::optional<std::string> slug;
  // Which of burn and slug were asked for, since neither applies to a can.
  bool burnGiven = false;
  // Whether unlisted was given at all: without it the server's default visibility applies.
  bool unlistedGiven = false;

  // The visibility asked for: empty when unlisted was not given.
  std::string_view visibility() const {
    if (!unlistedGiven) return {};
    return unlisted ? "unlisted" : "public";
  }
};

struct OptionError {
  std::string message;  // "invalid expires: ..."
  std::string hint;     // how to write it right, without the service's URL
};

// Reads the options of an upload. Fails on the first value that does not read: a duration that
// is neither the duration syntax nor whole days, a flag that is not one of the words above.
std::expected<UploadOptions, OptionError> parseUploadOptions(const http::QueryParams& query,
                                                             const http::Headers& headers);

// Whether the Accept field asks for application/json (any of its elements, parameters ignored).
bool acceptsJSON(const http::Headers& headers);

class TerminalUpload {
 public:
  // `pastes` and `cans` must outlive this object.
  TerminalUpload(Services s, PasteHandlers& pastes, CanHandlers& cans)
      : cfg_(s), pastes_(pastes), cans_(cans) {}

  // Answers POST / and PUT /: 201 with the links, or one line naming what is wrong and how to
  // do it right (JSON errors when JSON was asked for).
  void handleUpload(http::ResponseWriter& w, http::Request& r);
  // The route's admission, before a byte of the upload is read (http::BodyPolicy::admit): spends
  // a token of the client's creation bucket, or answers 429 when it is empty (one line, or JSON
  // when asked for). handleUpload does not check that bucket again; an upload that turns out to
  // be a can also spends a can token once its form shows several files.
  void admitUpload(http::ResponseWriter& w, http::Request& r);

 private:
  const Services cfg_;
  PasteHandlers& pastes_;
  CanHandlers& cans_;
};

}  // namespace vorlane
