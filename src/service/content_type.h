// The content type stored for uploaded bytes: for a file uploaded into a can, from its name and
// its first bytes; for a paste uploaded from the terminal, from its bytes (text/content_sniff).
//
// Used by the can creation endpoint and the terminal upload. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "storage/store.h"

namespace vorlane {

// The content type stored for an uploaded file, from its lower-cased name and its bytes, first
// match wins: the name's suffix .png, .jpg or .jpeg, .gif, .webp, .pdf gives the image or PDF
// type; else content longer than 8 bytes that starts with 0x89 0x50 gives "image/png"; else the
// signature of a compressed file or archive gives its type (gzip, zip and every format built on
// it, xz, zstd, bzip2, tar); else "text/plain". Returns a string literal.
std::string_view detectContentType(std::string_view fileName, std::string_view content);

// The leading bytes of a can file that detectContentType and uploadedFileType look at (the
// deepest signature, tar's, ends at 262).
inline constexpr size_t kSniffBytes = 4096;

// The type to store for a can file named `fileName` whose first bytes are `leading` (up to
// kSniffBytes of them; all of them when the file is that short, `whole`): detectContentType's
// answer unless that is "text/plain", else the sniffed type of the leading bytes when they are
// not UTF-8 text (a sequence cut by the end of a part read counts as text). Sets `file` when the
// item is a file, which then has no language. Returns a string literal.
std::string_view uploadedFileType(std::string_view fileName, std::string_view leading, bool whole,
                                  bool& file);

// Makes the uploaded paste `p` a file when its content is not text: its sniffed type and no
// language; text in another encoding gets the type that names its charset; UTF-8 text is left
// as it is, its type and language those its upload gave it.
void typeUploadedPaste(Paste& p);

}  // namespace vorlane
