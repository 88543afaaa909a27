#include "api/shared_answer.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/compression.h"
#include "http/entity_tag.h"
#include "service/lookup.h"
#include "service/untrusted_answer.h"
#include "text/utf8.h"

namespace vorlane {
namespace {

using Form = ContentCache::Form;
using Kind = ContentCache::Kind;

// The content's own form, taken from `row` when this lookup makes it, or read through `read`
// for a row read without it; null when it cannot be had.
std::shared_ptr<const Form> contentForm(ContentCache& cache, PasteRow& row, ContentReader& read) {
  auto form = cache.form(row, Kind::kContent, [&]() -> std::optional<Form> {
    Form f;
    if (row.ContentLeftOut) {
      auto content = read(row);
      if (!content) return std::nullopt;
      f.bytes = std::move(*content);
    } else {
      f.bytes = std::move(row.Content);
    }
    f.utf8 = text::isWellFormedUtf8(f.bytes);
    return f;
  });
  std::string().swap(row.Content);
  return form;
}

// Marks `w` as coded with `coding` by its handler: Content-Encoding, and the tag's suffix.
void markCoded(http::ResponseWriter& w, http::Coding coding) {
  w.keepCoding();
  w.header().set("Content-Encoding", std::string(http::codingToken(coding)));
  if (auto tag = w.header().get("ETag")) {
    w.header().set("ETag", http::tagWithSuffix(*tag, http::codingTagSuffix(coding)));
  }
}

// The coding of the raw or item answer of content served as `type` to `r`: what the encoding
// middleware would choose.
http::Coding contentCoding(const http::Request& r, std::string_view type) {
  if (r.method == "HEAD" || !http::isCompressibleType(type)) return http::Coding::kIdentity;
  return http::negotiateCoding(r.headers.list("Accept-Encoding"));
}

// The coding of the JSON answer: gzip is spliced around the kept piece of the literal. br cannot
// be, so an answer in br is left to the encoding middleware, which codes it whole: that answer
// owns its coded bytes (counted by the server's answer budget like any owned body).
http::Coding jsonCoding(const http::Request& r) {
  if (r.method == "HEAD") return http::Coding::kIdentity;
  return http::negotiateCoding(r.headers.list("Accept-Encoding"));
}

Kind codedKind(http::Coding coding) {
  return coding == http::Coding::kGzip ? Kind::kGzip : Kind::kBrotli;
}

}  // namespace

bool answersShared(const ContentCache* cache, const PasteRow& row) {
  return cache != nullptr && !row.BurnAfterRead &&
         (row.ContentLeftOut || row.Content.size() > kSharedContentBytes);
}

std::expected<std::optional<PasteRow>, Error> lookUpPaste(Store& store, ContentCache* cache,
                                                          std::string_view idOrSlug) {
  if (cache && cache->knownLarge(idOrSlug)) return pasteNamed(store, idOrSlug, false);
  auto found = pasteNamed(store, idOrSlug);
  if (cache && found && *found && answersShared(cache, **found)) cache->noteLarge(idOrSlug);
  return found;
}

std::expected<bool, Error> fillContent(Store& store, PasteRow& head) {
  if (!head.ContentLeftOut) return true;
  auto content = store.readContent(head);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return false;
  head.Content = std::move(**content);
  head.ContentLeftOut = false;
  return true;
}

std::optional<std::string> ContentReader::operator()(const PasteRow& head) {
  auto content = store.readContent(head);
  if (!content) {
    failed = std::move(content.error());
    return std::nullopt;
  }
  return std::move(*content);
}

std::optional<ReadyForms> readyForms(ContentCache& cache, const PasteRow& row,
                                     const http::Request& r, bool json) {
  ReadyForms ready;
  ready.body = cache.find(row, json ? Kind::kJsonString : Kind::kContent);
  if (!ready.body) return std::nullopt;
  http::Coding coding;
  if (json) {
    coding = jsonCoding(r);
    if (coding == http::Coding::kBrotli) return std::nullopt;
  } else {
    coding = contentCoding(r, servedContentTypeForUtf8(row.ContentType, ready.body->utf8));
  }
  if (coding == http::Coding::kIdentity) return ready;
  ready.coded = cache.find(row, json ? Kind::kJsonDeflate : codedKind(coding));
  if (!ready.coded) return std::nullopt;
  return ready;
}

bool writeSharedContent(http::ResponseWriter& w, const http::Request& r, ContentCache& cache,
                        PasteRow& row, ContentReader& read,
                        const std::optional<ReadyForms>& ready) {
  auto content = ready ? ready->body : contentForm(cache, row, read);
  if (!content) return false;
  std::string().swap(row.Content);
  setUntrustedHeaders(w, std::move(row.ContentType), content->utf8);
  const http::Coding coding = contentCoding(r, w.header().value("Content-Type"));
  if (coding != http::Coding::kIdentity) {
    // Made once per entry, at the level the middleware would use.
    auto coded = ready ? ready->coded : cache.form(row, codedKind(coding), [&] {
      std::optional<Form> f(std::in_place);
      const std::string& bytes = content->bytes;
      auto packed = http::compressBody(coding, bytes, http::dynamicLevel(coding, bytes.size()));
      f->made = packed.has_value();
      if (packed) f->bytes = std::move(*packed);
      return f;
    });
    if (coded->made) {
      markCoded(w, coding);
      w.writeShared(coded->bytes, coded);
      return true;
    }
    // Coding gains nothing: the identity answer under its identity tag, as the middleware
    // sends it then.
    w.keepCoding();
  }
  w.writeShared(content->bytes, content);
  return true;
}

bool writeSharedJson(http::ResponseWriter& w, const http::Request& r, ContentCache& cache,
                     PasteRow& row, ContentReader& read, const json::Value& fields,
                     const std::optional<ReadyForms>& ready) {
  constexpr std::string_view kOpen = "{\"content\":";
  std::string around;
  json::encodeTo(around, fields);
  around.push_back('\n');
  // `around` is the object with an empty content: the literal goes between its open and rest.
  const std::string_view rest = std::string_view(around).substr(kOpen.size() + 2);
  std::shared_ptr<const Form> literal = ready ? ready->body : nullptr;
  // A literal made already needs no content (a row read without it is not read). One to make is
  // made from the shared content rather than the row's copy, which goes at once: lookups that
  // wait while the literal is made then hold no copy each.
  if (!literal) literal = cache.find(row, Kind::kJsonString);
  if (!literal) {
    auto content = contentForm(cache, row, read);
    if (!content) return false;
    literal = cache.form(row, Kind::kJsonString, [&content] {
      std::optional<Form> f(std::in_place);
      f->bytes.reserve(content->bytes.size() + content->bytes.size() / 8 + 2);
      json::appendQuoted(f->bytes, content->bytes);
      f->bytes.shrink_to_fit();
      return f;
    });
  }
  std::string().swap(row.Content);
  w.header().set("Content-Type", "application/json");
  if (jsonCoding(r) == http::Coding::kGzip) {
    auto piece = ready ? ready->coded : cache.form(row, Kind::kJsonDeflate, [&] {
      std::optional<Form> f(std::in_place);
      const std::string& bytes = literal->bytes;
      auto made = http::deflatePiece(
          bytes, http::dynamicLevel(http::Coding::kGzip, bytes.size() + around.size()));
      f->made = made && made->deflated.size() < bytes.size();
      if (f->made) f->piece = std::move(*made);
      return f;
    });
    if (piece->made) {
      http::GzipSplice z(http::dynamicLevel(http::Coding::kGzip, 0));
      z.addBytes(kOpen);
      z.addSharedPiece(piece->piece, piece);
      z.addBytes(rest);
      if (z.seal()) {
        markCoded(w, http::Coding::kGzip);
        z.writeInto(w);
        return true;
      }
    }
    // Coding gains nothing: identity, as the middleware sends it then.
    w.keepCoding();
  }
  w.writeHeader(200);
  w.write(kOpen);
  w.writeShared(literal->bytes, literal);
  w.write(rest);
  return true;
}

}  // namespace vorlane
