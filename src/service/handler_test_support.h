// In-process calls of handlers, for unit tests: a store on a fresh temporary file, a fake clock
// it shares with the handlers' services, a limiter of its own, and requests answered into a
// ResponseWriter whose status, headers and body the test reads back. No sockets, no sleeps: time
// moves when the test advances the clock.
//
// One bench per test; not synchronised beyond what Store and limiter do themselves.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "http/base_url.h"
#include "http/request.h"
#include "http/response.h"
#include "service/rate_limit.h"
#include "service/services.h"
#include "storage/sqlite_store.h"

namespace vorlane::testing {

// A handler's answer as the session would send it.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool handedOff = false;  // the handler asked for a worker (run with Call::onIoThread)
};

// What a test request carries; the rest of http::Request stays empty.
struct Call {
  std::string method = "GET";
  std::string path;                                         // decoded, as routed
  std::vector<std::pair<std::string, std::string>> params;  // path parameters
  std::string query;                                        // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote = "127.0.0.1:5000";
  bool bodyTooLarge = false;
  bool onIoThread = false;  // run as a route declared for the I/O thread
};

class HandlerBench {
 public:
  HandlerBench() {
    char tmpl[] = "/tmp/vorlane-handlers-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Left null when the store cannot be opened; tests assert on it.
    if (auto s = SqliteStore::open(dbPath(), clock)) store = std::move(*s);
  }
  ~HandlerBench() {
    store.reset();
    std::filesystem::remove_all(dir_);
  }
  HandlerBench(const HandlerBench&) = delete;
  HandlerBench& operator=(const HandlerBench&) = delete;

  Services services(int64_t maxText = 5242880, int64_t maxItem = 26214400) {
    return Services{*store, limits, clock, maxText, maxItem, links, &contents};
  }

  // Runs `handler(w, r)` on the request `c` describes.
  template <typename Handler>
  static Answer answer(Handler&& handler, Call c) {
    http::ResponseWriter w;
    serve(handler, std::move(c), w);
    return {w.status(), w.sentHeaders(), w.body(), w.handedOff()};
  }
  // The same into `w`, left as the handler made it (its body's runs unflattened).
  template <typename Handler>
  static void serve(Handler&& handler, Call c, http::ResponseWriter& w) {
    http::Request r;
    r.method = std::move(c.method);
    r.path = std::move(c.path);
    r.rawQuery = c.query;
    r.query = http::QueryParams::parse(c.query);
    r.params = std::move(c.params);
    r.remoteAddr = std::move(c.remote);
    for (auto& [k, v] : c.headers) r.headers.add(k, std::move(v));
    r.body = std::move(c.body);
    r.bodyTooLarge = c.bodyTooLarge;
    r.onIoThread = c.onIoThread;
    handler(w, r);
  }

  // Runs `sql` on a connection of its own, for breaking the database under the store: a trigger
  // that raises, a table renamed away. Failure: the engine's message.
  std::expected<void, std::string> exec(const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(dbPath().c_str(), &db);
    char* err = nullptr;
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    }
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) return std::unexpected(msg);
    return {};
  }

  std::string dbPath() const { return dir_ + "/t.db"; }

  FakeClock clock{1'700'000'000};
  // Uploads are limited per client as creation is; these benches make many from one address,
  // and the upload limit has tests of its own.
  limiter limits{clock, {}, LimitSettings{.can = RatePolicy::perMinute(1'000'000)}};
  http::LinkBase links;  // relative links unless a request names its Host
  ContentCache contents{kContentCacheBytes};
  std::unique_ptr<SqliteStore> store;

 private:
  std::string dir_;
};

}  // namespace vorlane::testing
