#include "http/multipart.h"

#include <fmt/core.h>
#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "http/chars.h"
#include "http/media_type.h"
#include "http/string_body_source.h"
#include "text/case.h"
#include "text/space.h"

namespace vorlane::http {
namespace {

constexpr size_t kMaxBoundary = 70;
// The longest undecided tail the scanner leaves unconsumed: "\r" "\n--" boundary "-".
constexpr size_t kMaxPending = kMaxBoundary + 5;
// Bytes moved from a new chunk onto an undecided tail at a time; enough to decide it.
constexpr size_t kTopUp = 256;
static_assert(kTopUp > kMaxPending);
// Writes to a temporary file are gathered into pieces of about this size.
constexpr size_t kSpillBuffer = 64 << 10;

bool isBoundaryChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

std::unexpected<MultipartError> fail(MultipartFailure f, std::string detail) {
  return std::unexpected(MultipartError{f, std::move(detail)});
}

}  // namespace

// Parser state for one form. The body arrives in chunks of any size; `process` consumes as much
// of the bytes it is given as it can decide on and leaves an undecided tail of at most
// kMaxPending bytes, which `feed` carries over to the next chunk.
class FormReader {
 public:
  FormReader(std::string_view boundary, const MultipartLimits& limits)
      : needle_("\n--" + std::string(boundary)),
        maxMemory_(std::max<int64_t>(limits.maxFileMemory.value_or(limits.maxMemory), 0)),
        maxFileBytes_(limits.maxFileBytes),
        filesInPlace_(limits.filesInPlace),
        textBudget_(std::max<int64_t>(limits.maxMemory, 0) >
                            std::numeric_limits<int64_t>::max() - kFormTextSlack
                        ? std::numeric_limits<int64_t>::max()
                        : std::max<int64_t>(limits.maxMemory, 0) + kFormTextSlack) {}

  std::expected<MultipartForm, MultipartError> run(BodySource& body) {
    if (filesInPlace_ && body.keepsBytes()) source_ = &body;
    while (true) {
      auto chunk = body.next();
      if (!chunk) return fail(MultipartFailure::kBodyUnreadable, "multipart: " + chunk.error());
      if (chunk->empty()) break;
      if (auto r = feed(*chunk); !r) return std::unexpected(std::move(r.error()));
    }
    // The close delimiter is the only way to a complete form; any tail left is undecidable.
    if (state_ != State::kEpilogue) {
      return fail(MultipartFailure::kUnexpectedEnd,
                  state_ == State::kPreamble ? "multipart: no boundary delimiter in body"
                                             : "multipart: body ended before the close delimiter");
    }
    form_.parts_ = parts_;
    return std::move(form_);
  }

 private:
  enum class State {
    kPreamble,       // discarding up to the first delimiter
    kDelimiter,      // just after "--boundary"
    kDelimiterDash,  // after "--boundary-"
    kPadding,        // in spaces and tabs after the boundary
    kPaddingCr,      // after the CR that should end the delimiter line
    kHeaders,        // in a part's header block
    kBody,           // in a part's content
    kEpilogue,       // after the close delimiter
  };
  enum class Sink { kDiscard, kText, kFile };
  enum class Match { kYes, kNo, kMore };

  // Every call of `process` knows where in the body its bytes begin (base_), so that a file
  // left in place knows where its content starts.
  std::expected<void, MultipartError> feed(std::string_view chunk) {
    int64_t at = fed_;  // the body offset of chunk[0]
    fed_ += static_cast<int64_t>(chunk.size());
    // An undecided tail is completed from the front of the chunk, a little at a time. As soon as
    // the scanner has consumed all of the old tail, the rest of the chunk is scanned where it
    // lies, so almost every byte is looked at in place.
    while (!carry_.empty()) {
      if (chunk.empty()) return {};
      size_t old = carry_.size();
      size_t take = std::min(chunk.size(), kTopUp);
      carry_.append(chunk.data(), take);
      base_ = carryAt_;
      auto n = process(carry_);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n >= old) {
        chunk.remove_prefix(*n - old);
        at += static_cast<int64_t>(*n - old);
        carry_.clear();
      } else {
        carry_.erase(0, *n);
        carryAt_ += static_cast<int64_t>(*n);
        chunk.remove_prefix(take);
        at += static_cast<int64_t>(take);
      }
    }
    base_ = at;
    auto n = process(chunk);
    if (!n) return std::unexpected(std::move(n.error()));
    carry_.assign(chunk.substr(*n));
    carryAt_ = at + static_cast<int64_t>(*n);
    return {};
  }

