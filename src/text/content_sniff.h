// What uploaded bytes are: text to show (UTF-8, or another encoding that decodes cleanly) or a
// file that is not text (an image, an archive, a PDF, audio or video, or bytes no text encoding
// explains), and the media type to store for them; the reverse questions asked of a stored type
// (is it a file, which charset its text is in) and the decoding of such text for the page.
//
// The create paths that take uploaded bytes (terminal uploads and can files) sniff once at
// creation; storage asks storedAsBytes to size listed rows, the paste page asks isFileType and
// storedCharset. A table of leading signatures: every format the page treats apart is told by its
// first bytes, and a general database of file types would name many types the page shows alike
// (as a file card) while still needing our own rules for what text decodes "cleanly".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::text {

// What sniffContent found.
struct Sniffed {
  // Not text: stored under `type`, shown as a file, never highlighted.
  bool file = false;
  // The media type to store: a file's type, "text/plain; charset=..." for text in another
  // encoding, or empty for UTF-8 text (which keeps whatever type its creation gave it).
  std::string_view type;
};

// Classifies `bytes`, first match wins:
// 1. a signature of a common binary format at its start (PNG, GIF, JPEG, WebP, AVIF, TIFF, PDF,
//    gzip, zip, xz, zstd, bzip2, 7z, tar, MP3, Ogg, FLAC, WAV, MP4, WebM) gives that format's
//    type, a file;
// 2. a UTF-16 byte order mark, with the rest decoding cleanly in that order (an even length,
//    surrogates paired, no control character but tab, line feed, form feed, carriage return and
//    escape, which coloured terminal logs hold),
//    is text "text/plain; charset=utf-16le" (or be);
// 3. well-formed UTF-8 without a NUL byte (empty included) is UTF-8 text;
// 4. bytes that all stand for characters in windows-1252 (none of its five unassigned bytes, no
//    control character but the five above) are text "text/plain; charset=windows-1252"; Latin-1
//    text is covered, since windows-1252 only assigns printable characters where Latin-1 has C1
//    controls, which text does not hold;
// 5. anything else is a file, "application/octet-stream".
Sniffed sniffContent(std::string_view bytes);

// Whether a paste stored under `contentType` is a file: the type of a format sniffContent names
// (image, audio and video types, PDF, the archive and compressed types, octet-stream). Case is
// ignored, parameters too.
bool isFileType(std::string_view contentType);

// The charset that `contentType` names when it is one that sniffContent stores for text not in
// UTF-8 ("utf-16le", "utf-16be", "windows-1252"); empty otherwise.
std::string_view storedCharset(std::string_view contentType);

// Whether the size of content stored under `contentType` counts bytes rather than characters: a
// file, or text stored in another encoding.
inline bool storedAsBytes(std::string_view contentType) {
  return isFileType(contentType) || !storedCharset(contentType).empty();
}

// Whether a file of `contentType` is an image a browser shows in an <img>: PNG, GIF, JPEG, WebP,
// AVIF.
bool isPreviewImage(std::string_view contentType);

// `bytes` decoded from `charset` (one storedCharset gives) into UTF-8, a leading byte order mark
// dropped. A byte or unit that does not decode (which sniffContent ruled out for what it stored)
// becomes U+FFFD. An unknown charset gives the bytes unchanged.
std::string decodeToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace vorlane::text
