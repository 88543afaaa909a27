/*
 * Answers requests for a fixed set of in-memory files. The constructor does the costly work once:
 * it hashes each file into a tag, compresses the suitable ones and builds the folder listing.
 * `serve` turns a request path into a file name and hands over to `serveFile`, which settles the
 * byte range first, then the coding, then the tag. That order matters, since a range rules out a
 * coding and the tag depends on the coding chosen. Requests only read the stored state.
 */
#include "http/static_files.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "http/compression.h"
#include "http/entity_tag.h"
#include "http/reply.h"
#include "text/case.h"
#include "text/escape.h"
#include "text/space.h"

namespace vorlane::http {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

struct ByteRange {
  uint64_t first;
  uint64_t last;  // inclusive
};

// Decimal digits only; values beyond 64 bits saturate, which keeps them unsatisfiable as a
// start and whole-file as an end or suffix length.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d fits only while v <= (max - d) / 10. A saturated
    // v passes this test again for each further digit and so stays at the maximum, while a later
    // non-digit still rejects the whole string.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

enum class RangeOutcome { kWhole, kPartial, kUnsatisfiable };

// Evaluates a Range header against a representation of `size` bytes. Only a header that names
// exactly one satisfiable range is honoured; a syntactically invalid one is ignored.
RangeOutcome evalRange(std::string_view header, uint64_t size, ByteRange& out) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos ||
      !text::equalsIgnoreAsciiCase(text::trimSpacesAndTabs(header.substr(0, eq)), "bytes")) {
    return RangeOutcome::kWhole;
  }
  std::string_view set = header.substr(eq + 1);
  int rangeCount = 0, satisfiable = 0;
  while (true) {
    size_t comma = set.find(',');
    std::string_view rangeText = text::trimSpacesAndTabs(set.substr(0, comma));
    // Empty list elements are skipped without being counted, so "bytes=0-3," is still one range
    // and "bytes=" is none.
    if (!rangeText.empty()) {
      ++rangeCount;
      size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kWhole;
      std::string_view a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
      // A suffix range counts from the end: for 21 bytes, "-4" gives 17-20, and "-100" is cut to
      // 0-20. "-0" is well formed but selects nothing. The size test also keeps size - 1 from
      // wrapping on an empty file.
      if (a.empty()) {
        auto n = parseDigits(b);
        if (!n) return RangeOutcome::kWhole;
        if (*n > 0 && size > 0) {
          ++satisfiable;
          out = {*n >= size ? 0 : size - *n, size - 1};
        }
      } else {
        auto first = parseDigits(a);
        if (!first) return RangeOutcome::kWhole;
        // An open end such as "5-" starts at the maximum and is clamped to the last byte below,
        // giving 5-20 for 21 bytes.
        uint64_t last = std::numeric_limits<uint64_t>::max();
        if (!b.empty()) {
          auto l = parseDigits(b);
          // One malformed range discards the whole header, even when an earlier range in the set
          // was good.
          if (!l || *l < *first) return RangeOutcome::kWhole;
          last = *l;
        }
        if (*first < size) {
          ++satisfiable;
          out = {*first, last >= size ? size - 1 : last};
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (rangeCount == 0) return RangeOutcome::kWhole;
  // Reached only with well-formed ranges. For 21 bytes, "30-40, 50-" satisfies none and is
  // refused, while "0-1,30-40" satisfies one of two and gets the whole file. On an empty file any
  // well-formed range ends here.
  if (satisfiable == 0) return RangeOutcome::kUnsatisfiable;
  return satisfiable == 1 && rangeCount == 1 ? RangeOutcome::kPartial : RangeOutcome::kWhole;
}

// Content-Length is taken from `body` before the method is looked at, so HEAD reports the length
// that GET would send.
void writeBody(ResponseWriter& w, const Request& r, int status, std::string_view body) {
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (r.method != "HEAD") w.write(body);
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a folder name: "a.css/b" has no extension.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (text::equalsIgnoreAsciiCase(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::string prefix,
                         const std::vector<std::pair<std::string_view, std::string_view>>& files)
    : prefix_(std::move(prefix)) {
  for (const auto& [name, data] : files) {
    File f;
    f.data = data;
    // `version` cuts the hash back out by position, so the three characters before it and the one
    // after it must stay in step with the substr there.
    f.tag = "\"s." + contentHash(data) + "\"";
    f.compressible = isCompressibleType(contentTypeFor(name));
    if (f.compressible) {
      // An empty string stands for "no coded form"; `serveFile` checks for it and falls back to
      // the plain bytes.
      f.gzip = compressBody(Coding::kGzip, data, 9).value_or("");
      f.brotli = compressBody(Coding::kBrotli, data, 11).value_or("");
    }
    // The views in `f` still point at the caller's bytes; only the name is copied. If a name
    // occurs twice, emplace keeps the first entry.
    files_.emplace(std::string(name), std::move(f));
  }
  listing_ = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [name, file] : files_) {
    listing_ += "<a href=\"";
    // The name is escaped twice in different ways, for the link and for the text: "a b&<c>.txt"
    // becomes "a%20b%26%3Cc%3E.txt" and "a b&amp;&lt;c&gt;.txt".
    listing_ += text::urlEscape(name);
    listing_ += "\">";
    listing_ += text::htmlEscape(name);
    listing_ += "</a>\n";
  }
  listing_ += "</pre>\n";
}

void StaticFiles::serve(ResponseWriter& w, const Request& r) const {
  std::string_view path = r.path;
  if (!path.starts_with(prefix_)) {
    writePlainError(w, 404, kNotFound);
    return;
  }
  std::string_view rest = path.substr(prefix_.size());
  std::string rooted;
  rooted.reserve(rest.size() + 1);
  rooted.push_back('/');
  rooted.append(rest);
  std::string clean = cleanPath(rooted);
  // Must come before the trailing-slash test: "/static//" and "/static/./" end in a slash too, yet
  // clean to the folder itself.
  if (clean == "/") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    writeBody(w, r, 200, listing_);
    return;
  }
  // The folder has no subfolders, so a name with a trailing slash never names anything.
  if (rest.ends_with('/')) {
    writePlainError(w, 404, kNotFound);
    return;
  }
  serveFile(w, r, std::string_view(clean).substr(1));
}

void StaticFiles::serveFile(ResponseWriter& w, const Request& r, std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) {
    writePlainError(w, 404, kNotFound);
    return;
  }
  const File& file = it->second;
  std::string_view data = file.data;
  w.keepCoding();
  // Other methods, such as POST, get the whole plain file: for them ranges, codings and
  // If-None-Match are all ignored.
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";

  auto range = r.headers.get("Range");
  auto ifRange = r.headers.get("If-Range");
  // If-Range takes a strong comparison with the identity tag, the one ranges apply to.
  bool rangesApply = getOrHead && range && (!ifRange || *ifRange == file.tag);
  ByteRange br{};
  const RangeOutcome outcome =
      rangesApply ? evalRange(*range, data.size(), br) : RangeOutcome::kWhole;

  // Only a whole-file GET is coded; ranges and HEAD describe the identity bytes.
  Coding coding = Coding::kIdentity;
  if (r.method == "GET" && file.compressible && outcome == RangeOutcome::kWhole) {
    coding = negotiateCoding(r.headers.list("Accept-Encoding"));
    // The negotiated coding may have no stored form. The plain bytes are then sent; the other
    // coding is not tried.
    if ((coding == Coding::kGzip && file.gzip.empty()) ||
        (coding == Coding::kBrotli && file.brotli.empty())) {
      coding = Coding::kIdentity;
    }
  }
  // Built after the fallback above, so the tag names the form really sent.
  const std::string tag = tagWithSuffix(file.tag, codingTagSuffix(coding));
  // A link that names these bytes ("?v=" and their hash) names them for good. Any other URL of
  // the file (no version, or the version of other bytes, as an old page may hold) may change
  // with an upgrade, so a cache revalidates it each time, which the tag makes cheap.
  const bool versioned = r.query.get("v") == version(it->first);
  w.header().set("Cache-Control",
                 versioned ? "public, max-age=31536000, immutable" : "public, no-cache");
  // Sent with plain answers as well, because for these files the plain form is itself a result of
  // the negotiation.
  if (file.compressible) w.header().set("Vary", "Accept-Encoding");
  // Stands before the switch, so a matching tag gives 304 even where the range would have led to
  // 206 or 416. Cache-Control and Vary are already set and go with it.
  if (getOrHead) {
    auto inm = r.headers.list("If-None-Match");
    if (inm && ifNoneMatchMatches(*inm, tag)) {
      w.header().set("ETag", tag);
      w.writeHeader(304);
      return;
    }
  }
  w.header().set("Content-Type", std::string(contentTypeFor(it->first)));
  w.header().set("Accept-Ranges", "bytes");

  switch (outcome) {
    case RangeOutcome::kWhole:
      w.header().set("ETag", tag);
      if (coding != Coding::kIdentity) {
        w.header().set("Content-Encoding", std::string(codingToken(coding)));
        writeBody(w, r, 200, coding == Coding::kGzip ? file.gzip : file.brotli);
        return;
      }
      writeBody(w, r, 200, data);
      return;
    case RangeOutcome::kPartial:
      w.header().set("ETag", file.tag);
      w.header().set("Content-Range", "bytes " + std::to_string(br.first) + "-" +
                                          std::to_string(br.last) + "/" +
                                          std::to_string(data.size()));
      // `last` is inclusive, hence the + 1: bytes 0-3 are 4 bytes.
      writeBody(w, r, 206, data.substr(br.first, br.last - br.first + 1));
      return;
    case RangeOutcome::kUnsatisfiable:
      w.header().set("Content-Range", "bytes */" + std::to_string(data.size()));
      writePlainError(w, 416, "requested range not satisfiable");
      return;
  }
}

// Slices the stored tag, so the version in a link and the ETag come from one hash. A tag of 20
// characters gives substr(3, 16): 3 characters dropped in front and the closing quote behind.
std::string StaticFiles::version(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return "";
  // The tag without its quotes and kind prefix: the hash alone.
  return it->second.tag.substr(3, it->second.tag.size() - 4);
}

}  // namespace vorlane::http