  // Consumes a prefix of `d`; the rest cannot be decided without more bytes.
  std::expected<size_t, MultipartError> process(std::string_view d) {
    size_t pos = 0;
    while (true) {
      std::string_view rest = d.substr(pos);
      switch (state_) {
        case State::kPreamble:
        case State::kBody: {
          auto n = scanContent(rest);
          if (!n) return std::unexpected(std::move(n.error()));
          pos += *n;
          if (state_ == State::kPreamble || state_ == State::kBody) return pos;
          break;
        }
        case State::kDelimiter:
          if (rest.empty()) return pos;
          if (rest[0] == '-') {
            state_ = State::kDelimiterDash;
            ++pos;
          } else {
            state_ = State::kPadding;
          }
          break;
        case State::kDelimiterDash:
          if (rest.empty()) return pos;
          if (rest[0] != '-')
            return fail(MultipartFailure::kMalformed, "multipart: bad close delimiter");
          state_ = State::kEpilogue;
          ++pos;
          break;
        case State::kPadding: {
          size_t i = 0;
          while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
          pos += i;
          if (i == rest.size()) return pos;
          if (rest[i] == '\r') {
            state_ = State::kPaddingCr;
            ++pos;
          } else if (rest[i] == '\n') {
            ++pos;
            if (auto r = startPart(); !r) return std::unexpected(std::move(r.error()));
          } else {
            return fail(MultipartFailure::kMalformed, "multipart: junk after boundary delimiter");
          }
          break;
        }
        case State::kPaddingCr:
          if (rest.empty()) return pos;
          if (rest[0] != '\n') {
            return fail(MultipartFailure::kMalformed,
                        "multipart: bare CR after boundary delimiter");
          }
          ++pos;
          if (auto r = startPart(); !r) return std::unexpected(std::move(r.error()));
          break;
        case State::kHeaders: {
          auto n = readHeaders(rest);
          if (!n) return std::unexpected(std::move(n.error()));
          pos += *n;
          if (state_ == State::kBody && sink_ == Sink::kFile && source_ != nullptr) {
            file_.source_ = source_;
            file_.offset_ = base_ + static_cast<int64_t>(pos);
          }
          if (state_ == State::kHeaders) return pos;
          break;
        }
        case State::kEpilogue:
          return d.size();
      }
    }
  }

  // What follows a candidate "--boundary" that ends at `p`: a delimiter when it is followed by
  // "--", a space, a tab or a line ending; "--boundaryX" is content.
  static Match matchAfter(std::string_view d, size_t p) {
    if (p >= d.size()) return Match::kMore;
    char c = d[p];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Match::kYes;
    if (c != '-') return Match::kNo;
    if (p + 1 >= d.size()) return Match::kMore;
    return d[p + 1] == '-' ? Match::kYes : Match::kNo;
  }

  // Content of a part (or the preamble) up to the next delimiter. A delimiter is "\n--boundary"
  // (its CR, if any, belongs to it too) or, at the very start of the body or of a part's content,
  // "--boundary" alone. memmem finds each candidate; bytes before it go to the sink in one piece.
  // When no candidate is left, only a tail that could still begin one (a "\n" followed by a
  // prefix of "--boundary", or a final CR) is held back, so the next call never rescans old
  // bytes and the held-back tail stays under kMaxPending.
  std::expected<size_t, MultipartError> scanContent(std::string_view d) {
    const std::string_view needle = needle_;
    const std::string_view dash = needle.substr(1);
    if (lineStart_) {
      if (d.size() < dash.size() && dash.starts_with(d)) return 0;
      lineStart_ = false;
      if (d.starts_with(dash)) {
        Match m = matchAfter(d, dash.size());
        if (m == Match::kMore) {
          lineStart_ = true;
          return 0;
        }
        if (m == Match::kYes) {
          if (auto r = endContent(); !r) return std::unexpected(std::move(r.error()));
          return dash.size();
        }
      }
    }
    size_t from = 0;
    while (from < d.size()) {
      const void* hit = ::memmem(d.data() + from, d.size() - from, needle.data(), needle.size());
      if (hit == nullptr) break;
      size_t h = static_cast<const char*>(hit) - d.data();
      Match m = matchAfter(d, h + needle.size());
      if (m == Match::kNo) {
        from = h + 1;
        continue;
      }
      size_t end = h > 0 && d[h - 1] == '\r' ? h - 1 : h;
      if (auto r = emit(d.substr(0, end)); !r) return std::unexpected(std::move(r.error()));
      if (m == Match::kMore) return end;
      if (auto r = endContent(); !r) return std::unexpected(std::move(r.error()));
      return h + needle.size();
    }
    size_t keep = undecidedTail(d, from);
    if (auto r = emit(d.substr(0, keep)); !r) return std::unexpected(std::move(r.error()));
    return keep;
  }

