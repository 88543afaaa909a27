// The answer that carries bytes chosen by a paste's author or an uploader (raw reads and can
// items): served with the type they were stored with, yet never sniffed into something else and
// never run as a page of this site, whatever they hold. Also the two header values such answers
// derive from what was stored: the Content-Type with its character set made explicit, and the
// Content-Disposition that names an uploaded file.
//
// Used by the raw read and the can item endpoint. Pure functions of their arguments; safe on any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace vorlane {

// The Content-Type to send for content stored as `storedType`: a text type ("text/...", in any
// case) with no charset parameter gets "; charset=utf-8" appended when `body` is well-formed
// UTF-8, so a browser does not guess a legacy encoding for it. Text created through the JSON API
// always is; an uploaded file may not be, and then nothing is claimed. Every other value is
// returned exactly as stored: other types, types that name a charset, and values that do not
// parse as a media type at all. Never fails.
std::string servedContentType(std::string storedType, std::string_view body);
// The same, for a body already known to be well-formed UTF-8 (`utf8`) or not.
std::string servedContentTypeForUtf8(std::string storedType, bool utf8);

// A Content-Disposition value of type "inline", or "attachment" when `download`, naming the file
// `fileName` (UTF-8): any directory part ("/" or "\\") and control characters are dropped, the
// rest goes in `filename*` percent-encoded in UTF-8 (RFC 8187; only attr-chars kept as they are),
// preceded by a plain `filename` in quotes for clients that know only that form, with each byte
// outside printable ASCII, and the quote and backslash, written as "_". A name with nothing left
// gives the bare type. Never fails.
std::string contentDisposition(std::string_view fileName, bool download);

// Answers 200 with Content-Type servedContentType(contentType, body), X-Content-Type-Options
// "nosniff" and Content-Security-Policy "sandbox", and `body`. Headers already set on `w` (such
// as a Content-Disposition) are kept. Nothing may have been written to `w` yet.
void writeUntrusted(http::ResponseWriter& w, std::string contentType, std::string&& body);
// The headers of writeUntrusted alone, for a caller that writes a body of its own choosing
// (shared, or coded) whose content is well-formed UTF-8 or not (`utf8`).
void setUntrustedHeaders(http::ResponseWriter& w, std::string contentType, bool utf8);

}  // namespace vorlane
