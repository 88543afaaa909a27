/*
 * Writes plain-text errors and redirects in the order headers, status, body. A redirect target
 * with neither a scheme nor a leading `//` is made absolute against the request's path and its
 * path part goes through `cleanPath`; the result serves as the `Location` header and, escaped, as
 * the link in the HTML body.
 */
#include "http/reply.h"

#include <utility>
#include <vector>

#include "http/status.h"
#include "text/escape.h"

namespace vorlane::http {

void writePlainError(ResponseWriter& w, int status, std::string_view msg) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(msg.size() + 1);
  body.append(msg);
  body.push_back('\n');
  w.write(std::move(body));
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to remove, `..` is kept in a relative path and dropped in a rooted one:
      // `../a` stays as it is, `/../a` gives `/a`.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) res.push_back('/');
    res.append(out[k]);
  }
  if (res.empty()) return ".";
  return res;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  bool hasScheme = false;
  {
    size_t colon = target.find(':');
    size_t slash = target.find('/');
    // A colon marks a scheme only before the first slash: `a:b/c` has one, `/a:b` has none.
    hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  }
  if (!hasScheme && !target.starts_with("//")) {
    if (target.empty() || target.front() != '/') {
      // Relative to the directory of the request's path.
      std::string dir = r.path;
      size_t last = dir.rfind('/');
      dir = last == std::string::npos ? "/" : dir.substr(0, last + 1);
      target = dir + target;
    }
    std::string query;
    // The query is set aside so that dots and slashes inside it are not cleaned.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = cleanPath(target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  // Read before the type is set below: an answer that already has a type gets no HTML body.
  bool hadType = w.header().has("Content-Type");
  w.header().set("Location", target);
  bool withBody = !hadType && (r.method == "GET" || r.method == "HEAD");
  if (withBody) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (withBody) {
    std::string body = "<a href=\"" + text::escaped<text::kHtmlEscapes>(target) + "\">";
    body.append(reasonPhrase(status));
    body.append("</a>.\n\n");
    w.write(std::move(body));
  }
}

}  // namespace vorlane::http