  // Start of the shortest suffix of `d` that may still become a delimiter, given that no full
  // candidate starts at or after `from`.
  size_t undecidedTail(std::string_view d, size_t from) const {
    const std::string_view needle = needle_;
    size_t n = d.size();
    size_t i = std::max(from, n >= needle.size() ? n - needle.size() + 1 : 0);
    while (i < n) {
      const void* nl = std::memchr(d.data() + i, '\n', n - i);
      if (nl == nullptr) break;
      i = static_cast<const char*>(nl) - d.data();
      if (needle.starts_with(d.substr(i))) return i > 0 && d[i - 1] == '\r' ? i - 1 : i;
      ++i;
    }
    return n > 0 && d[n - 1] == '\r' ? n - 1 : n;
  }

  std::expected<void, MultipartError> endContent() {
    if (state_ == State::kBody) {
      if (auto r = finishPart(); !r) return r;
    }
    state_ = State::kDelimiter;
    return {};
  }

  std::expected<void, MultipartError> startPart() {
    if (++parts_ > kMaxFormParts) {
      return fail(MultipartFailure::kTooManyParts,
                  fmt::format("multipart: more than {} parts", kMaxFormParts));
    }
    state_ = State::kHeaders;
    line_.clear();
    headerBytes_ = 0;
    headerLines_ = 0;
    rawHeaders_.clear();
    return {};
  }

