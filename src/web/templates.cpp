#include "web/templates.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "http/entity_tag.h"
#include "http/reply.h"
#include "text/escape.h"
#include "text/log_text.h"
#include "text/space.h"

namespace vorlane {
namespace mustache = kainjow::mustache;

// ---- PageData ----

PageData& PageData::put(std::string key, Value v) {
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = std::move(v);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(v));
  return *this;
}

PageData& PageData::text(std::string key, std::string value) {
  return put(std::move(key), std::move(value));
}
PageData& PageData::flag(std::string key, bool value) { return put(std::move(key), value); }
PageData& PageData::number(std::string key, int64_t value) {
  return put(std::move(key), std::to_string(value));
}

const PageData::Value* PageData::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- Template set ----

namespace {

// A "{{! ... }}" or "{{> ...}}" tag found while splitting and expanding files.
struct Tag {
  size_t begin;  // of "{{"
  size_t end;    // after "}}"
};

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The next tag opening with "{{" + `sigil` at or after `from`, with its trimmed contents.
std::optional<std::pair<Tag, std::string_view>> findTag(std::string_view s, char sigil,
                                                        size_t from) {
  while (true) {
    size_t b = s.find("{{", from);
    if (b == std::string_view::npos) return std::nullopt;
    if (b + 2 < s.size() && s[b + 2] == sigil) {
      size_t e = s.find("}}", b + 3);
      if (e == std::string_view::npos) return std::nullopt;
      return std::pair{Tag{b, e + 2}, text::trimSpacesAndTabs(s.substr(b + 3, e - b - 3))};
    }
    from = b + 2;
  }
}

// True when the tag is the only thing on its line but for blanks; `end` is then moved past the
// line feed that closes the line, so the line disappears with the tag.
bool standalone(std::string_view s, Tag& t) {
  size_t i = t.begin;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  if (i > 0 && s[i - 1] != '\n') return false;
  size_t j = t.end;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (j < s.size() && s[j] == '\r') ++j;
  if (j < s.size() && s[j] != '\n') return false;
  t.begin = i;
  t.end = j < s.size() ? j + 1 : j;
  return true;
}

struct SplitFile {
  std::string own;                                        // the text outside define blocks
  std::vector<std::pair<std::string, std::string>> defs;  // shared templates it defines
};

std::expected<SplitFile, std::string> splitDefines(std::string_view src) {
  SplitFile out;
  size_t pos = 0;
  while (true) {
    auto open = findTag(src, '!', pos);
    while (open && !open->second.starts_with("define ")) open = findTag(src, '!', open->first.end);
    if (!open) break;
    std::string name(text::trimSpacesAndTabs(open->second.substr(7)));
    if (!validName(name)) return std::unexpected(fmt::format("bad define name \"{}\"", name));
    Tag ot = open->first;
    standalone(src, ot);
    out.own.append(src.substr(pos, ot.begin - pos));
    auto close = findTag(src, '!', ot.end);
    while (close && close->second != "end") {
      if (close->second.starts_with("define ")) {
        return std::unexpected(fmt::format("define \"{}\" inside define \"{}\"",
                                           text::trimSpacesAndTabs(close->second.substr(7)), name));
      }
      close = findTag(src, '!', close->first.end);
    }
    if (!close) return std::unexpected(fmt::format("define \"{}\" has no end", name));
    Tag ct = close->first;
    standalone(src, ct);
    out.defs.emplace_back(std::move(name), std::string(src.substr(ot.end, ct.begin - ot.end)));
    pos = ct.end;
  }
  out.own.append(src.substr(pos));
  return out;
}

using Sources = std::map<std::string, std::string, std::less<>>;

// Replaces every "{{> NAME}}" with the shared template NAME, itself expanded.
std::expected<std::string, std::string> expandIncludes(std::string_view src, const Sources& shared,
                                                       int depth) {
  if (depth > 8) return std::unexpected("includes nest too deep (recursive include?)");
  std::string out;
  size_t pos = 0;
  while (auto inc = findTag(src, '>', pos)) {
    Tag t = inc->first;
    std::string_view name = inc->second;
    // A tag alone on its line takes the line with it; the included text brings its own.
    standalone(src, t);
    auto it = shared.find(name);
    if (it == shared.end()) return std::unexpected(fmt::format("no template named \"{}\"", name));
    auto body = expandIncludes(it->second, shared, depth + 1);
    if (!body) return body;
    out.append(src.substr(pos, t.begin - pos));
    out.append(*body);
    pos = t.end;
  }
  out.append(src.substr(pos));
  return out;
}

// Removes the line of every section, inverted-section, end and comment tag that stands alone on
// its line, keeping the tag: the engine would leave such lines behind as blank ones when a
// section is skipped.
std::string stripStandaloneLines(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  size_t pos = 0, from = 0;
  while (true) {
    size_t b = src.find("{{", from);
    if (b == std::string_view::npos || b + 2 >= src.size()) break;
    size_t e = src.find("}}", b + 2);
    if (e == std::string_view::npos) break;
    char sigil = src[b + 2];
    Tag t{b, e + 2};
    from = e + 2;
    if (sigil != '#' && sigil != '^' && sigil != '/' && sigil != '!') continue;
    if (!standalone(src, t)) continue;
    out.append(src.substr(pos, t.begin - pos));
    out.append(src.substr(b, e + 2 - b));
    pos = t.end;
    from = std::max(from, pos);
  }
  out.append(src.substr(pos));
  return out;
}

bool isPageTemplate(std::string_view path) {
  constexpr std::string_view kDir = "templates/";
  if (!path.starts_with(kDir) || !path.ends_with(".html")) return false;
  return path.find('/', kDir.size()) == std::string_view::npos;
}

// The CSP source of an inline script: 'sha256-' and the standard, padded base64 of the SHA-256
// of its text, the form browsers compare against.
std::string scriptHashSource(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(len)) +
         "'";
}

