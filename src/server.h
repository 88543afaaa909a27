// The service's HTTP face: `apiServer`, whose methods are all the request handlers, the route
// table built by `routes`, and the two writers through which every JSON answer goes.
//
// One apiServer exists; it is built at start and only read afterwards, so handlers run on any
// number of threads at once. Shared mutable state lives in the Store and the limiter, which
// synchronise themselves.
#pragma once

#include <memory>
#include <string_view>

#include "config.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "json/writer.h"
#include "store.h"

namespace vorlane {

// Writes one JSON answer: Content-Type "application/json", the status, then `v` encoded compactly
// with one trailing newline, in one write.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);

// Writes {"error": msg} with `status` through writeJSON.
void writeErr(http::ResponseWriter& w, int status, std::string_view msg);

// An optional text column as JSON: the text, or null when the column is NULL.
json::Value nullStrPtr(const std::optional<std::string>& s);

// The password a reader of a protected paste or can presents: the X-Paste-Password header when
// not empty, else the first `password` query value.
std::string_view presentedPassword(const http::Request& r);

class apiServer {
 public:
  apiServer(Store& s, Config c) : store(s), cfg(std::move(c)) {}

  // The root handler: recovery, the 30-second deadline, the API under /api, the pages, and the
  // JSON not-found answer. Built once; read-only afterwards.
  std::shared_ptr<http::Router> routes();

  // Largest body accepted by the JSON endpoints that take paste text: enough for content of
  // MaxTextBytes bytes written entirely in escapes, plus room for the other keys.
  int64_t jsonBodyLimit() const;
  // Largest streamed can upload.
  int64_t canBodyLimit() const;

  void handleCreatePaste(http::ResponseWriter& w, http::Request& r);
  void handleGetPaste(http::ResponseWriter& w, http::Request& r);
  void handleDeletePaste(http::ResponseWriter& w, http::Request& r);
  void handleRedeemDeletion(http::ResponseWriter& w, http::Request& r);
  void handleListPublic(http::ResponseWriter& w, http::Request& r);
  void handleGuessLang(http::ResponseWriter& w, http::Request& r);
  void handleCreateCan(http::ResponseWriter& w, http::Request& r);
  void handleGetCan(http::ResponseWriter& w, http::Request& r);
  void handleCanItem(http::ResponseWriter& w, http::Request& r);
  void handleRaw(http::ResponseWriter& w, http::Request& r);
  void handleCanPage(http::ResponseWriter& w, http::Request& r);
  void handleNewPage(http::ResponseWriter& w, http::Request& r);
  void handleHistoryPage(http::ResponseWriter& w, http::Request& r);
  void handleSettingsPage(http::ResponseWriter& w, http::Request& r);
  void handlePasteView(http::ResponseWriter& w, http::Request& r);

  Store& store;
  const Config cfg;
};

// Serves the embedded /static/ tree.
void staticHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace vorlane
