// POST /api/guess-language: {"content": text} -> {"language": key}.
#include "api/guess_handler.h"

#include "json/decoder.h"
#include "language/guess.h"
#include "service/json_answer.h"
#include "service/rate_limit.h"

namespace vorlane {

void GuessHandler::handleGuessLang(http::ResponseWriter& w, http::Request& r) {
  // Set before the first return, so refusals carry the limit headers too.
  setRateLimitHeaders(w, 1, 5);
  // Checked before the body, so a client over its limit gets 429 even when its request is also
  // oversized or malformed.
  if (!rateLimitGuess(limits_, r)) return writeRateLimited(w, 1);
  if (r.bodyTooLarge) return writeErr(w, 413, "request body too large");
  std::string content;
  if (!json::decodeObject(r.body, {{"content", &content}})) {
    return writeErr(w, 400, "invalid json body");
  }
  writeJSON(w, 200, json::Value::object().set("language", guessLang(content)));
}

}  // namespace vorlane
