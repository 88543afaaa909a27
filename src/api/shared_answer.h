// The answers of the reads that carry a large paste's content (raw, JSON and can item reads),
// written from the forms of the content cache (service/content_cache.h) instead of a copy each: the
// content, or its JSON string literal, is shared by every answer of the paste, and so are their
// gzip and brotli forms, which are made once per entry rather than per reader. A stalled reader
// then holds only its answer's own small runs (the JSON object around the literal, the gzip
// member's few bytes made now).
//
// The answers are byte for byte those of the ordinary path once decoded, with the same headers:
// a coded answer carries the coding's tag suffix and is marked for the encoding middleware to
// leave alone, which still adds Vary and turns a matching conditional request into 304. The
// codings are negotiated as the middleware does. A JSON answer in brotli is the one that is not
// shared: the middleware codes it whole per answer, as before (brotli cannot be spliced), and
// that answer then owns its coded bytes.
//
// Used by the paste and can handlers on worker threads. Safe on any thread; the cache
// synchronises itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "json/writer.h"
#include "service/content_cache.h"
#include "storage/store.h"

namespace vorlane {

// Whether `row`'s content is answered through the cache: one is given, the paste is not burned
// by its read (read once, and its content must not outlive it), and its content is over
// kSharedContentBytes or was left out of the row (read by lookUpPaste as a head).
bool answersShared(const ContentCache* cache, const PasteRow& row);

// The paste `idOrSlug` names, as a read of it looks it up (none, without a query, for a name no
// paste can have: pasteNamed): without its content when the cache
// knows the name for a large one (ContentReader then reads it, for the one lookup that makes
// its form), else whole, noting a large one's name.
std::expected<std::optional<PasteRow>, Error> lookUpPaste(Store& store, ContentCache* cache,
                                                          std::string_view idOrSlug);

// Reads the content of `head` (a row read without it) into it, for an answer that is not
// shared; false when the paste is gone since.
std::expected<bool, Error> fillContent(Store& store, PasteRow& head);

// Gives the content of a row read without it, for the lookup that makes its form: the store's
// read, its failure kept for the caller (`failed`); none when the paste is gone or the read
// failed.
struct ContentReader {
  Store& store;
  std::optional<Error> failed;
  std::optional<std::string> operator()(const PasteRow& head);
};

// The forms one answer needs, found made in the cache. A read on an I/O thread answers from them
// there (the work left is a lookup and a few small runs, no coding of the content); one that
// finds none hands itself to a worker, which makes what is missing.
struct ReadyForms {
  std::shared_ptr<const ContentCache::Form> body;   // the content, or its JSON literal
  std::shared_ptr<const ContentCache::Form> coded;  // its coded form, when the answer is coded
};
// The forms writeSharedContent (`json` false) or writeSharedJson (`json` true) needs to answer
// `r` with `row` (answersShared), when the cache holds every one made; none otherwise, and for
// a JSON answer in brotli, which the middleware would code whole.
std::optional<ReadyForms> readyForms(ContentCache& cache, const PasteRow& row,
                                     const http::Request& r, bool json);

// Answers 200 with `row`'s content as writeUntrusted would (the untrusted-content headers; any
// set on `w` before, such as ETag or Content-Disposition, are kept), from the cache: shared, and
// in gzip or brotli when the request accepts one and it gains. Call only when answersShared;
// `row.Content` is taken (moved into the cache, or dropped). With `ready` (from readyForms for
// this request), nothing is made; a row read without its content has it read through `read`
// when its form must be made. False, with nothing written, when the content is gone or cannot
// be read (`read.failed` then says why).
bool writeSharedContent(http::ResponseWriter& w, const http::Request& r, ContentCache& cache,
                        PasteRow& row, ContentReader& read,
                        const std::optional<ReadyForms>& ready = std::nullopt);

// Answers 200 with the JSON object `fields` (which must hold "content" as its first member, an
// empty string), the content's literal in place of that string, as writeJSON would; from the
// cache, shared, gzip spliced around the shared piece when gzip is chosen (brotli is left to
// the middleware). Call only when
// answersShared; `row.Content` is taken. With `ready`, nothing is made. `read` and the result as
// for writeSharedContent.
bool writeSharedJson(http::ResponseWriter& w, const http::Request& r, ContentCache& cache,
                     PasteRow& row, ContentReader& read, const json::Value& fields,
                     const std::optional<ReadyForms>& ready = std::nullopt);

}  // namespace vorlane
