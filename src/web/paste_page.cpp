#include "web/paste_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/compression.h"
#include "http/entity_tag.h"
#include "http/reply.h"
#include "language/registry.h"
#include "service/storage_failure.h"
#include "text/content_sniff.h"
#include "text/escape.h"
#include "web/humanize.h"
#include "web/qr_code.h"

namespace vorlane {
namespace {

using http::tagWithSuffix;

std::string_view orEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// The HTML parser turns a raw carriage return into a line feed, which would give the code body
// a line the gutter does not number; as a character reference it stays a carriage return.
std::string keepCarriageReturns(std::string html) {
  if (html.find('\r') == std::string::npos) return html;
  return text::escaped<text::kCarriageReturnEscapes>(html);
}

// The content's bytes, for a row read with it or given them from its cached parts.
int64_t contentBytes(const PasteRow& row) {
  return row.ContentLeftOut ? row.Size : static_cast<int64_t>(row.Content.size());
}

int64_t lineCountOf(std::string_view content) {
  return std::count(content.begin(), content.end(), '\n') + 1;
}

}  // namespace

const std::string& languageMenuOptions(std::string_view current) {
  // One list per language it may mark, made once: a page view then only picks one.
  static const std::vector<std::string>* menus = [] {
    const auto entries = languages();
    auto* out = new std::vector<std::string>(entries.size());
    for (size_t marked = 0; marked < entries.size(); ++marked) {
      std::string& menu = (*out)[marked];
      for (size_t i = 0; i < entries.size(); ++i) {
        menu += "<option value=\"";
        text::appendEscaped<text::kHtmlEscapes>(menu, entries[i].key);
        menu += i == marked ? "\" selected>" : "\">";
        text::appendEscaped<text::kHtmlEscapes>(menu, entries[i].key);
        menu += "</option>";
      }
    }
    return out;
  }();
  const LanguageEntry* named = languageNamed(current);
  if (named == nullptr) named = languageByKey("text");
  return (*menus)[static_cast<size_t>(named - languages().data())];
}

std::string gutterFor(std::string_view content) {
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  // Its exact length, so the string is sized once: per line the fixed markup and the number's
  // digits three times (id, href, text).
  constexpr std::string_view kOpen = "<a id=\"L", kHref = "\" href=\"#L",
                             kClose = "\" tabindex=\"-1\">", kEnd = "</a>";
  size_t bytes = lines * (kOpen.size() + kHref.size() + kClose.size() + kEnd.size());
  for (size_t from = 1, digits = 1; from <= lines; from *= 10, ++digits) {
    bytes += (std::min(lines, from * 10 - 1) - from + 1) * digits * 3;
  }
  std::string out;
  out.reserve(bytes);
  for (size_t i = 1; i <= lines; ++i) {
    fmt::format_to(std::back_inserter(out), "{}{}{}{}{}{}{}", kOpen, i, kHref, i, kClose, i, kEnd);
  }
  return out;
}

std::string pasteTitle(const PasteRow& row) {
  std::string_view title = orEmpty(row.Title);
  return fmt::format("{} · {}", title.empty() ? std::string_view(row.ID) : title, kSiteName);
}

std::string pasteDescription(const PasteRow& row, int64_t lineCount) {
  std::string_view lang = orEmpty(row.Language);
  return fmt::format("A {} paste on {}: {}, {} {}.", lang.empty() ? "text" : lang, kSiteName,
                     humanSize(contentBytes(row)), lineCount, lineCount == 1 ? "line" : "lines");
}

bool pasteNoIndex(const PasteRow& row) {
  return row.Visibility != "public" || row.PasswordHash.has_value() || row.BurnAfterRead;
}

std::string statsSummary(const PasteRow& row, int64_t now) {
  std::string_view lang = orEmpty(row.Language);
  return fmt::format("{} · {} · {} {} · {}", lang.empty() ? "text" : lang,
                     humanSize(contentBytes(row)), row.ViewCount,
                     row.ViewCount == 1 ? "view" : "views", agoString(row.CreatedAt, now));
}

namespace {

// Everything of pastePageData but the three fields that follow from the content alone; the row
// may come without its content.
PageData pastePageFrame(const PasteRow& row, bool justCreated, int64_t now, int64_t lineCount) {
  PageData d;
  d.text("Page", "paste")
      .text("PageTitle", pasteTitle(row))
      .text("PageDescription", pasteDescription(row, lineCount))
      .flag("NoIndex", pasteNoIndex(row))
      .text("ID", row.ID)
      .text("IdUrl", text::urlEscape(row.ID))
      .text("Title", std::string(orEmpty(row.Title)))
      .text("Language", std::string(orEmpty(row.Language)))
      .text("StatsSummary", statsSummary(row, now))
      .text("SizeHuman", humanSize(contentBytes(row)))
      .flag("HasPassword", row.PasswordHash.has_value())
      .flag("BurnAfterRead", row.BurnAfterRead)
      .text("CustomSlug", std::string(orEmpty(row.CustomSlug)))
      .number("LineCount", lineCount)
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt)
      .number("ViewCount", row.ViewCount)
      .text("Visibility", row.Visibility)
      .flag("ExpiresAt", row.ExpiresAt.has_value())
      .text("ExpiresIn", row.ExpiresAt ? expiryString(*row.ExpiresAt, now) : std::string())
      .flag("JustCreated", justCreated)
      .text("LanguageMenu", std::string(languageMenuOptions(orEmpty(row.Language))))
      .text("ShownFrom", std::string(text::storedCharset(row.ContentType)));
  return d;
}

// The fields of the page's "QR" panel for the paste's absolute `link`: the link and its QR code.
// They depend on the origin the request named, so they are rendered per answer, never kept
// with the cached parts. No link (no base URL and no usable Host): no panel.
void addShareLink(PageData& d, std::string_view link) {
  if (link.empty()) return;
  std::string svg = qrSvg(link, fmt::format("QR code of the link {}", link));
  if (svg.empty()) return;
  d.text("PageLink", std::string(link)).text("QrSvg", std::move(svg));
}

// `n` in decimal with its digits in groups of three ("100,001"), for counts read in a sentence.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The fields of the notice a page of a paste shown in part carries: "Cut" when it is, and how
// much it shows of how much.
void addShownPart(PageData& d, const PasteRow& row, int64_t shownBytes, int64_t shownLines,
                  int64_t lineCount) {
  d.flag("Cut", shownBytes < contentBytes(row))
      .text("ShownLines", grouped(shownLines))
      .text("AllLines", grouped(lineCount))
      .text("ShownSize", humanSize(shownBytes));
}

// Stand-ins in a rendering of the frame, spliced out afterwards: the content fields (the entry's
// parts), then the fields that change from view to view of one paste. Made of bytes that the
// escaping of "{{...}}" leaves alone.
constexpr std::string_view kMarks[] = {"\x01vorlane:markup\x01", "\x01vorlane:gutter\x01",
                                       "\x01vorlane:attr\x01",   "\x01vorlane:view0\x01",
                                       "\x01vorlane:view1\x01",  "\x01vorlane:view2\x01",
                                       "\x01vorlane:view3\x01"};
constexpr size_t kParts = 3;
// The per-view fields, in the order of their stand-ins: each is put in with "{{...}}" and never
// opens a section, so its value changes bytes in place and nothing else.
constexpr std::string_view kPerView[] = {"StatsSummary", "ViewCount", "CreatedAgo", "ExpiresIn"};
static_assert(std::size(kMarks) == kParts + std::size(kPerView));

// The page around its stand-ins: fixed runs with a stand-in between each two. The one kept with an
// entry holds the per-view fields as stand-ins too and each run also as a gzip piece, made once;
// a view then renders nothing and compresses nothing but its few values.
struct Frame {
  std::string inputs;             // the fields it was made from, per-view ones as stand-ins
  std::vector<std::string> runs;  // one more than slots
  std::vector<size_t> slots;      // indexes into kMarks
  std::vector<http::DeflatePiece> runPieces;  // empty: compressed at each view
  std::string hash;                           // names the runs in tags
};

// The fields of `d` in order, as one string to compare a kept frame's with.
std::string inputsOf(const PageData& d) {
  std::string out;
  for (const auto& [key, value] : d.entries()) {
    out += key;
    out.push_back('\0');
    if (const auto* t = std::get_if<std::string>(&value)) {
      out += *t;
    } else {
      out.push_back(std::get<bool>(value) ? '\x02' : '\x03');
    }
    out.push_back('\0');
  }
  return out;
}

// `text` cut at its stand-ins into `f`, those of the first `known` of kMarks; false unless every
// part's stand-in is there exactly once and no other \x01 is (which a title or slug could hold):
// then the splice is exactly the page the template would have made. A per-view field may appear
// any number of times, or not at all.
bool cutAtMarks(std::string_view text, size_t known, Frame& f) {
  size_t parts = 0;
  while (true) {
    size_t at = text.find('\x01');
    if (at == std::string_view::npos) break;
    size_t i = 0;
    while (i < known && !text.substr(at).starts_with(kMarks[i])) ++i;
    if (i == known) return false;
    if (i < kParts) {
      if (parts & (size_t{1} << i)) return false;
      parts |= size_t{1} << i;
    }
    f.runs.emplace_back(text.substr(0, at));
    f.slots.push_back(i);
    text.remove_prefix(at + kMarks[i].size());
  }
  f.runs.emplace_back(text);
  return parts == (size_t{1} << kParts) - 1;
}

// The page as it goes out: the frame, this view's values and the entry's parts.
struct FramedPage {
  std::shared_ptr<const Frame> frame;
  std::array<std::string, std::size(kPerView)> values;  // escaped as the template escapes them
  std::shared_ptr<const MarkupCache::Pieces> pieces;
};

// The frame of a view, kept with the entry: made on the first view, and again when a field other
// than the per-view ones changed. It is checked once against the template's own page with the
// same values; when they differ (or a field holds a stray \x01) none is kept, and views render
// their frame whole. Null then.
std::shared_ptr<const Frame> keptFrame(const WebUI& ui, const MarkupCache::Pieces& pieces,
                                       const PageData& marked, const PageData& real) {
  std::string inputs = inputsOf(marked);
  MarkupCache::Pieces::FrameSlot& slot = *pieces.frameSlot;
  {
    MutexLock lock(slot.mu);
    auto kept = std::static_pointer_cast<const Frame>(slot.frame);
    if (kept && kept->inputs == inputs) return kept;
    if (slot.refused == inputs) return nullptr;
  }
  auto made = [&]() -> std::shared_ptr<Frame> {
    auto f = std::make_shared<Frame>();
    auto text = ui.execute("paste.html", marked);
    auto whole = ui.execute("paste.html", real);
    if (!text || !whole || !cutAtMarks(*text, std::size(kMarks), *f)) return nullptr;
    std::string spliced = f->runs[0];
    for (size_t i = 0; i < f->slots.size(); ++i) {
      const size_t m = f->slots[i];
      if (m < kParts) {
        spliced += kMarks[m];
      } else {
        spliced += text::htmlEscape(std::get<std::string>(*real.find(kPerView[m - kParts])));
      }
      spliced += f->runs[i + 1];
    }
    if (spliced != *whole) return nullptr;
    for (const std::string& run : f->runs) {
      auto piece = http::deflatePiece(run, 9);
      if (!piece) return nullptr;
      f->runPieces.push_back(std::move(*piece));
    }
    f->hash = http::contentHash(*text);
    return f;
  }();
  MutexLock lock(slot.mu);
  if (!made) {
    slot.refused = std::move(inputs);
    return nullptr;
  }
  made->inputs = std::move(inputs);
  slot.frame = made;
  return made;
}

// None when the page cannot be made this way (the content cannot be had, which the caller
// reports; a template error, which the ordinary path reports; a stray stand-in byte in a field; a
// maker that failed). A row read without its content is given its length from the parts.
std::optional<FramedPage> framePage(const WebUI& ui, MarkupCache& cache, PasteRow& row,
                                    const MarkupCache::ContentSource& content, bool justCreated,
                                    int64_t now, bool source, std::string_view viewedAs,
                                    std::string_view link) {
  auto pieces = cache.pieces(
      row, content,
      [&cut = cache.cut()](const std::shared_ptr<const std::string>& markup,
                           std::string_view content) {
        // The parts are made of the part shown, which the markup is of; the frame tells the rest.
        const std::string_view text = shownPart(content, cut);
        std::optional<MarkupCache::Pieces> out(std::in_place);
        // As pastePageData gives them to the template, escaped as the template escapes each. The
        // markup is the part itself unless it has carriage returns to keep; the gutter is markup
        // of our own, put in unescaped.
        out->parts.push_back(
            markup->find('\r') == std::string::npos
                ? markup
                : std::make_shared<const std::string>(keepCarriageReturns(*markup)));
        out->parts.push_back(std::make_shared<const std::string>(gutterFor(text)));
        out->parts.push_back(std::make_shared<const std::string>(text::htmlEscape(text)));
        out->lineCount = lineCountOf(content);
        out->contentBytes = static_cast<int64_t>(content.size());
        out->shownBytes = static_cast<int64_t>(text.size());
        out->shownLines = lineCountOf(text);
        std::string hashes;
        for (const auto& shared : out->parts) {
          const std::string& part = *shared;
          // Made once per entry: the highest level, short of the slowest for large parts.
          auto piece = http::deflatePiece(part, part.size() > (size_t{1} << 20) ? 6 : 9);
          if (!piece) return std::optional<MarkupCache::Pieces>();
          out->pieces.push_back(std::move(*piece));
          hashes += http::contentHash(part);
        }
        out->hash = http::contentHash(hashes);
        return out;
      },
      source);
  if (!pieces) return std::nullopt;
  if (row.ContentLeftOut) row.Size = pieces->contentBytes;
  PageData d = pastePageFrame(row, justCreated, now, pieces->lineCount);
  addShareLink(d, link);
  addShownPart(d, row, pieces->shownBytes, pieces->shownLines, pieces->lineCount);
  viewFields(d, pieces->view);
  d.text("ViewedAs", std::string(viewedAs));
  for (size_t i = 0; i < kParts; ++i) {
    d.text(std::string(i == 0   ? "ContentHTML"
                       : i == 1 ? "Gutter"
                                : "ContentAttr"),
           std::string(kMarks[i]));
  }
  FramedPage page;
  page.pieces = std::move(pieces);
  PageData marked = d;
  for (size_t i = 0; i < std::size(kPerView); ++i) {
    const std::string key(kPerView[i]);
    page.values[i] = text::htmlEscape(std::get<std::string>(*d.find(key)));
    marked.text(key, std::string(kMarks[kParts + i]));
  }
  page.frame = keptFrame(ui, *page.pieces, marked, d);
  if (page.frame) return page;
  // The frame rendered whole for this view, its runs compressed as it goes out.
  auto text = ui.execute("paste.html", d);
  if (!text) return std::nullopt;
  auto f = std::make_shared<Frame>();
  if (!cutAtMarks(*text, kParts, *f)) return std::nullopt;
  f->hash = http::contentHash(*text);
  page.frame = std::move(f);
  return page;
}

// Answers the page from its frame: identity, or gzip with the kept pieces spliced in and only the
// view's own bytes added now. Either way the kept parts are shared with the entry, not copied, so
// a view of a large page costs little more than its frame. False, with nothing written, when the
// gzip splice fails.
bool writeFramedPage(http::ResponseWriter& w, const WebUI& ui, FramedPage&& page,
                     PageCaching caching, bool gzip) {
  const std::shared_ptr<const MarkupCache::Pieces>& p = page.pieces;
  const std::shared_ptr<const Frame>& f = page.frame;
  std::string tag;
  if (caching == PageCaching::kTagged) {
    // The frame, the values and the parts determine the page's bytes, so they make its strong
    // tag without hashing the whole page at every view.
    std::string named = f->hash;
    for (size_t i = 0; i < f->slots.size(); ++i) {
      if (f->slots[i] >= kParts) named.append(1, '\0').append(page.values[f->slots[i] - kParts]);
    }
    tag = "\"p." + http::contentHash(named + p->hash) + "\"";
  }
  auto value = [&](size_t slot) -> std::string_view { return page.values[slot - kParts]; };
  std::optional<http::GzipSplice> z;
  if (gzip) {
    // Runs not kept as pieces are compressed now: a fast level, as their few kilobytes gain
    // little more.
    z.emplace(3);
    for (size_t i = 0; i < f->runs.size(); ++i) {
      if (f->runPieces.empty()) {
        z->addBytes(f->runs[i]);
      } else {
        z->addSharedPiece(f->runPieces[i], f);
      }
      if (i == f->slots.size()) break;
      const size_t m = f->slots[i];
      if (m < kParts) {
        z->addSharedPiece(p->pieces[m], p);
      } else {
        z->addStored(value(m));
      }
    }
    if (!z->seal()) return false;
    w.keepCoding();
    w.header().set("Content-Encoding", "gzip");
  }
  setPageHeaders(w, ui, caching, tagWithSuffix(tag, gzip ? "-gz" : ""));
  if (z) {
    z->writeInto(w);
    return true;
  }
  for (size_t i = 0; i < f->runs.size(); ++i) {
    w.writeShared(f->runs[i], f);
    if (i == f->slots.size()) break;
    const size_t m = f->slots[i];
    if (m < kParts) {
      w.writeShared(*p->parts[m], p);
    } else {
      w.write(value(m));
    }
  }
  return true;
}

}  // namespace