  // Header lines up to the empty line; each line is taken from `d` in place unless it straddles
  // chunks, in which case its start waits in line_.
  std::expected<size_t, MultipartError> readHeaders(std::string_view d) {
    size_t pos = 0;
    while (pos < d.size()) {
      const void* nl = std::memchr(d.data() + pos, '\n', d.size() - pos);
      size_t end = nl != nullptr ? static_cast<const char*>(nl) - d.data() : d.size();
      size_t take = end - pos + (nl != nullptr ? 1 : 0);
      if (headerBytes_ + take > kMaxPartHeaderBytes) {
        return fail(MultipartFailure::kHeaderTooLarge,
                    fmt::format("multipart: part header block over {} bytes", kMaxPartHeaderBytes));
      }
      headerBytes_ += take;
      if (nl == nullptr) {
        line_.append(d.substr(pos));
        return d.size();
      }
      std::string_view line = d.substr(pos, end - pos);
      if (!line_.empty()) {
        line_.append(line);
        line = line_;
      }
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        line_.clear();
        if (auto r = beginContent(); !r) return std::unexpected(std::move(r.error()));
        return pos;
      }
      if (auto r = headerLine(line); !r) return std::unexpected(std::move(r.error()));
      line_.clear();
    }
    return pos;
  }

  std::expected<void, MultipartError> headerLine(std::string_view line) {
    if (++headerLines_ > kMaxPartHeaderLines) {
      return fail(MultipartFailure::kHeaderTooLarge,
                  fmt::format("multipart: more than {} part header lines", kMaxPartHeaderLines));
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous field.
      if (rawHeaders_.empty()) {
        return fail(MultipartFailure::kMalformed, "multipart: continuation line before any header");
      }
      std::string_view more = text::trimSpacesAndTabs(line);
      if (!more.empty()) {
        std::string& v = rawHeaders_.back().second;
        if (!v.empty()) v.push_back(' ');
        v.append(more);
      }
      return {};
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
      return fail(MultipartFailure::kMalformed, "multipart: malformed part header line");
    }
    rawHeaders_.emplace_back(std::string(name),
                             std::string(text::trimSpacesAndTabs(line.substr(colon + 1))));
    return {};
  }

  // The header block is complete: decide what the part is.
  std::expected<void, MultipartError> beginContent() {
    state_ = State::kBody;
    lineStart_ = true;
    sink_ = Sink::kDiscard;
    if (auto r = chargeText(kFormPartOverhead + static_cast<int64_t>(headerBytes_)); !r) return r;

    const std::string* disposition = nullptr;
    for (const auto& [k, v] : rawHeaders_) {
      if (text::equalsIgnoreAsciiCase(k, "Content-Disposition")) {
        disposition = &v;
        break;
      }
    }
    if (disposition == nullptr) return {};
    // A part whose disposition does not parse is ignored like one without a name.
    auto cd = parseMediaType(*disposition);
    if (!cd || cd->type != "form-data") return {};
    std::optional<std::string_view> name = cd->param("name");
    if (!name || name->empty()) return {};
    std::string_view fileName;
    if (auto fn = cd->param("filename")) fileName = reduceFileName(*fn);

    if (fileName.empty()) {
      form_.values_.emplace_back(std::string(*name), std::string());
      sink_ = Sink::kText;
      return {};
    }
    file_ = UploadedFile();
    file_.fileName_ = fileName;
    for (auto& [k, v] : rawHeaders_) file_.headers_.add(k, std::move(v));
    fileFieldName_ = *name;
    sink_ = Sink::kFile;
    return {};
  }

  std::expected<void, MultipartError> chargeText(int64_t n) {
    if (n > textBudget_ - textCharged_) {
      return fail(MultipartFailure::kTextTooLarge,
                  fmt::format("multipart: text fields over {} bytes", textBudget_));
    }
    textCharged_ += n;
    return {};
  }

  std::expected<void, MultipartError> emit(std::string_view piece) {
    if (piece.empty()) return {};
    switch (sink_) {
      case Sink::kDiscard:
        return {};
      case Sink::kText:
        if (auto r = chargeText(static_cast<int64_t>(piece.size())); !r) return r;
        form_.values_.back().second.append(piece);
        return {};
      case Sink::kFile:
        return emitFile(piece);
    }
    return {};
  }

  std::expected<void, MultipartError> emitFile(std::string_view piece) {
    UploadedFile& f = file_;
    f.size_ += static_cast<int64_t>(piece.size());
    if (f.exceeded_) return {};
    if (maxFileBytes_ && f.size_ > *maxFileBytes_) {
      f.exceeded_ = true;
      f.source_ = nullptr;
      fileMemory_ -= static_cast<int64_t>(f.data_.size());
      std::string().swap(f.data_);
      f.spill_.reset();
      spillBuffer_.clear();
      return {};
    }
    // In place: the content runs on in the body from the offset noted at its start.
    if (f.source_ != nullptr) return {};
    if (!f.spill_) {
      if (static_cast<int64_t>(piece.size()) <= maxMemory_ - fileMemory_) {
        f.data_.append(piece);
        fileMemory_ += static_cast<int64_t>(piece.size());
        return {};
      }
      // Over the memory budget: this file moves to disk, with what it had in memory.
      auto tf = TempFile::create();
      if (!tf) return fail(MultipartFailure::kTempFile, "multipart: " + tf.error().message);
      f.spill_.emplace(std::move(*tf));
      if (auto r = spill(f.data_); !r) return r;
      fileMemory_ -= static_cast<int64_t>(f.data_.size());
      std::string().swap(f.data_);
    }
    return spill(piece);
  }

  std::expected<void, MultipartError> spill(std::string_view piece) {
    if (spillBuffer_.size() + piece.size() > kSpillBuffer) {
      if (auto r = flushSpill(); !r) return r;
    }
    if (piece.size() >= kSpillBuffer) {
      if (auto r = file_.spill_->append(piece); !r) {
        return fail(MultipartFailure::kTempFile, "multipart: " + r.error().message);
      }
      return {};
    }
    spillBuffer_.append(piece);
    return {};
  }

  std::expected<void, MultipartError> flushSpill() {
    if (spillBuffer_.empty()) return {};
    auto r = file_.spill_->append(spillBuffer_);
    spillBuffer_.clear();
    if (!r) return fail(MultipartFailure::kTempFile, "multipart: " + r.error().message);
    return {};
  }

  std::expected<void, MultipartError> finishPart() {
    if (sink_ == Sink::kFile) {
      // Bytes are checked against the cap as they arrive; an empty file only here (a negative
      // cap refuses even that).
      if (maxFileBytes_ && file_.size_ > *maxFileBytes_) {
        file_.exceeded_ = true;
        file_.source_ = nullptr;
      }
      if (file_.spill_) {
        if (auto r = flushSpill(); !r) return r;
      }
      auto [it, inserted] = fileIndex_.try_emplace(fileFieldName_, form_.fileFields_.size());
      if (inserted) form_.fileFields_.push_back(FileField{fileFieldName_, {}});
      form_.fileFields_[it->second].files.push_back(std::move(file_));
      file_ = UploadedFile();
    }
    sink_ = Sink::kDiscard;
    return {};
  }

  const std::string needle_;  // "\n--" + boundary
  const int64_t maxMemory_;
  const std::optional<int64_t> maxFileBytes_;
  const bool filesInPlace_;
  const BodySource* source_ = nullptr;  // set when files are left in place
  int64_t fed_ = 0;                     // body bytes fed so far
  int64_t base_ = 0;                    // the body offset of the bytes `process` is given
  int64_t carryAt_ = 0;                 // the body offset of carry_[0]
  const int64_t textBudget_;

  State state_ = State::kPreamble;
  // At the start of the body or of a part's content, where "--boundary" needs no line break.
  bool lineStart_ = true;
  std::string carry_;

  int parts_ = 0;
  std::string line_;
  size_t headerBytes_ = 0;
  size_t headerLines_ = 0;
  std::vector<std::pair<std::string, std::string>> rawHeaders_;

  Sink sink_ = Sink::kDiscard;
  int64_t textCharged_ = 0;
  int64_t fileMemory_ = 0;
  UploadedFile file_;
  std::string fileFieldName_;
  std::string spillBuffer_;
  std::unordered_map<std::string, size_t> fileIndex_;

  MultipartForm form_;
};