// Adds the hash source of every inline script in the template text `src` to `hashes`. A script
// must not hold template tags: its text, and so its hash, would then change from page to page,
// and the policy fixed at start would block it.
std::optional<std::string> collectScriptHashes(std::string_view src,
                                               std::set<std::string>& hashes) {
  constexpr std::string_view kOpen = "<script>", kClose = "</script>";
  for (size_t at = src.find("<script"); at != std::string_view::npos;
       at = src.find("<script", at)) {
    if (src.substr(at, kOpen.size()) != kOpen) {
      return "an inline script must open with a bare <script>";
    }
    size_t begin = at + kOpen.size();
    size_t end = src.find(kClose, begin);
    if (end == std::string_view::npos) return "unclosed <script>";
    std::string_view body = src.substr(begin, end - begin);
    if (body.find("{{") != std::string_view::npos) {
      return "an inline script holds a template tag; pass values through the markup instead";
    }
    hashes.insert(scriptHashSource(body));
    at = end + kClose.size();
  }
  return std::nullopt;
}

}  // namespace

std::string contentSecurityPolicy(std::string_view scriptSources) {
  std::string csp = "default-src 'none'; script-src ";
  csp += scriptSources.empty() ? std::string_view("'none'") : scriptSources;
  csp +=
      "; style-src 'self'; img-src 'self'; connect-src 'self'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
  return csp;
}

struct WebUI::Impl {
  WebUIOptions options;
  std::string csp;  // the Content-Security-Policy of every rendered page
  std::string cssVersion;
  // Rendering calls non-const members of the engine, but with neither partials nor lambdas in a
  // template (includes are expanded beforehand) it only reads the parsed tree, so concurrent
  // executions of one template are safe.
  std::map<std::string, std::unique_ptr<mustache::mustache>, std::less<>> templates;
};

