// The language-guessing endpoint.
//
// Holds only the limiter it is given, which synchronises itself; safe on any number of threads.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "service/rate_limit.h"
#include "service/services.h"

namespace vorlane {

class GuessHandler {
 public:
  explicit GuessHandler(Services s) : limits_(s.limits) {}

  // Answers the request; failures are answered, never returned.
  void handleGuessLang(http::ResponseWriter& w, http::Request& r);

 private:
  limiter& limits_;
};

}  // namespace vorlane
