// The language-guessing endpoint.
//
// Stateless apart from the process limiter; safe on any number of threads.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace vorlane {

class GuessHandler {
 public:
  void handleGuessLang(http::ResponseWriter& w, http::Request& r);
};

}  // namespace vorlane
