#include "language/markdown_render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <vector>

#include "language/highlight.h"
#include "text/escape.h"

namespace vorlane {
namespace {

void appendEscaped(std::string& out, std::string_view s) {
  text::appendEscaped<text::kHtmlEscapes>(out, s);
}

std::string_view orEmpty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The extensions we attach, registered once for the process.
struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* autolink;
  cmark_syntax_extension* strikethrough;
};
const Extensions& extensions() {
  static const Extensions kExtensions = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{cmark_find_syntax_extension("table"), cmark_find_syntax_extension("autolink"),
                      cmark_find_syntax_extension("strikethrough")};
  }();
  return kExtensions;
}

// The node kinds of the extensions, which have no constant of their own in the installed headers
// (their numbers are handed out at registration): told apart by their names.
enum class ExtKind { kNone, kTable, kRow, kCell, kStrike, kOther };
ExtKind extKind(cmark_node* n) {
  if (cmark_node_get_syntax_extension(n) == nullptr) return ExtKind::kNone;
  std::string_view t = orEmpty(cmark_node_get_type_string(n));
  if (t == "table") return ExtKind::kTable;
  if (t == "table_header" || t == "table_row") return ExtKind::kRow;
  if (t == "table_cell") return ExtKind::kCell;
  if (t == "strikethrough") return ExtKind::kStrike;
  return ExtKind::kOther;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void enter(cmark_node* n) {
    const ExtKind ext = extKind(n);
    const cmark_node_type type = cmark_node_get_type(n);
    if (isLeaf(type)) {
      leaf(n, type);
      return;
    }
    // Rows, cells and items are written with their table or list, never left without it.
    const bool structural =
        ext == ExtKind::kRow || ext == ExtKind::kCell || type == CMARK_NODE_ITEM;
    const bool parentWritten = open_.empty() || open_.back();
    const int depth = static_cast<int>(open_.size()) + 1;
    bool write = structural ? parentWritten : depth <= kMaxMarkdownDepth;
    if (write) write = openTag(n, type, ext);
    open_.push_back(write);
  }

  void exit(cmark_node* n) {
    const bool written = open_.back();
    open_.pop_back();
    if (written) closeTag(n, cmark_node_get_type(n), extKind(n));
  }

 private:
  static bool isLeaf(cmark_node_type t) {
    switch (t) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_THEMATIC_BREAK:
        return true;
      default:
        return false;
    }
  }

  void leaf(cmark_node* n, cmark_node_type type) {
    std::string_view lit = orEmpty(cmark_node_get_literal(n));
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:  // the author's markup, shown as the text it is
        appendEscaped(out_, lit);
        break;
      case CMARK_NODE_SOFTBREAK:
        out_ += '\n';
        break;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br>\n";
        break;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        appendEscaped(out_, lit);
        out_ += "</code>";
        break;
      case CMARK_NODE_HTML_BLOCK:
        out_ += "<pre class=\"md-html\"><code>";
        appendEscaped(out_, trimFinalNewline(lit));
        out_ += "</code></pre>\n";
        break;
      case CMARK_NODE_CODE_BLOCK: {
        // The info string's first word names the language; the highlighter escapes everything and
        // knows nothing of names it has no rules for.
        std::string_view info = orEmpty(cmark_node_get_fence_info(n));
        info = info.substr(0, info.find_first_of(" \t"));
        out_ += "<pre class=\"md-code\"><code>";
        out_ += highlightCode(trimFinalNewline(lit), info);
        out_ += "</code></pre>\n";
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr>\n";
        break;
      default:
        break;
    }
  }

  static std::string_view trimFinalNewline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  }

  // A paragraph in a tight list's item is written without its <p>.
  static bool inTightList(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list);
  }

  void href(const char* url) {
    out_ += "<a href=\"";
    appendEscaped(out_, orEmpty(url));
    out_ += "\" rel=\"noopener nofollow\">";
  }

  // Writes the opening tag; false when the node is written as its content alone.
  bool openTag(cmark_node* n, cmark_node_type type, ExtKind ext) {
    switch (ext) {
      case ExtKind::kTable: {
        const uint16_t cols = cmark_gfm_extensions_get_table_columns(n);
        const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
        align_.clear();
        if (align != nullptr) align_.assign(align, align + cols);
        inBody_ = false;
        out_ += "<table>\n";
        return true;
      }
      case ExtKind::kRow:
        header_ = cmark_gfm_extensions_get_table_row_is_header(n) != 0;
        if (header_) {
          out_ += "<thead>\n";
        } else if (!inBody_) {
          out_ += "<tbody>\n";
          inBody_ = true;
        }
        cell_ = 0;
        out_ += "<tr>";
        return true;
      case ExtKind::kCell: {
        out_ += header_ ? "<th" : "<td";
        const uint8_t a = cell_ < align_.size() ? align_[cell_] : 0;
        ++cell_;
        if (a == 'l') out_ += " class=\"md-left\"";
        if (a == 'c') out_ += " class=\"md-center\"";
        if (a == 'r') out_ += " class=\"md-right\"";
        out_ += '>';
        return true;
      }
      case ExtKind::kStrike:
        out_ += "<del>";
        return true;
      case ExtKind::kOther:
        return false;
      case ExtKind::kNone:
        break;
    }
    switch (type) {
      case CMARK_NODE_DOCUMENT:
        return false;
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += "<blockquote>\n";
        return true;
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          const int start = cmark_node_get_list_start(n);
          out_ += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
        } else {
          out_ += "<ul>\n";
        }
        return true;
      case CMARK_NODE_ITEM:
        out_ += "<li>";
        return true;
      case CMARK_NODE_PARAGRAPH:
        if (inTightList(n)) return false;
        out_ += "<p>";
        return true;
      case CMARK_NODE_HEADING:
        out_ += "<h";
        out_ += static_cast<char>('0' + headingLevel(n));
        out_ += '>';
        return true;
      case CMARK_NODE_EMPH:
        out_ += "<em>";
        return true;
      case CMARK_NODE_STRONG:
        out_ += "<strong>";
        return true;
      case CMARK_NODE_LINK:
        if (links_ > 0 || !markdownUrlAllowed(orEmpty(cmark_node_get_url(n)))) return false;
        href(cmark_node_get_url(n));
        ++links_;
        return true;
      case CMARK_NODE_IMAGE:
        // Never loaded: a link to it, its alternative text as the link's text.
        if (links_ > 0 || !markdownUrlAllowed(orEmpty(cmark_node_get_url(n)))) return false;
        href(cmark_node_get_url(n));
        out_ += "image: ";
        ++links_;
        return true;
      default:
        return false;
    }
  }

  void closeTag(cmark_node* n, cmark_node_type type, ExtKind ext) {
    switch (ext) {
      case ExtKind::kTable:
        if (inBody_) out_ += "</tbody>\n";
        out_ += "</table>\n";
        return;
      case ExtKind::kRow:
        out_ += "</tr>\n";
        if (header_) out_ += "</thead>\n";
        header_ = false;
        return;
      case ExtKind::kCell:
        out_ += header_ ? "</th>" : "</td>";
        return;
      case ExtKind::kStrike:
        out_ += "</del>";
        return;
      default:
        break;
    }
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += "</blockquote>\n";
        break;
      case CMARK_NODE_LIST:
        out_ += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
        break;
      case CMARK_NODE_ITEM:
        out_ += "</li>\n";
        break;
      case CMARK_NODE_PARAGRAPH:
        out_ += "</p>\n";
        break;
      case CMARK_NODE_HEADING:
        out_ += "</h";
        out_ += static_cast<char>('0' + headingLevel(n));
        out_ += ">\n";
        break;
      case CMARK_NODE_EMPH:
        out_ += "</em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += "</strong>";
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        out_ += "</a>";
        --links_;
        break;
      default:
        break;
    }
  }

  // One level below the author's: the page's title is its h1.
  static int headingLevel(cmark_node* n) {
    const int level = cmark_node_get_heading_level(n) + 1;
    return level < 2 ? 2 : level > 6 ? 6 : level;
  }

  std::string& out_;
  std::vector<bool> open_;  // per open container: whether its tags are written
  int links_ = 0;           // links (and images written as links) open
  std::vector<uint8_t> align_;
  size_t cell_ = 0;
  bool header_ = false;
  bool inBody_ = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// A line that may be a table's delimiter row once its container markers are gone ("> ", "- ",