WebUI::WebUI(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebUI::~WebUI() = default;

std::expected<std::unique_ptr<WebUI>, Error> WebUI::parse(const std::vector<embedded::File>& files,
                                                          WebUIOptions options) {
  auto fail = [](std::string_view file, std::string_view msg) {
    return std::unexpected(Error::internal(fmt::format("template: {}: {}", file, msg)));
  };
  Sources own, shared;
  std::map<std::string, std::string, std::less<>> definedIn;
  std::string cssVersion;
  for (const auto& f : files) {
    // The same hash as the static server's tag of the file, so the link names these bytes.
    if (f.path == "static/app.css") cssVersion = http::contentHash(f.data);
    if (!isPageTemplate(f.path)) continue;
    std::string name(f.path.substr(f.path.rfind('/') + 1));
    auto split = splitDefines(f.data);
    if (!split) return fail(name, split.error());
    for (auto& [def, body] : split->defs) {
      if (auto it = definedIn.find(def); it != definedIn.end()) {
        return fail(name, fmt::format("template \"{}\" already defined in {}", def, it->second));
      }
      definedIn.emplace(def, name);
      shared.emplace(def, std::move(body));
    }
    own.emplace(std::move(name), std::move(split->own));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->cssVersion = std::move(cssVersion);
  std::set<std::string> hashes;
  auto add = [&](const std::string& name, const std::string& src,
                 std::string_view file) -> std::optional<Error> {
    if (impl->templates.contains(name)) {
      return Error::internal(fmt::format("template: {}: name \"{}\" used twice", file, name));
    }
    auto expanded = expandIncludes(src, shared, 0);
    if (!expanded) return fail(file, expanded.error()).error();
    std::string text = stripStandaloneLines(*expanded);
    if (auto bad = collectScriptHashes(text, hashes)) return fail(file, *bad).error();
    auto t = std::make_unique<mustache::mustache>(text);
    if (!t->is_valid()) return fail(file, t->error_message()).error();
    t->set_custom_escape([](const std::string& s) { return text::htmlEscape(s); });
    impl->templates.emplace(name, std::move(t));
    return std::nullopt;
  };
  for (const auto& [name, src] : own) {
    if (auto err = add(name, src, name)) return std::unexpected(*err);
  }
  for (const auto& [name, src] : shared) {
    if (auto err = add(name, src, definedIn.at(name))) return std::unexpected(*err);
  }
  std::string sources;
  for (const std::string& h : hashes) {
    if (!sources.empty()) sources.push_back(' ');
    sources += h;
  }
  impl->csp = vorlane::contentSecurityPolicy(sources);
  return std::unique_ptr<WebUI>(new WebUI(std::move(impl)));
}

const std::string& WebUI::contentSecurityPolicy() const { return impl_->csp; }

bool WebUI::has(std::string_view name) const { return impl_->templates.contains(name); }

std::expected<std::string, Error> WebUI::execute(std::string_view name,
                                                 const PageData& data) const {
  auto it = impl_->templates.find(name);
  if (it == impl_->templates.end()) {
    return std::unexpected(Error::internal(fmt::format("no template named \"{}\"", name)));
  }
  mustache::data ctx(mustache::data::type::object);
  size_t estimate = 4096;
  for (const auto& [key, value] : data.entries()) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      // An empty text is false, so that sections test texts for being non-empty.
      ctx[key] = s->empty() ? mustache::data(false) : mustache::data(*s);
      estimate += s->size() + s->size() / 4;
    } else {
      ctx[key] = mustache::data(std::get<bool>(value));
    }
  }
  const PageData::Value* page = data.find("Page");
  const std::string* pageName = page ? std::get_if<std::string>(page) : nullptr;
  ctx["NavNew"] = mustache::data(pageName != nullptr && *pageName == "new");
  ctx["NavHistory"] = mustache::data(pageName != nullptr && *pageName == "history");
  ctx["NavMine"] = mustache::data(pageName != nullptr && *pageName == "mine");
  ctx["GitURL"] =
      impl_->options.gitURL.empty() ? mustache::data(false) : mustache::data(impl_->options.gitURL);
  ctx["PublicListing"] = mustache::data(impl_->options.publicListing);
  ctx["AppCssVersion"] = mustache::data(impl_->cssVersion);

  std::string out;
  out.reserve(estimate);
  mustache::mustache& t = *it->second;
  t.render(ctx, [&out](const std::string& chunk) { out += chunk; });
  if (!t.is_valid()) return std::unexpected(Error::internal(t.error_message()));
  return out;
}

std::expected<std::unique_ptr<WebUI>, Error> NewWebUI(WebUIOptions options) {
  return WebUI::parse(embedded::files(), std::move(options));
}

std::expected<std::unique_ptr<WebUI>, Error> NewWebUI() { return NewWebUI(WebUIOptions{}); }

void renderPage(http::ResponseWriter& w, const WebUI& ui, std::string_view name,
                const PageData& data, PageCaching caching) {
  auto page = ui.execute(name, data);
  if (!page) {
    logf("page {}: answered 500: template error: {}", name, text::forLog(page.error().message));
    http::writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  const std::string tag =
      caching == PageCaching::kTagged ? "\"p." + http::contentHash(*page) + "\"" : "";
  setPageHeaders(w, ui, caching, tag);
  w.write(std::move(*page));
}

void setPageHeaders(http::ResponseWriter& w, const WebUI& ui, PageCaching caching,
                    std::string_view tag) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", ui.contentSecurityPolicy());
  switch (caching) {
    case PageCaching::kUnmarked:
      break;
    case PageCaching::kTagged:
      w.header().set("ETag", std::string(tag));
      break;
    case PageCaching::kPrivate:
      w.header().set("Cache-Control", "private, no-store");
      break;
  }
}

}  // namespace vorlane