PageData pastePageData(const PasteRow& row, std::string contentHtml, bool justCreated, int64_t now,
                       const PageCut& cut, std::string_view link) {
  PageData d = pastePageFrame(row, justCreated, now, lineCountOf(row.Content));
  addShareLink(d, link);
  const std::string_view shown = shownPart(row.Content, cut);
  addShownPart(d, row, static_cast<int64_t>(shown.size()), lineCountOf(shown),
               lineCountOf(row.Content));
  d.text("ContentHTML", keepCarriageReturns(std::move(contentHtml)))
      .text("ContentAttr", std::string(shown))
      .text("Gutter", gutterFor(shown));
  return d;
}

PageData burnCardData(const PasteRow& row, bool justCreated, int64_t now, std::string openToken,
                      bool refused) {
  PageData d;
  d.text("Page", "paste")
      .text("PageTitle", pasteTitle(row))
      .text("PageDescription", "A paste that can be read once.")
      .flag("NoIndex", true)
      .text("ID", row.ID)
      .text("IdUrl", text::urlEscape(row.ID))
      .text("Title", std::string(orEmpty(row.Title)))
      .text("CustomSlug", std::string(orEmpty(row.CustomSlug)))
      .flag("HasPassword", row.PasswordHash.has_value())
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt)
      .flag("JustCreated", justCreated)
      .text("OpenToken", std::move(openToken))
      .flag("Refused", refused);
  return d;
}

