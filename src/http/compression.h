// Content coding of answers (gzip and brotli) and the conditional-request step that shares its
// decisions: which coding a client accepts, which types are worth compressing, the compressors,
// and the middleware that applies both to every finished answer.
//
// Why a middleware around the router rather than the server's write path: answers are buffered,
// so the middleware sees each whole answer after its handler, on the handler's worker thread.
// Compressing there keeps the CPU off the I/O threads, which serve many connections each, and
// the server's write path stays a plain copy of bytes. The HTTP layer still knows nothing of
// pastes: it decides from the answer's status, Content-Type, ETag and size and the request's
// method, Accept-Encoding and If-None-Match alone.
//
// Bounds. CPU: dynamic answers use moderate levels (gzip 5, brotli 4), and bodies above 1 MiB
// fast ones (gzip 1, brotli 1); answers that already carry a Content-Encoding (the static files,
// compressed once at start) are left alone. Memory: a compressed body is written into a buffer
// no larger than the identity body (compression that gains nothing is dropped), and all
// compressions in flight in the process share one budget of buffer bytes; an answer that would
// exceed it is sent as it is. Once compressed, the identity body is freed, so an answer never
// holds more than its identity size after the step.
//
// Thread safety: the functions are pure apart from the budget, an atomic counter shared by all
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "http/router.h"

namespace vorlane::http {

enum class Coding { kIdentity, kGzip, kBrotli };

// The Content-Encoding token ("gzip", "br"); empty for identity.
std::string_view codingToken(Coding c);
// What a coded answer's tag carries inside its quotes ("-gz", "-br"); empty for identity.
std::string_view codingTagSuffix(Coding c);

// The coding to send given the request's Accept-Encoding (several lines joined with ","), none
// when the request has no such header. The highest q-value wins among br, gzip (or x-gzip) and
// identity, a tie going to br, then gzip, then identity; "*" gives its q to every coding the
// list does not name, identity included; q=0 refuses a coding. Identity that is neither named
// nor covered by "*" is acceptable but the last choice. When nothing is acceptable the answer
// is identity anyway. Unknown codings and elements with a malformed q are ignored. No header at
// all means identity. `gzipWinsTies` makes gzip win a tie with br instead, for answers whose
// gzip form costs far less to make (see GzipSplice).
Coding negotiateCoding(std::optional<std::string_view> acceptEncoding, bool gzipWinsTies = false);

// Whether an answer of this Content-Type is worth compressing: text/*, JSON, XML, JavaScript,
// SVG and the +json/+xml types. Images, archives, fonts, media and unknown types are not.
bool isCompressibleType(std::string_view contentType);

// The level the encoding middleware codes a body of `size` bytes with in `c` (not identity): the
// moderate one, or the fast one above `largeBody`. For handlers that code an answer themselves
// and keep the coded form, so that it matches what the middleware would send.
int dynamicLevel(Coding c, size_t size, size_t largeBody = size_t{1} << 20);

// `data` compressed with `c` (not identity) at `level`, or none when that fails or would not
// make it smaller.
std::optional<std::string> compressBody(Coding c, std::string_view data, int level);

// Gzip made of pieces compressed at different times, for answers whose large parts never change
// while a few small ones do (a page around cached markup): the large parts are compressed once
// and kept, and each answer compresses only its own small parts and splices. Deflate allows it:
// a piece is raw deflate blocks that refer only to its own bytes and end on a byte boundary
// (a sync flush, no final block), so pieces laid end to end are one valid deflate stream; the
// gzip trailer's CRC-32 is combined from the pieces' own. Brotli has no such splicing (its
// references to the built-in dictionary depend on the position in the stream).

// `data` as a piece: raw deflate at `level`, sync-flushed, with its CRC-32 and length; none if
// zlib fails.
struct DeflatePiece {
  std::string deflated;
  uint32_t crc = 0;
  size_t size = 0;
};
std::optional<DeflatePiece> deflatePiece(std::string_view data, int level);

// Builds one gzip member from bytes and pieces in order. Not thread-safe; one per answer.
class GzipSplice {
 public:
  // `level` applies to the bytes added with addBytes.
  explicit GzipSplice(int level = 6);
  ~GzipSplice();
  GzipSplice(const GzipSplice&) = delete;
  GzipSplice& operator=(const GzipSplice&) = delete;

  // Bytes compressed now, at the level given to the constructor.
  void addBytes(std::string_view data);
  // Bytes stored as they are (deflate's stored blocks), for a few bytes that change at every
  // answer: no compressor is set up for them.
  void addStored(std::string_view data);
  void addPiece(const DeflatePiece& piece);
  // Like addPiece, but the piece is not copied: `owner` keeps it unchanged and alive, and the
  // answer written by finishInto shares it.
  void addSharedPiece(const DeflatePiece& piece, std::shared_ptr<const void> owner);
  // The whole member; the splice is spent. None if zlib failed at any step.
  std::optional<std::string> finish();
  // Ends the member for writeInto; false if zlib failed at any step.
  bool seal();
  // Writes the member ended by a successful seal to `w`, shared pieces uncopied; the splice is
  // spent.
  void writeInto(ResponseWriter& w);

 private:
  void deflateNow(std::string_view data, int flush);
  void addCrc(std::string_view data);
  struct Shared {
    std::string before;  // the member's bytes made before the piece
    std::string_view piece;
    std::shared_ptr<const void> owner;
  };
  struct Stream;
  int level_;
  Stream* z_ = nullptr;  // set up by the first addBytes
  std::vector<Shared> shared_;
  std::string out_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

struct CompressionOptions {
  size_t minSize = 1024;             // smaller bodies are sent as they are
  size_t largeBody = 1 << 20;        // above this, the fast levels
  size_t budget = size_t{64} << 20;  // bytes of compression buffers in flight, all threads
};

// Runs the rest of the chain, then finishes its answer:
// - an answer of a compressible type gets "Vary: Accept-Encoding", compressed or not;
// - a 200 with an ETag to a GET or HEAD whose If-None-Match matches the tag the 200 would carry
//   (the coding's suffix included) becomes 304: no body, no Content-Type, Content-Length,
//   Content-Encoding or Accept-Ranges; ETag, Cache-Control, Vary and the other fields stay as
//   the 200 would have carried them;
// - otherwise a 200 to a non-HEAD request, of a compressible type, at least `minSize` long,
//   without Content-Encoding or Content-Range, is compressed with the negotiated coding; its
//   ETag gets the coding's suffix. When compressing gains nothing or the budget is spent, the
//   answer goes out as it is, under its identity tag, and a request naming that tag gets 304.
// Other statuses (206, 304, errors of other types) pass unchanged apart from Vary.
Middleware answerEncoding(CompressionOptions options = {});

}  // namespace vorlane::http
