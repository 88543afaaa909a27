// Streaming reader of multipart/form-data request bodies (RFC 7578 over RFC 2046).
//
// The body is pulled through a BodySource and never held whole: text fields are kept in memory
// within a budget, file bytes in memory within a second budget and in anonymous temporary files
// beyond it, and every header block, part count and field size is bounded before memory is
// committed. Used by handlers that accept uploads. A MultipartForm is owned by the one request
// that read it; nothing here is synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/temp_file.h"

namespace vorlane::http {

// A form of more parts than this is refused.
inline constexpr int kMaxFormParts = 1000;
// Text fields may use the memory budget plus this much.
inline constexpr int64_t kFormTextSlack = 10 << 20;
// Charged against the text allowance for every part, on top of its header bytes: the bookkeeping
// a part costs beyond its bytes.
inline constexpr int64_t kFormPartOverhead = 200;
// Bounds on one part's header block, line endings included.
inline constexpr size_t kMaxPartHeaderBytes = 10 << 10;
inline constexpr size_t kMaxPartHeaderLines = 100;

struct MultipartLimits {
  // Total bytes of uploaded files kept in memory; bytes beyond go to temporary files. Text fields
  // and part overheads together may use maxMemory + kFormTextSlack. Negative counts as 0.
  int64_t maxMemory = 0;
  // A file larger than this is kept only as its name, headers and size (UploadedFile::exceeded);
  // the rest of its bytes are read and dropped, so the caller can refuse it by name without the
  // reader storing it. None: no such cap.
  std::optional<int64_t> maxFileBytes;
  // When set, total bytes of uploaded files kept in memory instead of maxMemory, which then
  // bounds only the text fields' allowance. Negative counts as 0.
  std::optional<int64_t> maxFileMemory = std::nullopt;
  // Files are left in the body, when its source keeps its bytes (BodySource::keepsBytes: a
  // spooled body), as ranges read back through UploadedFile; they then cost neither memory nor
  // a file of their own. The source must outlive the form.
  bool filesInPlace = false;
};

enum class MultipartFailure {
  kNotMultipart,    // Content-Type missing, malformed or not multipart/form-data
  kBadBoundary,     // boundary parameter missing or not a valid boundary
  kMalformed,       // bad delimiter line or bad part header line
  kUnexpectedEnd,   // the body ended before the close delimiter
  kHeaderTooLarge,  // a part header block over kMaxPartHeaderBytes or kMaxPartHeaderLines
  kTooManyParts,    // more than kMaxFormParts parts
  kTextTooLarge,    // text fields and part overheads over their allowance
  kBodyUnreadable,  // the BodySource failed
  kTempFile,        // a temporary file could not be created or written
};

struct MultipartError {
  MultipartFailure failure;
  std::string detail;  // for logs; not meant for clients

  // kInternal for kTempFile, kInvalid for the rest.
  Error toError() const;
};

// One uploaded file. Owns its bytes (in memory or in an anonymous temporary file, which is gone
// once this object is destroyed). Movable, not copyable.
class UploadedFile {
 public:
  UploadedFile() = default;
  UploadedFile(UploadedFile&&) noexcept = default;
  UploadedFile& operator=(UploadedFile&&) noexcept = default;

  // The file name as sent, reduced by reduceFileName; never empty.
  const std::string& fileName() const { return fileName_; }
  // The part's header fields, names canonical.
  const Headers& headers() const { return headers_; }
  // The part's Content-Type as sent, or the empty text.
  std::string_view contentType() const { return headers_.value("Content-Type"); }
  // Bytes the part held, counted in full even when exceeded().
  int64_t size() const { return size_; }
  // The file was larger than MultipartLimits::maxFileBytes; its bytes were not kept.
  bool exceeded() const { return exceeded_; }
  // The bytes are in memory rather than in a temporary file or the body's source.
  bool inMemory() const { return !spill_.has_value() && source_ == nullptr; }

