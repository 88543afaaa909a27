// The content type stored for a file uploaded into a can, from its name and its first bytes.
//
// Used by the can creation endpoint. A pure function; safe on any thread.
#pragma once

#include <string_view>

namespace vorlane {

// The content type stored for an uploaded file, from its lower-cased name and its bytes, first
// match wins: the name's suffix .png, .jpg or .jpeg, .gif, .webp, .pdf gives the image or PDF
// type; else content longer than 8 bytes that starts with 0x89 0x50 gives "image/png"; else the
// signature of a compressed file or archive gives its type (gzip, zip and every format built on
// it, xz, zstd, bzip2, tar); else "text/plain". Returns a string literal.
std::string_view detectContentType(std::string_view fileName, std::string_view content);

}  // namespace vorlane
