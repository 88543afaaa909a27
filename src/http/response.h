// The answer a handler builds. Answers are buffered: the session writes status line, headers and
// body in one gathered write once the handler returns, with Content-Length and Date added.
//
// The body is a sequence of runs: bytes the answer owns, and immutable bytes it shares with other
// answers and with a cache (the parts of a large paste's page), kept alive by an owner it holds
// until the session has written them. Sharing is what keeps many concurrent answers of one large
// page from each costing a copy of it (20 views of a 72 MB page took 5 GB when each had its own).
// A middleware that must see the whole body as one string (a compressor) flattens it, once.
//
// Owned by the one handler thread serving the request, then by its session. Not synchronised; the
// owners of shared runs must be safe to release from another thread (shared_ptr is).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace vorlane::http {

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Headers to send; changes after `writeHeader` have no effect on the wire.
  Headers& header() { return headers_; }

  // Fixes the status and the headers. Only the first call counts; a later one is a superfluous
  // status write and is ignored.
  void writeHeader(int status);
  // Appends to the body, fixing status 200 first if nothing was fixed yet.
  void write(std::string_view data);
  // Like write, for a body the caller no longer needs: moved instead of copied when it is the
  // whole body.
  void write(std::string&& data);
  void write(const char* data) { write(std::string_view(data)); }
  // Appends `bytes` without copying them: they must stay unchanged while `owner` lives, and the
  // answer holds `owner` until it is written or dropped.
  void writeShared(std::string_view bytes, std::shared_ptr<const void> owner);

  bool wroteHeader() const { return wroteHeader_; }
  int status() const { return wroteHeader_ ? status_ : 200; }
  // The headers as fixed by writeHeader (or the current ones while nothing is fixed).
  const Headers& sentHeaders() const { return wroteHeader_ ? sent_ : headers_; }
  // The body's length, without flattening it.
  size_t bodySize() const;
  // Whether some of the body is shared (body() would then copy it into one string).
  bool bodyShared() const { return !shared_.empty(); }
  // The body's runs in order, for a gathered write; valid until the body next changes.
  std::vector<std::string_view> bodyRuns() const;
  // What the body holds, for the server's count of bytes held by unsent answers: the bytes the
  // answer owns, and each owner of shared runs (once) with the bytes of its runs here.
  struct Holding {
    size_t owned = 0;
    std::vector<std::pair<const void*, size_t>> shared;
  };
  Holding holding() const;
  // The body as one string: shared runs are copied into it first (once; they are then released).
  const std::string& body() const;
  std::string& mutableBody();
  // Drops the body, shared runs included, and its memory.
  void clearBody();
  // For a middleware that reshapes an answer its handler finished (a 304 for a conditional
  // request, a content coding): the headers that will be sent, and a replacement status.
  Headers& answerHeaders() { return wroteHeader_ ? sent_ : headers_; }
  void replaceStatus(int status) {
    writeHeader(status);
    status_ = status;
  }

  // The handler chose the answer's content coding itself (identity included): the encoding
  // middleware must not code it again.
  void keepCoding() { keepCoding_ = true; }
  bool codingKept() const { return keepCoding_; }

  // For a handler run on the I/O thread (Request::onIoThread) that finds the request needs more
  // than it may do there: called before anything is written or changed, it has the server run
  // the request again on a worker.
  void handOff() { handedOff_ = true; }
  bool handedOff() const { return handedOff_; }

 private:
  struct SharedRun {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
    bool owned = false;  // the answer's own bytes, kept as a run to stay in order
  };
  void flatten() const;

  Headers headers_;
  Headers sent_;
  // The runs before body_: shared ones, and owned bytes written before a shared run (kept as a
  // run whose owner is their string). Mutable since body() flattens on demand.
  mutable std::vector<SharedRun> shared_;
  mutable std::string body_;  // the bytes after the last shared run
  int status_ = 200;
  bool wroteHeader_ = false;
  bool keepCoding_ = false;
  bool handedOff_ = false;
};

}  // namespace vorlane::http
