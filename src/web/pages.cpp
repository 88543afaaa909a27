// The page handlers that need nothing but the template set, and the static route.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "http/static_files.h"
#include "server.h"
#include "web/embedded.h"
#include "web/web.h"

namespace vorlane {

void apiServer::handleNewPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, "new.html", PageData().text("Page", "new"));
}

void apiServer::handleHistoryPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, "history.html", PageData().text("Page", "history"));
}

void apiServer::handleSettingsPage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, "settings.html", PageData().text("Page", "settings"));
}

void staticHandler(http::ResponseWriter& w, http::Request& r) {
  // Built on the first call and shared by later ones; the language guarantees that concurrent
  // first requests still run this initializer once.
  static const http::StaticFiles kServer = [] {
    constexpr std::string_view kFolder = "static/";
    std::vector<std::pair<std::string_view, std::string_view>> files;
    for (const auto& f : embedded::files()) {
      // The folder's seven characters are cut off, so an embedded "static/app.js" is listed as
      // "app.js". Embedded files outside the folder are skipped, which keeps them out of what this
      // route is given to serve.
      if (f.path.starts_with(kFolder)) files.emplace_back(f.path.substr(kFolder.size()), f.data);
    }
    return http::StaticFiles("/static/", files);
  }();
  kServer.serve(w, r);
}

}  // namespace vorlane
