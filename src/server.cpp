/*
 * Builds the routing table that ties URL patterns to apiServer's handlers, and supplies the JSON
 * writers and request helpers they share. The router runs the two middlewares registered on the
 * root, then a handler bound to this server. Body limits are computed from the configuration once,
 * while the table is built, and travel with each route that names a policy.
 */
#include "server.h"

#include <chrono>

#include "http/middleware.h"
#include "http/reply.h"

namespace vorlane {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string out;
  json::encodeTo(out, v);
  out.push_back('\n');
  w.write(std::move(out));
}

void writeErr(http::ResponseWriter& w, int status, std::string_view msg) {
  json::Value v = json::Value::object();
  // Going through a json::Value leaves the quoting and escaping of msg to the encoder.
  v.set("error", std::string(msg));
  writeJSON(w, status, v);
}

std::string_view presentedPassword(const http::Request& r) {
  std::string_view h = r.headers.value("X-Paste-Password");
  return h.empty() ? r.query.get("password") : h;
}

int64_t apiServer::jsonBodyLimit() const {
  // "\u0000" spends six bytes on one byte of content; 1 MiB covers every other key.
  constexpr int64_t kSlack = 1 << 20;
  // A zero or negative setting counts as 0, which leaves just the slack of 1048576 bytes.
  int64_t text = cfg.MaxTextBytes > 0 ? cfg.MaxTextBytes : 0;
  // Dividing before multiplying keeps the sum below from overflowing; a setting too large for it
  // saturates. For 1000000 bytes of text the result is 6000000 + 1048576 = 7048576.
  if (text > (INT64_MAX - kSlack) / 6) return INT64_MAX;
  return text * 6 + kSlack;
}

int64_t apiServer::canBodyLimit() const {
  // Room for many items of the largest size, yet bounded so one upload cannot fill the disk.
  constexpr int64_t kSlack = 10 << 20;
  int64_t item = cfg.MaxItemBytes > 0 ? cfg.MaxItemBytes : 0;
  // Same overflow guard, with room for 16 full-size items: a 100 MiB item limit gives 1600 + 10 =
  // 1610 MiB.
  if (item > (INT64_MAX - kSlack) / 16) return INT64_MAX;
  return item * 16 + kSlack;
}

std::shared_ptr<http::Router> apiServer::routes() {
  using http::BodyPolicy;
  // Turns a member function into a plain handler. It captures the raw this pointer, so the
  // apiServer must outlive the returned router.
  auto bind = [this](void (apiServer::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  const BodyPolicy json{BodyPolicy::Mode::kBuffered, jsonBodyLimit()};
  // Fixed at 10 MiB, whatever the configured text and item limits are.
  const BodyPolicy form{BodyPolicy::Mode::kBuffered, 10 << 20};
  const BodyPolicy upload{BodyPolicy::Mode::kStream, canBodyLimit()};

  auto root = std::make_shared<http::Router>();
  root->use(http::recoverer());
  root->use(http::timeout(std::chrono::seconds(30)));

  auto api = std::make_shared<http::Router>();
  api->handle("POST", "/pastes", bind(&apiServer::handleCreatePaste), json);
  api->handle("GET", "/pastes/{id}", bind(&apiServer::handleGetPaste));
  api->handle("DELETE", "/pastes/{id}", bind(&apiServer::handleDeletePaste));
  api->handle("DELETE", "/pastes/{id}/redeem", bind(&apiServer::handleRedeemDeletion));
  api->handle("GET", "/public", bind(&apiServer::handleListPublic));
  api->handle("POST", "/guess-language", bind(&apiServer::handleGuessLang), json);
  api->handle("POST", "/pastes/can", bind(&apiServer::handleCreateCan), upload);
  api->handle("GET", "/cans/{id}", bind(&apiServer::handleGetCan));
  api->handle("GET", "/cans/{id}/items/{item}", bind(&apiServer::handleCanItem));
  // The patterns above are relative to this prefix: "/pastes/{id}" is reached as /api/pastes/{id}.
  root->mount("/api", api);

  root->handle("GET", "/can/{id}", bind(&apiServer::handleCanPage));
  root->handle("GET", "/raw/{id}", bind(&apiServer::handleRaw));
  root->handle("GET", "/", [](http::ResponseWriter& w, http::Request& r) {
    http::redirect(w, r, "/history", 302);
  });
  root->handle("GET", "/new", bind(&apiServer::handleNewPage));
  root->handle("GET", "/history", bind(&apiServer::handleHistoryPage));
  root->handle("GET", "/settings", bind(&apiServer::handleSettingsPage));
  root->handle("", "/static/*", staticHandler);
  // handlePasteView serves this path and the bare /{id}, for both GET and POST.
  root->handle("GET", "/unlock/{id}", bind(&apiServer::handlePasteView));
  root->handle("POST", "/unlock/{id}", bind(&apiServer::handlePasteView), form);
  root->handle("GET", "/{id}", bind(&apiServer::handlePasteView));
  root->handle("POST", "/{id}", bind(&apiServer::handlePasteView), form);

  root->notFound([](http::ResponseWriter& w, http::Request&) { writeErr(w, 404, "not found"); });
  return root;
}

}  // namespace vorlane
