// Double-quoted renderings of untrusted text for messages that name what a client sent (duration
// errors, oversized upload names). Both keep the output one line of valid UTF-8 whatever the
// input bytes are.
//
// Used by the duration reader and the can-creation endpoint. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::text {

// `"` + s + `"`, with a backslash before each `"` and `\`, and every byte below 0x20 or at 0x80
// and above written as \xHH (lower-case hex). Multi-byte characters are thus escaped byte by
// byte; DEL (0x7F) is kept. Never fails.
std::string quoteAscii(std::string_view s);

// `"` + s + `"` where printable characters (see text/printable.h) stay as UTF-8, `"` and `\` get a
// backslash, BEL BS FF LF CR TAB VT become \a \b \f \n \r \t \v, other bytes below 0x20 and DEL
// become \xHH, each byte that does not start a valid UTF-8 sequence becomes \xHH, and other
// non-printable characters become \uHHHH (or \UHHHHHHHH beyond U+FFFF). Hex is lower-case. Valid
// UTF-8 rejects overlong forms, surrogates and code points beyond U+10FFFF; an invalid sequence
// is escaped one byte at a time. Never fails.
std::string quote(std::string_view s);

}  // namespace vorlane::text
