// The zip comes from libzip. The tar is written here: a ustar header is 512 bytes of fixed
// fields, which is less code than binding a library for it, and zlib (already linked for the
// answers' gzip) compresses the stream as it is written, so no uncompressed copy of the whole
// archive is ever held.
#include "api/archive.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "text/utf8.h"

namespace vorlane {
namespace {

// Controls and the bidirectional formatting characters, which would let a name show another
// extension than the one it has.
bool droppedFromName(char32_t v) {
  return v < 0x20 || (v >= 0x7f && v <= 0x9f) || v == 0x200e || v == 0x200f ||
         (v >= 0x202a && v <= 0x202e) || (v >= 0x2066 && v <= 0x2069);
}

std::string cleanName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const text::CodePoint cp = text::decodeUtf8(name, i);
    if (cp.length == 0) {
      out += '_';
      ++i;
      continue;
    }
    const char c = name[i];
    if (c == '/' || c == '\\') {
      out += '_';
    } else if (c == '.' && !out.empty() && out.back() == '.') {
      // a run of dots is one dot
    } else if ((c == '.' || c == ' ') && out.empty()) {
      // no hidden names, and none that begin with blanks
    } else if (!droppedFromName(cp.value)) {
      out.append(name.substr(i, cp.length));
    }
    i += cp.length;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

// The longest prefix of `s` within `n` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// `stem` + `suffix` + `ext` within kArchiveNameBytes, the stem cut first.
std::string fitted(std::string_view stem, std::string_view suffix, std::string_view ext) {
  const size_t room = kArchiveNameBytes - std::min(kArchiveNameBytes, suffix.size() + ext.size());
  std::string out(utf8Prefix(stem, room));
  out += suffix;
  out += ext;
  return std::string(utf8Prefix(out, kArchiveNameBytes));
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> archiveEntryNames(std::span<const std::string> wanted) {
  std::vector<std::string> out;
  out.reserve(wanted.size());
  std::unordered_set<std::string> taken;
  for (const std::string& w : wanted) {
    std::string name = cleanName(w);
    if (name.empty()) name = "item";
    // The extension stays when a name is cut or numbered: it is what opens the file.
    constexpr size_t kMaxExt = 16;
    const size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExt;
    const std::string_view stem(name.data(), hasExt ? dot : name.size());
    const std::string_view ext = hasExt ? std::string_view(name).substr(dot) : std::string_view();
    std::string candidate = fitted(stem, "", ext);
    for (int n = 2; taken.contains(folded(candidate)); ++n) {
      candidate = fitted(stem, fmt::format(" ({})", n), ext);
    }
    taken.insert(folded(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

bool worthCompressing(std::string_view type) {
  type = type.substr(0, type.find(';'));
  if (type == "image/svg+xml") return true;
  if (type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/")) {
    return false;
  }
  static constexpr std::array<std::string_view, 12> kCompressed = {"application/zip",
                                                                   "application/gzip",
                                                                   "application/x-gzip",
                                                                   "application/x-xz",
                                                                   "application/x-bzip2",
                                                                   "application/zstd",
                                                                   "application/x-7z-compressed",
                                                                   "application/x-rar-compressed",
                                                                   "application/vnd.rar",
                                                                   "application/pdf",
                                                                   "application/epub+zip",
                                                                   "application/java-archive"};
  return std::find(kCompressed.begin(), kCompressed.end(), type) == kCompressed.end();
}

namespace {

// The archive of no entries: a zip's end record alone (libzip writes no file for an empty one).
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// zlib's default level, as the tar.gz has. libzip's own default (0) is the slowest level, 9:
// 60 MB of text took 12.4 s where level 6 takes about as long as the tar.gz's 1.9 s.
constexpr zip_uint32_t kZipLevel = 6;

std::expected<std::string, Error> zipOf(std::span<const ArchiveEntry> entries, int64_t mtime) {
  if (entries.empty()) return std::string(kEmptyZip);
  zip_error_t err;
  zip_error_init(&err);
  auto fail = [&](std::string_view what) {
    std::string m = fmt::format("zip {}: {}", what, zip_error_strerror(&err));
    zip_error_fini(&err);
    return std::unexpected(Error::internal(std::move(m)));
  };
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return fail("buffer");
  // Kept past zip_close, which would otherwise free it with the archive.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> held(out, zip_source_free);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) return fail("open");
  for (const ArchiveEntry& e : entries) {
    // The bytes are read when zip_close writes the archive; the caller keeps them until then.
    zip_source_t* s = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t at =
        s == nullptr ? -1 : zip_file_add(za, std::string(e.name).c_str(), s, ZIP_FL_ENC_UTF_8);
    if (at < 0 ||
        zip_set_file_compression(za, static_cast<zip_uint64_t>(at),
                                 e.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, kZipLevel) != 0 ||
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(at), static_cast<time_t>(mtime), 0) != 0) {
      if (at < 0 && s != nullptr) zip_source_free(s);
      zip_error_set(&err, zip_error_code_zip(zip_get_error(za)), 0);
      zip_discard(za);
      return fail("entry");
    }
  }
  if (zip_close(za) != 0) {
    zip_error_set(&err, zip_error_code_zip(zip_get_error(za)), 0);
    zip_discard(za);
    return fail("close");
  }
  zip_stat_t st;
  if (zip_source_open(out) != 0 || zip_source_stat(out, &st) != 0) {
    zip_error_set(&err, zip_error_code_zip(zip_source_error(out)), 0);
    return fail("read");
  }
  std::string bytes(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_error_fini(&err);
  if (got != static_cast<zip_int64_t>(bytes.size())) {
    return std::unexpected(Error::internal("zip read: short"));
  }
  return bytes;
}

}  // namespace

// A gzip stream written as the tar is made.
class TarGzWriter::Stream {
 public:
  explicit Stream(size_t expected) {
    inited_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    ok_ = inited_;
    // Room for content that does not compress (stored blocks add 5 bytes in 16 KiB), so the
    // output is not copied as it grows.
    out_.reserve(expected + expected / 1024 + kStep);
  }
  ~Stream() {
    if (inited_) deflateEnd(&zs_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool feed(std::string_view in, int flush = Z_NO_FLUSH) {
    if (!ok_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (out_.size() - used_ < kStep) out_.resize(out_.size() + std::max(kStep, out_.size() / 2));
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      zs_.avail_out = static_cast<uInt>(out_.size() - used_);
      const int rc = deflate(&zs_, flush);
      used_ = out_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return ok_ = false;
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return true;
    }
  }
  // Feeds `in` in pieces, since zlib counts its input in 32 bits.
  bool feedAll(std::string_view in) {
    constexpr size_t kPiece = 1 << 30;
    for (size_t at = 0; at < in.size(); at += kPiece) {
      if (!feed(in.substr(at, kPiece))) return false;
    }
    return true;
  }
  std::expected<std::string, Error> finish() {
    if (!feed({}, Z_FINISH)) return std::unexpected(Error::internal("gzip failed"));
    out_.resize(used_);
    // Text compresses far below the room reserved for it: the answer keeps only what it needs.
    if (out_.capacity() > used_ + used_ / 8 + kStep) out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  static constexpr size_t kStep = 64 << 10;
  z_stream zs_{};
  bool inited_ = false;
  bool ok_ = false;
  std::string out_;
  size_t used_ = 0;
};

namespace {

// `v` in octal, zero-padded to fill `field` but for its final NUL.
void octal(char* field, size_t width, uint64_t v) {
  for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
  field[width - 1] = '\0';
}

std::array<char, 512> tarHeader(std::string_view name, uint64_t size, int64_t mtime) {
  std::array<char, 512> h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(h.data() + 100, 8, 0644);   // mode
  octal(h.data() + 108, 8, 0);      // uid
  octal(h.data() + 116, 8, 0);      // gid
  octal(h.data() + 124, 12, size);  // size: 11 digits, up to 8 GiB
  octal(h.data() + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  h[156] = '0';  // a regular file
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);                          // magic and version
  std::memcpy(h.data() + 265, "root", 4);  // owner and group names
  std::memcpy(h.data() + 297, "root", 4);
  // The checksum is summed with its own field read as eight spaces.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

constexpr std::array<char, 1024> kZeros{};

}  // namespace

TarGzWriter::TarGzWriter(int64_t mtime, size_t expectedBytes)
    : gz_(std::make_unique<Stream>(expectedBytes)), mtime_(mtime) {}
TarGzWriter::~TarGzWriter() = default;

bool TarGzWriter::add(std::string_view name, std::string_view bytes) {
  const auto h = tarHeader(name, bytes.size(), mtime_);
  const size_t pad = (512 - bytes.size() % 512) % 512;
  return gz_->feed({h.data(), h.size()}) && gz_->feedAll(bytes) && gz_->feed({kZeros.data(), pad});
}

std::expected<std::string, Error> TarGzWriter::finish() {
  // Two zero blocks end the archive.
  if (!gz_->feed({kZeros.data(), kZeros.size()})) {
    return std::unexpected(Error::internal("gzip failed"));
  }
  return gz_->finish();
}

std::expected<std::string, Error> writeArchive(ArchiveFormat format,
                                               std::span<const ArchiveEntry> entries,
                                               int64_t mtime) {
  if (format == ArchiveFormat::kZip) return zipOf(entries, mtime);
  size_t bytes = 0;
  for (const ArchiveEntry& e : entries) bytes += e.bytes.size() + 1024;
  TarGzWriter tar(mtime, bytes);
  for (const ArchiveEntry& e : entries) {
    if (!tar.add(e.name, e.bytes)) return std::unexpected(Error::internal("gzip failed"));
  }
  return tar.finish();
}

}  // namespace vorlane