PageData burnedPageData(const PasteRow& row, std::string contentHtml, int64_t now) {
  PageData d = pastePageData(row, std::move(contentHtml), false, now, PageCut{});
  d.flag("Burned", true);
  return d;
}

PageData filePageData(const PasteRow& row, int64_t bytes, bool justCreated, int64_t now,
                      bool burned) {
  PageData d;
  std::string_view type = row.ContentType;
  type = type.substr(0, type.find(';'));
  d.text("Page", "paste")
      .text("PageTitle", pasteTitle(row))
      .text("PageDescription",
            fmt::format("A file on {}: {}, {}.", kSiteName, type, humanSize(bytes)))
      .flag("NoIndex", pasteNoIndex(row))
      .text("ID", row.ID)
      .text("IdUrl", text::urlEscape(row.ID))
      .text("Title", std::string(orEmpty(row.Title)))
      .text("CustomSlug", std::string(orEmpty(row.CustomSlug)))
      .text("FileType", std::string(type))
      .text("SizeHuman", humanSize(bytes))
      .text("SizeBytes", grouped(bytes))
      .flag("Preview", !burned && text::isPreviewImage(row.ContentType))
      .number("ViewCount", row.ViewCount)
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt)
      .text("Visibility", row.Visibility)
      .flag("ExpiresAt", row.ExpiresAt.has_value())
      .text("ExpiresIn", row.ExpiresAt ? expiryString(*row.ExpiresAt, now) : std::string())
      .flag("JustCreated", justCreated)
      .flag("Burned", burned);
  return d;
}

