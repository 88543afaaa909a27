// The answer that carries bytes chosen by a paste's author or an uploader (raw reads and can
// items): served with the type they were stored with, yet never sniffed into something else and
// never run as a page of this site, whatever they hold.
//
// A pure function of its arguments; safe on any thread.
#pragma once

#include <string>

#include "http/response.h"

namespace vorlane {

// Answers 200 with Content-Type `contentType`, X-Content-Type-Options "nosniff" and
// Content-Security-Policy "sandbox" (in that order), and `body`. Nothing may have been written
// to `w` yet.
void writeUntrusted(http::ResponseWriter& w, std::string contentType, std::string&& body);

}  // namespace vorlane