  // The file's bytes: a view of the in-memory copy, or of `scratch` after reading the temporary
  // file into it. The view lives as long as this object and `scratch` stay unchanged. Fails with
  // Error::invalid when exceeded(), Error::internal when the temporary file cannot be read.
  std::expected<std::string_view, Error> contents(std::string& scratch) const;
  // The same as an owned copy.
  std::expected<std::string, Error> readAll() const;
  // Replaces `out` with up to `n` bytes from `offset` (fewer only at the end), from memory, the
  // temporary file or the body's source. Fails as contents does.
  std::expected<void, Error> readAt(int64_t offset, size_t n, std::string& out) const;

 private:
  friend class FormReader;

  std::string fileName_;
  Headers headers_;
  int64_t size_ = 0;
  bool exceeded_ = false;
  std::string data_;
  std::optional<TempFile> spill_;
  // Left in place (MultipartLimits::filesInPlace): the bytes at offset_ of the body's source.
  const BodySource* source_ = nullptr;
  int64_t offset_ = 0;
};

struct FileField {
  std::string name;
  std::vector<UploadedFile> files;  // in request order
};

class MultipartForm {
 public:
  // Text fields (parts without a file name) in request order; a name may repeat.
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
  // The first text value of `name`, or the empty text.
  std::string_view value(std::string_view name) const;
  bool hasValue(std::string_view name) const;

  // Fields that carry files, in the order each name first appeared.
  const std::vector<FileField>& fileFields() const { return fileFields_; }
  // The files of field `name` in request order; empty when none.
  std::span<const UploadedFile> files(std::string_view name) const;

  // Parts read, including those ignored for want of a form-data name.
  int partCount() const { return parts_; }

 private:
  friend class FormReader;

  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FileField> fileFields_;
  int parts_ = 0;
};

// The boundary of a multipart/form-data Content-Type value (type and parameter names are
// case-insensitive; the value may be quoted). Fails with kNotMultipart when the value does not
// parse or names another type, and kBadBoundary when the boundary is missing, empty, longer than
// 70 characters, holds characters outside RFC 2046's set or ends in a space.
std::expected<std::string, MultipartError> multipartBoundary(std::string_view contentType);

// Reads the whole form from `body`, whose Content-Type is `contentType`. The preamble and the
// epilogue are ignored (the epilogue is still read to the end of the body). Delimiter lines may
// carry trailing spaces and tabs; lines may end in CRLF or a bare LF. Parts without a
// Content-Disposition of type form-data with a non-empty name are read and dropped. A part whose
// file name is non-empty after reduceFileName is a file; any other part is a text field.
//
// Fails with the MultipartError that describes the first problem; whatever was read so far,
// temporary files included, is released. `body` is not read past the first failure.
std::expected<MultipartForm, MultipartError> readMultipartForm(std::string_view contentType,
                                                               BodySource& body,
                                                               const MultipartLimits& limits);

// The same over a request: its Content-Type header, and bodyStream when set (which must then
// outlive the form when files are left in place), otherwise body (whose files are copied).
std::expected<MultipartForm, MultipartError> readMultipartForm(const Request& request,
                                                               const MultipartLimits& limits);

// A file name reduced to its last "/"-separated element, trailing slashes ignored ("dir/a.png"
// and "dir/a.png/" give "a.png"); empty when nothing but slashes remains. Backslashes are kept:
// they are ordinary characters in file names here.
std::string_view reduceFileName(std::string_view name);

enum class FormPrecedence { kQueryFirst, kBodyFirst };

// The first value of `name`: by default from the query when the query has the name at all (even
// with an empty value), else from the form's text fields; the empty text when neither has it.
std::string_view formValue(const QueryParams& query, const MultipartForm& form,
                           std::string_view name,
                           FormPrecedence precedence = FormPrecedence::kQueryFirst);

}  // namespace vorlane::http