// "1. "): only "|", ":", "-" and blanks, with a "-"; its column count, or 0 for none.
size_t delimiterColumns(std::string_view line) {
  while (true) {
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '>')) ++k;
    line.remove_prefix(k);
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') &&
        (line[1] == ' ' || line[1] == '\t')) {
      line.remove_prefix(2);
      continue;
    }
    size_t d = 0;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    if (d > 0 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') &&
        (line[d + 1] == ' ' || line[d + 1] == '\t')) {
      line.remove_prefix(d + 2);
      continue;
    }
    break;
  }
  size_t pipes = 0;
  bool dash = false;
  for (char c : line) {
    if (c == '|') {
      ++pipes;
    } else if (c == '-') {
      dash = true;
    } else if (c != ':' && !isBlank(c)) {
      return 0;
    }
  }
  return dash && pipes > 0 ? pipes + 1 : 0;
}

// Whether a line ends a table: empty once blanks and quote markers are gone.
bool endsTable(std::string_view line) {
  for (char c : line) {
    if (!isBlank(c) && c != '>') return false;
  }
  return true;
}

// Whether the parser's work on `s` is within the bounds above, by one pass over it.
bool withinCostBounds(std::string_view s) {
  size_t cells = 0, rows = 0, columns = 0;
  uint64_t atScan = 0, word = 0, ats = 0;  // the scan's cost so far; the word's length and "@"s
  auto endWord = [&] {
    atScan += word * ats;
    word = ats = 0;
  };
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (endsTable(line)) {
      cells += columns * rows;
      columns = rows = 0;
    } else if (size_t c = delimiterColumns(line); c > 0) {
      cells += columns * rows;
      columns = c;
      rows = 2;  // the header and this row
    } else if (columns > 0) {
      ++rows;
    }
    if (cells + columns * rows > kMaxMarkdownTableCells) return false;
    for (char c : line) {
      if (isBlank(c)) {
        endWord();
      } else {
        ++word;
        ats += c == '@';
      }
    }
    endWord();
    if (atScan > kMaxMarkdownAtScan) return false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return true;
}

}  // namespace

