#include "http/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <utility>

#include "http/entity_tag.h"
#include "text/case.h"
#include "text/space.h"

namespace vorlane::http {
namespace {

constexpr int kGzipLevel = 5;
constexpr int kBrotliLevel = 4;
constexpr int kFastGzipLevel = 1;
constexpr int kFastBrotliLevel = 1;

// A q-value as thousandths: "1", "1.0", "0.5", "0.125"; none when malformed.
std::optional<int> parseQ(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (s[0] != '0' && s[0] != '1') return std::nullopt;
  int whole = s[0] - '0';
  if (s.size() == 1) return whole * 1000;
  if (s[1] != '.') return std::nullopt;
  int frac = 0, digits = 0;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    frac = frac * 10 + (c - '0');
    ++digits;
  }
  for (; digits < 3; ++digits) frac *= 10;
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

// Bytes of compression buffers held by all threads now.
std::atomic<size_t> inFlight{0};

bool reserve(size_t n, size_t budget) {
  size_t cur = inFlight.load(std::memory_order_relaxed);
  do {
    if (n > budget || cur > budget - n) return false;
  } while (!inFlight.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

std::optional<std::string> gzip(std::string_view data, int level) {
  if (data.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  int rc = Z_STREAM_ERROR;
  // Never more room than the identity body: a result that does not fit gains nothing.
  out.resize_and_overwrite(data.size(), [&](char* buf, size_t cap) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(cap);
    rc = deflate(&zs, Z_FINISH);
    return rc == Z_STREAM_END ? static_cast<size_t>(zs.total_out) : 0;
  });
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> brotli(std::string_view data, int level) {
  // A window no larger than the body: the encoder's ring buffer is sized by it.
  int lgwin = BROTLI_MIN_WINDOW_BITS;
  while (lgwin < BROTLI_DEFAULT_WINDOW && (size_t{1} << lgwin) < data.size()) ++lgwin;
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(data.size(), [&](char* buf, size_t cap) {
    size_t n = cap;
    ok = BrotliEncoderCompress(level, lgwin, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &n,
                               reinterpret_cast<uint8_t*>(buf)) == BROTLI_TRUE;
    return ok ? n : 0;
  });
  if (!ok || out.size() >= data.size()) return std::nullopt;
  return out;
}

bool listsToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (text::equalsIgnoreAsciiCase(text::trimSpacesAndTabs(v.substr(0, comma)), token)) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::string_view codingToken(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return "";
}

std::string_view codingTagSuffix(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return "-gz";
    case Coding::kBrotli:
      return "-br";
    case Coding::kIdentity:
      break;
  }
  return "";
}

Coding negotiateCoding(std::optional<std::string_view> acceptEncoding, bool gzipWinsTies) {
  if (!acceptEncoding) return Coding::kIdentity;
  std::optional<int> br, gz, identity, star;
  std::string_view list = *acceptEncoding;
  while (true) {
    size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    size_t semi = element.find(';');
    std::string_view name = text::trimSpacesAndTabs(element.substr(0, semi));
    std::optional<int> q = 1000;
    while (semi != std::string_view::npos) {
      std::string_view rest = element.substr(semi + 1);
      size_t next = rest.find(';');
      std::string_view param = text::trimSpacesAndTabs(rest.substr(0, next));
      size_t eq = param.find('=');
      if (eq != std::string_view::npos &&
          text::equalsIgnoreAsciiCase(text::trimSpacesAndTabs(param.substr(0, eq)), "q")) {
        q = parseQ(text::trimSpacesAndTabs(param.substr(eq + 1)));
      }
      semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    if (q && !name.empty()) {
      if (text::equalsIgnoreAsciiCase(name, "br")) {
        br = *q;
      } else if (text::equalsIgnoreAsciiCase(name, "gzip") ||
                 text::equalsIgnoreAsciiCase(name, "x-gzip")) {
        gz = *q;
      } else if (text::equalsIgnoreAsciiCase(name, "identity")) {
        identity = *q;
      } else if (name == "*") {
        star = *q;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  int qBr = br.value_or(star.value_or(0));
  int qGz = gz.value_or(star.value_or(0));
  // Identity named (or given a q by "*") competes on its q; left unnamed it is acceptable but
  // the last choice, since "gzip;q=0.8" alone asks for gzip.
  int qId = identity ? *identity : star ? *star : 0;
  if (gzipWinsTies) {
    if (qGz > 0 && qGz >= qBr && qGz >= qId) return Coding::kGzip;
    if (qBr > 0 && qBr >= qId) return Coding::kBrotli;
    return Coding::kIdentity;
  }
  if (qBr > 0 && qBr >= qGz && qBr >= qId) return Coding::kBrotli;
  if (qGz > 0 && qGz >= qId) return Coding::kGzip;
  return Coding::kIdentity;
}

bool isCompressibleType(std::string_view contentType) {
  std::string type =
      text::asciiLowered(text::trimSpacesAndTabs(contentType.substr(0, contentType.find(';'))));
  if (type.starts_with("text/")) return true;
  if (type.ends_with("+json") || type.ends_with("+xml")) return true;
  static constexpr std::string_view kTypes[] = {
      "application/json",       "application/javascript", "application/x-javascript",
      "application/ecmascript", "application/xml",        "application/x-yaml",
      "application/yaml",       "application/x-sh",       "application/sql",
      "application/graphql",    "application/x-ndjson",   "image/svg+xml",
  };
  for (std::string_view t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

std::optional<std::string> compressBody(Coding c, std::string_view data, int level) {
  if (data.empty()) return std::nullopt;
  switch (c) {
    case Coding::kGzip:
      return gzip(data, level);
    case Coding::kBrotli:
      return brotli(data, level);
    case Coding::kIdentity:
      break;
  }
  return std::nullopt;
}

std::optional<DeflatePiece> deflatePiece(std::string_view data, int level) {
  DeflatePiece p;
  p.size = data.size();
  if (!data.empty()) {
    p.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  z_stream zs{};
  if (data.size() > UINT_MAX ||
      deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Room for the worst case, left unwritten (not zero-filled as resize would): a large block's
  // pages then cost memory only as far as the output reaches. With resize, the pieces of a 72 MB
  // page touched 62 MB more while they were made.
  int rc = Z_OK;
  bool whole = false;
  p.deflated.resize_and_overwrite(
      deflateBound(&zs, static_cast<uLong>(data.size())) + 16, [&](char* out, size_t room) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = static_cast<uInt>(room);
        rc = deflate(&zs, Z_SYNC_FLUSH);
        whole = zs.avail_in == 0 && zs.avail_out > 0;
        return static_cast<size_t>(zs.total_out);
      });
  deflateEnd(&zs);
  if (rc != Z_OK || !whole) return std::nullopt;
  p.deflated.shrink_to_fit();
  return p;
}

struct GzipSplice::Stream {
  z_stream zs{};
};

GzipSplice::GzipSplice(int level) : level_(level) {
  // Magic, deflate, no flags, no time, no extra flags, Unix.
  static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  out_.append(kHeader, sizeof kHeader);
}

GzipSplice::~GzipSplice() {
  if (z_ != nullptr) deflateEnd(&z_->zs);
  delete z_;
}

void GzipSplice::addCrc(std::string_view data) {
  // (crc32 given no buffer answers the initial value, not the running one.)
  if (!data.empty()) {
    crc_ = static_cast<uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  size_ += data.size();
}

void GzipSplice::deflateNow(std::string_view data, int flush) {
  if (failed_) return;
  if (z_ == nullptr) {
    z_ = new Stream;
    // The answer's own parts are small: a small window and hash table keep the set-up cheap.
    if (deflateInit2(&z_->zs, level_, Z_DEFLATED, -13, 6, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z_;
      z_ = nullptr;
      failed_ = true;
      return;
    }
  }
  z_stream& zs = z_->zs;
  // A fresh history: what this part refers to must lie inside it, not in a piece before it.
  if (deflateReset(&zs) != Z_OK || data.size() > UINT_MAX) {
    failed_ = true;
    return;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    size_t at = out_.size();
    size_t room = deflateBound(&zs, zs.avail_in) + 64;
    out_.resize(at + room);
    zs.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
    zs.avail_out = static_cast<uInt>(room);
    int rc = deflate(&zs, flush);
    out_.resize(at + room - zs.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return;
    }
  }
  addCrc(data);
}

void GzipSplice::addBytes(std::string_view data) {
  if (!data.empty()) deflateNow(data, Z_SYNC_FLUSH);
}

void GzipSplice::addStored(std::string_view data) {
  if (failed_) return;
  addCrc(data);
  // Every piece ends on a byte boundary, so a block header here is one byte: not final, stored,
  // then the padding to the boundary; then the length and its complement, little-endian.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 0xffff);
    const char header[] = {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                           static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
    out_.append(header, sizeof header);
    out_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
}

void GzipSplice::addPiece(const DeflatePiece& piece) {
  if (failed_) return;
  out_ += piece.deflated;
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.size)));
  size_ += piece.size;
}

void GzipSplice::addSharedPiece(const DeflatePiece& piece, std::shared_ptr<const void> owner) {
  if (failed_) return;
  shared_.push_back({std::exchange(out_, std::string()), piece.deflated, std::move(owner)});
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.size)));
  size_ += piece.size;
}

bool GzipSplice::seal() {
  if (failed_) return false;
  // The final block, empty, with the fixed codes: the final bit, the type (01), the end-of-block
  // code (seven zero bits) and the padding to the byte.
  out_.push_back('\x03');
  out_.push_back('\x00');
  for (uint32_t v : {crc_, static_cast<uint32_t>(size_)}) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return true;
}

std::optional<std::string> GzipSplice::finish() {
  if (!seal()) return std::nullopt;
  if (shared_.empty()) return std::move(out_);
  std::string whole;
  for (const Shared& s : shared_) whole.append(s.before).append(s.piece);
  whole.append(out_);
  return whole;
}

void GzipSplice::writeInto(ResponseWriter& w) {
  for (Shared& s : shared_) {
    w.write(std::string_view(s.before));
    w.writeShared(s.piece, std::move(s.owner));
  }
  std::vector<Shared>().swap(shared_);
  w.write(std::move(out_));
}

int dynamicLevel(Coding c, size_t size, size_t largeBody) {
  const bool large = size > largeBody;
  return c == Coding::kGzip ? (large ? kFastGzipLevel : kGzipLevel)
                            : (large ? kFastBrotliLevel : kBrotliLevel);
}

Middleware answerEncoding(CompressionOptions options) {
  return [options](ResponseWriter& w, Request& r, const Handler& next) {
    next(w, r);
    Headers& h = w.answerHeaders();
    auto contentType = h.get("Content-Type");
    const bool compressible = contentType && isCompressibleType(*contentType);
    if (compressible && !listsToken(h.values("Vary"), "Accept-Encoding")) {
      h.add("Vary", "Accept-Encoding");
    }
    if (w.status() != 200) return;

    // The body is flattened only for compressing: a shared body (a large page's parts) that goes
    // out as it is stays shared.
    const size_t size = w.bodySize();
    Coding coding = Coding::kIdentity;
    if (compressible && r.method != "HEAD" && !w.codingKept() && size >= options.minSize &&
        !h.has("Content-Encoding") && !h.has("Content-Range")) {
      coding = negotiateCoding(r.headers.list("Accept-Encoding"));
    }

    // A copy: the field may move while other fields change.
    std::optional<std::string> tag;
    if (auto t = h.get("ETag")) tag.emplace(*t);
    auto inm = r.headers.list("If-None-Match");
    // Only GET and HEAD are answered 304 (RFC 9110 13.1.2); other methods run as if unconditional.
    const bool conditional = tag && inm && (r.method == "GET" || r.method == "HEAD");
    auto notModified = [&] {
      h.set("ETag", tagWithSuffix(*tag, codingTagSuffix(coding)));
      for (std::string_view f :
           {"Content-Type", "Content-Length", "Content-Encoding", "Accept-Ranges"}) {
        h.del(f);
      }
      w.clearBody();
      w.replaceStatus(304);
    };
    if (conditional && ifNoneMatchMatches(*inm, tagWithSuffix(*tag, codingTagSuffix(coding)))) {
      return notModified();
    }
    if (coding == Coding::kIdentity) return;

    std::optional<std::string> packed;
    // A shared body is copied into one string for the compressor, which the budget counts too.
    const size_t cost = w.bodyShared() ? 2 * size : size;
    if (reserve(cost, options.budget)) {
      const std::string& body = w.body();
      packed = compressBody(coding, body, dynamicLevel(coding, size, options.largeBody));
      inFlight.fetch_sub(cost, std::memory_order_relaxed);
    }
    if (!packed) {
      // Sent as it is after all, so it is the identity tag that a stored copy may hold.
      coding = Coding::kIdentity;
      if (conditional && ifNoneMatchMatches(*inm, *tag)) notModified();
      return;
    }
    std::string& body = w.mutableBody();
    body = std::move(*packed);
    h.set("Content-Encoding", std::string(codingToken(coding)));
    if (h.has("Content-Length")) h.set("Content-Length", std::to_string(body.size()));
    if (tag) h.set("ETag", tagWithSuffix(*tag, codingTagSuffix(coding)));
  };
}

}  // namespace vorlane::http
