// The page templates and their rendering: the parsed template set, the data a page is rendered
// with, the one routine that answers a page, and the route serving the stylesheet folder.
//
// `NewWebUI` runs once at start; the resulting set is given to the page handlers, immutable and
// shared by every request thread without locks (rendering reads the parsed templates only; each
// execution writes to its own output).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "web/embedded.h"

namespace vorlane {

// The values one page is rendered with, by key. Templates read them as {{Key}} (HTML-escaped,
// for element text and quoted attributes), {{{Key}}} (verbatim: only for values already encoded
// for their place, and the highlighter's markup) and {{#Key}}...{{/Key}} / {{^Key}}...{{/Key}}
// (shown when the value is true or a non-empty text / when it is false, empty or missing).
class PageData {
 public:
  using Value = std::variant<std::string, bool>;

  // Each setter replaces an earlier value of the same key.
  PageData& text(std::string key, std::string value);
  PageData& flag(std::string key, bool value);
  PageData& number(std::string key, int64_t value);  // written in decimal

  // The value of `key`, or null when it was never set.
  const Value* find(std::string_view key) const;
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  PageData& put(std::string key, Value v);
  std::vector<std::pair<std::string, Value>> entries_;
};

// What every page's frame shows beside the page's own data.
struct WebUIOptions {
  // The target of the top bar's "Git" link (VORLANE_GIT_URL); empty: the bar has no such link.
  std::string gitURL;
  // Whether the public pastes are listed (VORLANE_PUBLIC_LISTING): off, the top bar leaves out
  // the "Public" link and the logo leads to the new-paste page.
  bool publicListing = true;
};

// The parsed template set. Every "templates/NAME.html" file is a template named "NAME.html".
// A file may also define shared templates between a standalone "{{! define NAME }}" and
// "{{! end }}", and include any shared template with the partial tag "{{> NAME}}"; includes are
// resolved once, at parse time.
class WebUI {
 public:
  ~WebUI();
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // Parses the templates among `files` (paths relative to web/). Fails with the first parse
  // error, an include of an unknown or recursive name, or a name defined twice; the message
  // names the file.
  static std::expected<std::unique_ptr<WebUI>, Error> parse(
      const std::vector<embedded::File>& files, WebUIOptions options);

  // Renders the template `name` with `data`, plus the keys every page's frame reads: "GitURL",
  // "AppCssVersion" (the hash that names the current stylesheet in its link, so it can be cached
  // for good; empty when the files parsed hold no "static/app.css"), and "NavNew" /
  // "NavHistory" / "NavMine", true when "Page" is "new" / "history" / "mine". Fails, with nothing
  // produced, when no template has that name or the engine reports an error.
  std::expected<std::string, Error> execute(std::string_view name, const PageData& data) const;

  bool has(std::string_view name) const;

  // The Content-Security-Policy every page of this set is answered with: scripts only by the
  // hashes of the templates' inline scripts, taken at parse time (a script holding a template tag
  // fails the parse), so that a page's answer is the same for every request.
  const std::string& contentSecurityPolicy() const;

 private:
  struct Impl;
  explicit WebUI(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Content-Security-Policy of a page whose inline scripts are the CSP sources `scriptSources`
// (none: no script runs): nothing is loaded but this site's stylesheet, images and fetches,
// forms post only here, and no other site may frame the page. Used for answers that are not
// template pages with an empty `scriptSources`.
std::string contentSecurityPolicy(std::string_view scriptSources);

// Parses the embedded templates with options from the environment. On failure the caller ends
// the process with the error's text.
std::expected<std::unique_ptr<WebUI>, Error> NewWebUI();
std::expected<std::unique_ptr<WebUI>, Error> NewWebUI(WebUIOptions options);

// How a rendered page may be cached.
enum class PageCaching {
  kUnmarked,  // no caching fields
  kTagged,    // an ETag made from the page's bytes: correct whatever the page shows
  kPrivate,   // Cache-Control "private, no-store": pages of secrets (protected or burned
              // pastes, a deletion token)
};

// Answers the page `name` of `ui` rendered from `data`: status 200 with Content-Type
// "text/html; charset=utf-8", the set's Content-Security-Policy and the caching fields of
// `caching`. When rendering fails: status 500 with the plain text "template error: " and the
// engine's message, with no ETag.
void renderPage(http::ResponseWriter& w, const WebUI& ui, std::string_view name,
                const PageData& data, PageCaching caching = PageCaching::kUnmarked);

// The header fields of a page answer: Content-Type "text/html; charset=utf-8", the set's
// Content-Security-Policy and, as `caching` says, `tag` (quoted) as its ETag or the private
// marking; `tag` is read only for kTagged.
void setPageHeaders(http::ResponseWriter& w, const WebUI& ui, PageCaching caching,
                    std::string_view tag);

}  // namespace vorlane
