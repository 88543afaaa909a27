// The files of web/ (page templates and static assets), compiled into the binary at build time.
//
// Read-only after static initialisation; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace vorlane::embedded {

struct File {
  std::string_view path;  // relative to web/, e.g. "templates/paste.html", "static/app.css"
  std::string_view data;
};

// All embedded files, sorted by path.
const std::vector<File>& files();

}  // namespace vorlane::embedded
