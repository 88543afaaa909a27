// A read-only file server over an in-memory folder (the embedded stylesheet tree).
//
// Used by the static route. Request paths only ever select among the files handed to the
// constructor; nothing reaches the file system. Immutable after construction, so one instance
// serves any number of threads without locks.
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
  // - a file: 200 with Content-Type by extension, Content-Length and Accept-Ranges "bytes";
  //   a GET or HEAD with one satisfiable byte range gets 206 with Content-Range, a range set
  //   that no byte of the file satisfies gets 416; If-Range, malformed and multi-part ranges
  //   fall back to the whole file. No Last-Modified, ETag or caching headers: the files carry
  //   no dates;
  // - anything else: 404 "404 page not found" in plain text.
  // HEAD gets the headers of the GET answer, Content-Length included, and no body.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  std::string prefix_;
  std::map<std::string, std::string_view, std::less<>> files_;  // sorted for the listing
  std::string listing_;
};

}  // namespace vorlane::http
