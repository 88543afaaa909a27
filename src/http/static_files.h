// A read-only file server over an in-memory folder (the embedded stylesheet tree).
//
// Used by the static route. Request paths only ever select among the files handed to the
// constructor; nothing reaches the file system. The files never change while the process runs
// and pages name them with a hash of their bytes, so answers are tagged and cacheable for good;
// the gzip and brotli forms of compressible files are made once, in the constructor, at the
// highest levels, since that cost is paid once per process. Immutable after construction, so
// one instance serves any number of threads without locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace vorlane::http {

// Content-Type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view name);

class StaticFiles {
 public:
  // `prefix` is the mount path ending in "/" (e.g. "/static/"); `files` maps names relative to
  // the folder (no leading slash, no subfolders) to their bytes. The views must outlive the
  // server; embedded data lives for the whole process.
  StaticFiles(std::string prefix,
              const std::vector<std::pair<std::string_view, std::string_view>>& files);

  // Answers any method:
  // - the folder itself (the prefix, or a path that cleans to it): 200 with an HTML listing;
  // - a file: 200 with Content-Type by extension, Content-Length, Accept-Ranges "bytes" and an
  //   ETag (a hash of the bytes); Cache-Control "public, max-age=31536000, immutable" when the
  //   query's "v" is version(name), the link pages use, and "public, no-cache" for any other URL
  //   of the file. A GET or HEAD with one satisfiable byte range gets 206 with Content-Range, a
  //   range set that no byte of the file satisfies gets 416; multi-part and malformed ranges,
  //   and an If-Range that is not the file's tag, fall back to the whole file. Ranges always
  //   apply to the identity bytes. A whole-file GET of a compressible file is sent in the coding
  //   the client prefers (Content-Encoding, the tag with that coding's suffix), and such files
  //   carry "Vary: Accept-Encoding". A GET or HEAD whose If-None-Match matches the tag the
  //   answer would carry gets 304 with that tag, Cache-Control and Vary. No Last-Modified: the
  //   files carry no dates;
  // - anything else: 404 "404 page not found" in plain text.
  // HEAD gets the headers of the identity GET answer, Content-Length included, and no body.
  // The coding is decided here, so the answer is marked as not to be coded again.
  void serve(ResponseWriter& w, const Request& r) const;

  // Answers `r` as serve does for the file `name` of the folder, whatever the request's path: for
  // a file the site also answers at a fixed address outside the folder (/favicon.ico). 404 when
  // there is no such file.
  void serveFile(ResponseWriter& w, const Request& r, std::string_view name) const;

  // The value that names the current bytes of `name` in a link ("?v=" + it), empty when there
  // is no such file.
  std::string version(std::string_view name) const;

 private:
  struct File {
    std::string_view data;
    std::string tag;  // quoted
    bool compressible = false;
    std::string gzip, brotli;  // empty when the coding gains nothing
  };
  std::string prefix_;
  std::map<std::string, File, std::less<>> files_;  // sorted for the listing
  std::string listing_;
};

}  // namespace vorlane::http