bool markdownUrlAllowed(std::string_view url) {
  // What a browser reads: tabs and line feeds anywhere removed, leading controls and spaces gone.
  std::string s;
  s.reserve(url.size());
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (s.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    s += c;
  }
  const size_t at = s.find_first_of(":/?#");
  if (at == std::string::npos || s[at] != ':') return true;  // no scheme: relative to the page
  std::string scheme = s.substr(0, at);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::expected<std::string, RenderRefusal> renderMarkdown(std::string_view markdown,
                                                         const MarkdownLimits& limits) {
  if (markdown.size() > limits.maxInputBytes) return std::unexpected(RenderRefusal::kTooLarge);
  if (!withinCostBounds(markdown)) return std::unexpected(RenderRefusal::kTooComplex);
  const Extensions& ext = extensions();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return std::unexpected(RenderRefusal::kParserFailed);
  for (cmark_syntax_extension* e : {ext.table, ext.autolink, ext.strikethrough}) {
    if (e == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), e)) {
      return std::unexpected(RenderRefusal::kParserFailed);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return std::unexpected(RenderRefusal::kParserFailed);
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  if (!iter) return std::unexpected(RenderRefusal::kParserFailed);

  std::string out;
  out.reserve(markdown.size() + markdown.size() / 4 + 64);
  Writer w(out);
  for (cmark_event_type ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE;
       ev = cmark_iter_next(iter.get())) {
    cmark_node* n = cmark_iter_get_node(iter.get());
    if (ev == CMARK_EVENT_ENTER) {
      w.enter(n);
    } else {
      w.exit(n);
    }
    if (out.size() > limits.maxOutputBytes) return std::unexpected(RenderRefusal::kTooMuchOutput);
  }
  return out;
}

}  // namespace vorlane