Error MultipartError::toError() const {
  return failure == MultipartFailure::kTempFile ? Error::internal(detail) : Error::invalid(detail);
}

std::expected<std::string_view, Error> UploadedFile::contents(std::string& scratch) const {
  if (exceeded_) return std::unexpected(Error::invalid("uploaded file exceeds the size limit"));
  if (source_ != nullptr) {
    if (auto r = source_->readAt(offset_, static_cast<size_t>(size_), scratch); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return std::string_view(scratch);
  }
  if (!spill_) return std::string_view(data_);
  if (auto r = spill_->readAll(scratch); !r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch);
}

std::expected<std::string, Error> UploadedFile::readAll() const {
  if (inMemory() && !exceeded_) return data_;
  std::string out;
  auto r = contents(out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, Error> UploadedFile::readAt(int64_t offset, size_t n, std::string& out) const {
  if (exceeded_) return std::unexpected(Error::invalid("uploaded file exceeds the size limit"));
  if (source_ != nullptr) {
    const int64_t from = std::clamp<int64_t>(offset, 0, size_);
    return source_->readAt(
        offset_ + from,
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - from)), out);
  }
  if (spill_) return spill_->readAt(offset, n, out);
  const size_t from = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), data_.size());
  out.assign(data_, from, n);
  return {};
}

std::string_view MultipartForm::value(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

bool MultipartForm::hasValue(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const auto& p) { return p.first == name; });
}

std::span<const UploadedFile> MultipartForm::files(std::string_view name) const {
  for (const FileField& f : fileFields_) {
    if (f.name == name) return f.files;
  }
  return {};
}

std::expected<std::string, MultipartError> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt) return fail(MultipartFailure::kNotMultipart, "multipart: " + mt.error().message);
  if (mt->type != "multipart/form-data") {
    return fail(MultipartFailure::kNotMultipart,
                "multipart: content type is not multipart/form-data");
  }
  std::optional<std::string_view> b = mt->param("boundary");
  if (!b) return fail(MultipartFailure::kBadBoundary, "multipart: no boundary parameter");
  if (b->empty() || b->size() > kMaxBoundary || b->back() == ' ' ||
      !std::all_of(b->begin(), b->end(),
                   [](char c) { return isBoundaryChar(static_cast<unsigned char>(c)); })) {
    return fail(MultipartFailure::kBadBoundary, "multipart: invalid boundary");
  }
  return std::string(*b);
}

std::expected<MultipartForm, MultipartError> readMultipartForm(std::string_view contentType,
                                                               BodySource& body,
                                                               const MultipartLimits& limits) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return std::unexpected(std::move(boundary.error()));
  FormReader reader(*boundary, limits);
  return reader.run(body);
}

std::expected<MultipartForm, MultipartError> readMultipartForm(const Request& request,
                                                               const MultipartLimits& limits) {
  std::string_view contentType = request.headers.value("Content-Type");
  if (request.bodyStream != nullptr)
    return readMultipartForm(contentType, *request.bodyStream, limits);
  // The source over a buffered body ends here, so nothing may be left in it.
  StringViewBodySource body(request.body);
  MultipartLimits copied = limits;
  copied.filesInPlace = false;
  return readMultipartForm(contentType, body, copied);
}

std::string_view reduceFileName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view formValue(const QueryParams& query, const MultipartForm& form,
                           std::string_view name, FormPrecedence precedence) {
  if (precedence == FormPrecedence::kQueryFirst) {
    return query.has(name) ? query.get(name) : form.value(name);
  }
  return form.hasValue(name) ? form.value(name) : query.get(name);
}

}  // namespace vorlane::http