PageData unlockPageData(const PasteRow& row, bool wrong, int64_t now) {
  PageData d;
  d.text("Page", "unlock")
      .text("PageTitle", fmt::format("Unlock paste · {}", kSiteName))
      .text("PageDescription", "This paste is protected by a password.")
      .flag("NoIndex", true)
      .text("ID", row.ID)
      .flag("Wrong", wrong)
      .text("CreatedAgo", agoString(row.CreatedAt, now))
      .number("CreatedAtUnix", row.CreatedAt);
  return d;
}

void viewFields(PageData& d, const ViewInfo& info) {
  const bool ansi = info.kind == RenderedKind::kAnsi;
  d.flag("Renderable", info.kind != RenderedKind::kNone)
      .flag("RenderedView", info.rendered)
      .flag("MarkdownView", info.rendered && info.kind == RenderedKind::kMarkdown)
      .text("RenderedLabel", ansi ? "colour" : "rendered")
      .text("SourceLabel", ansi ? "plain text" : "source")
      .text("RenderNote", info.note);
}

void renderPaste(http::ResponseWriter& w, const WebUI& ui, MarkupCache& cache, PasteRow row,
                 bool justCreated, int64_t now, bool gzip, const ContentReader& read, bool source,
                 std::string_view viewedAs, std::string_view link) {
  // The page right after a creation differs from the ordinary one by its banner and is shown
  // once, to its author: nothing worth tagging, and not for any cache to keep.
  const PageCaching caching = justCreated ? PageCaching::kPrivate : pasteCaching(row);
  // Text in another encoding is shown, highlighted and copied as UTF-8; raw keeps its bytes.
  const std::string_view charset = text::storedCharset(row.ContentType);
  if (!charset.empty() && !row.ContentLeftOut) {
    row.Content = text::decodeToUtf8(row.Content, charset);
  }
  // The content of a row read without it, read once and only when the cache lacks its parts.
  std::optional<std::expected<std::optional<std::string>, Error>> loaded;
  auto content = [&]() -> const std::string* {
    if (!row.ContentLeftOut) return &row.Content;
    if (!loaded) {
      loaded.emplace(read(row));
      if (!charset.empty() && loaded->has_value() && loaded->value()) {
        *loaded->value() = text::decodeToUtf8(*loaded->value(), charset);
      }
    }
    return loaded->has_value() && loaded->value() ? &*loaded->value() : nullptr;
  };
  if (text::isFileType(row.ContentType)) {
    // Only its size is shown, which a row read without its content lacks.
    const std::string* bytes = content();
    if (bytes == nullptr) {
      if (!loaded->has_value()) {
        return writePlainStoreErr(w, "paste page /{id}", loaded->error(), 500, "db error");
      }
      return http::writePlainError(w, 404, "404 page not found");
    }
    return renderPage(
        w, ui, "file.html",
        filePageData(row, static_cast<int64_t>(bytes->size()), justCreated, now, false), caching);
  }
  if (auto page = framePage(ui, cache, row, content, justCreated, now, source, viewedAs, link)) {
    if (writeFramedPage(w, ui, std::move(*page), caching, gzip)) return;
  }
  if (content() == nullptr) {
    if (!loaded->has_value()) {
      writePlainStoreErr(w, "paste page /{id}", loaded->error(), 500, "db error");
    } else {
      // Deleted or burned since its row was read.
      http::writePlainError(w, 404, "404 page not found");
    }
    return;
  }
  if (row.ContentLeftOut) {
    row.Content = std::move(*loaded->value());
    row.ContentLeftOut = false;
  }
  // The ordinary path: the whole page through the template, tagged from its bytes.
  ViewInfo view;
  auto html = cache.markup(row, source, &view);
  PageData d = pastePageData(row, *html, justCreated, now, cache.cut(), link);
  viewFields(d, view);
  d.text("ViewedAs", std::string(viewedAs));
  renderPage(w, ui, "paste.html", d, caching);
}

PageCaching pasteCaching(const PasteRow& row) {
  return row.PasswordHash || row.BurnAfterRead ? PageCaching::kPrivate : PageCaching::kTagged;
}

}  // namespace vorlane
